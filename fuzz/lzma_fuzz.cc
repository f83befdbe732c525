// lzma_fuzz.cc -- method 14 over damaged LZMA entries (library_fuzz.h).
//
// Input: byte 0 bit 0 is flag bit 1 (the end marker announced), bytes 1..3
// the declared size (20 bits), the rest the entry's data: the ZIP LZMA
// header, the properties and the raw stream.
#include "engine/library.h"
#include "fuzz/library_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const bool marker = (data[0] & 1) != 0;
  const uint32_t declared = (data[1] | (data[2] << 8) | (data[3] << 16)) & 0xFFFFF;
  const ReferenceDecode reference =
      LzmaZipReference(data + 4, size - 4, marker, declared, kLibraryDictionaryCap, kLibraryFuzzCapacity);
  FuzzLibraryMethod(14, data + 4, size - 4, declared, marker ? 2 : 0, reference);
  return 0;
}
