// bzip2_fuzz.cc -- method 12 over damaged bzip2 streams (library_fuzz.h).
#include "fuzz/library_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzLibraryMethod(12, data, size, kUnknownSize, 0, Bzip2Reference(data, size, kLibraryFuzzCapacity));
  return 0;
}
