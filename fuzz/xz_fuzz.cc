// xz_fuzz.cc -- method 95 over damaged .xz streams (library_fuzz.h). The
// reference's memory limit is the engine's cap: a dictionary past it is
// refused by both.
#include "engine/library.h"
#include "fuzz/library_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The cap with the LZMA2 decoder's own few KiB beside the dictionary.
  const uint64_t limit = kLibraryDictionaryCap + (1u << 20);
  FuzzLibraryMethod(95, data, size, kUnknownSize, 0, XzReference(data, size, limit, kLibraryFuzzCapacity));
  return 0;
}
