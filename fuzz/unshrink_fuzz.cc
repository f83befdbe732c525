// unshrink_fuzz.cc -- Unshrink over arbitrary bytes, fast and careful loops compared.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/unshrink.h"
#include "fuzz/fuzz_support.h"

namespace {
// Decodes each input twice as method 1, with FastDecoding on and then off, and fails when
// FuzzSameRun finds the two runs different. Each run has its own buffer of 256 << 10 = 262144
// bytes, so the first output is still there to compare.
constexpr size_t kCapacity = 256u << 10;
std::vector<uint8_t> g_fast(kCapacity), g_careful(kCapacity);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t csize = size;
  FuzzResetModules();
  TestEngine().FastDecoding = true;
  DecodeRun fast = DecodeInto(1, data, size, DecodeOptions{csize, kUnknownSize, 0, -1, kCapacity}, g_fast.data());
  // Read between the runs, so the count is the one the fast run left.
  if (TestEngine().UnshrinkOutCount >= kUnshrinkOutSize) FuzzFail("output buffer count out of range");
  FuzzResetModules();
  TestEngine().FastDecoding = false;
  DecodeRun careful = DecodeInto(1, data, size, DecodeOptions{csize, kUnknownSize, 0, -1, kCapacity}, g_careful.data());
  TestEngine().FastDecoding = true;
  if (fast.result != 0 && fast.result != 2 && fast.result != 4 && fast.result != 5)
    FuzzFail("result outside 0, 2, 4, 5");
  if (!FuzzSameRun(fast, g_fast.data(), careful, g_careful.data()))
    FuzzFail("fast and careful loops disagree");
  return 0;
}
