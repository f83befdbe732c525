// inflate_fuzz.cc -- Inflate over arbitrary bytes, fast and plain loops compared.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {
constexpr size_t kCapacity = 256u << 10;
std::vector<uint8_t> g_fast(kCapacity), g_plain(kCapacity);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzResetModules();
  uint64_t csize = size;
  FastDecoding = true;
  FuzzDecodeRun fast = FuzzDecode(8, data, size, csize, kUnknownSize, 0, g_fast.data(), kCapacity);
  FuzzResetModules();
  FastDecoding = false;
  FuzzDecodeRun plain = FuzzDecode(8, data, size, csize, kUnknownSize, 0, g_plain.data(), kCapacity);
  FastDecoding = true;
  if (fast.result < 0 || fast.result > 5 || fast.result == 1) FuzzFail("result outside 0, 2..5");
  if (!FuzzSameRun(fast, g_fast.data(), plain, g_plain.data()))
    FuzzFail("fast and plain loops disagree");
  return 0;
}
