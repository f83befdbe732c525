// zstd_fuzz.cc -- method 93 over damaged Zstandard frames (library_fuzz.h),
// windows up to 2^28 bytes for both decoders.
#include "fuzz/library_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzLibraryMethod(93, data, size, kUnknownSize, 0, ZstdReference(data, size, 28, kLibraryFuzzCapacity));
  return 0;
}
