// inflate_fuzz.cc -- Inflate over arbitrary bytes, fast and careful loops compared.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {
constexpr size_t kCapacity = 256u << 10;
// Kept across inputs without clearing: the comparison reads only the first `written` bytes, so
// stale ones past them do not matter.
std::vector<uint8_t> g_fast(kCapacity), g_careful(kCapacity);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzResetModules();
  uint64_t csize = size;
  TestEngine().FastDecoding = true;
  DecodeRun fast = DecodeInto(8, data, size, DecodeOptions{csize, kUnknownSize, 0, -1, kCapacity}, g_fast.data());
  // Without this second reset, state left by the fast run could look like a disagreement between
  // the loops.
  FuzzResetModules();
  TestEngine().FastDecoding = false;
  DecodeRun careful = DecodeInto(8, data, size, DecodeOptions{csize, kUnknownSize, 0, -1, kCapacity}, g_careful.data());
  TestEngine().FastDecoding = true;
  // Two runs agreeing on 1 would pass the comparison below.
  if (fast.result < 0 || fast.result > 5 || fast.result == 1) FuzzFail("result outside 0, 2..5");
  if (!FuzzSameRun(fast, g_fast.data(), careful, g_careful.data()))
    FuzzFail("fast and careful loops disagree");
  return 0;
}
