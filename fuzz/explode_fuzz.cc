// explode_fuzz.cc -- Explode over arbitrary bytes, fast and careful loops compared.
//
// Input: byte 0 picks the variant (bit 0: 8K dictionary, bit 1: literal tree;
// bit 2 claims a compressed size above 200000 bytes, which widens the
// distances), bytes 1..3 the uncompressed size (little-endian, 20 bits), the
// rest is the compressed data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {
constexpr size_t kCapacity = 256u << 10;
constexpr uint16_t kFlagDictionary8K = 2;
constexpr uint16_t kFlagLiteralTree = 4;
constexpr uint32_t kLargeEntry = 200001;
std::vector<uint8_t> g_fast(kCapacity), g_careful(kCapacity);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint16_t flags = static_cast<uint16_t>(((data[0] & 1) ? kFlagDictionary8K : 0) |
                                         ((data[0] & 2) ? kFlagLiteralTree : 0));
  uint32_t usize = (data[1] | (data[2] << 8) | (data[3] << 16)) & 0xFFFFF;
  const uint8_t* body = data + 4;
  size_t bodySize = size - 4;
  uint32_t csize = (data[0] & 4) ? kLargeEntry + static_cast<uint32_t>(bodySize)
                                 : static_cast<uint32_t>(bodySize);
  FuzzResetModules();
  TestEngine().FastDecoding = true;
  DecodeRun fast = DecodeInto(6, body, bodySize, DecodeOptions{csize, usize, flags, -1, kCapacity}, g_fast.data());
  FuzzResetModules();
  TestEngine().FastDecoding = false;
  DecodeRun careful = DecodeInto(6, body, bodySize, DecodeOptions{csize, usize, flags, -1, kCapacity}, g_careful.data());
  TestEngine().FastDecoding = true;
  if (fast.result < 0 || fast.result > 5 || fast.result == 1) FuzzFail("result outside 0, 2..5");
  if (fast.result == 0 && fast.written < usize) FuzzFail("done before the uncompressed size");
  if (!FuzzSameRun(fast, g_fast.data(), careful, g_careful.data()))
    FuzzFail("fast and careful loops disagree");
  return 0;
}
