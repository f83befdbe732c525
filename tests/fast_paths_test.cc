// fast_paths_test.cc -- the fast CRC-32 and the fast decoding loops give
// what the plain ones give, checked against independent references.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/extract.h"
#include "engine/streams.h"
#include "platform/platform.h"
#include "support/decode_harness.h"

namespace {

std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

class FastPathsTest : public ::testing::Test {
 protected:
  void SetUp() override { EngineReset(); }
  void TearDown() override { EngineReset(); }
};

// Every length up to a few blocks of the wide loops, at every alignment, in
// both switch positions, whole and cut in two at a length-dependent place.
TEST_F(FastPathsTest, Crc32MatchesBitwiseReference) {
  const std::vector<uint8_t> pool = Noise(70000, 99);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
  for (size_t n : {1023u, 1024u, 1025u, 32767u, 32768u, 65519u, 65536u}) lengths.push_back(n);
  for (bool fast : {true, false}) {
    FastDecoding = fast;
    for (size_t n : lengths) {
      for (size_t offset = 0; offset < 16; offset += (n > 300 ? 5 : 1)) {
        const std::vector<uint8_t> bytes(pool.begin() + offset, pool.begin() + offset + n);
        const uint32_t expected = ReferenceCrc32(bytes);
        RunningCrc = 0xFFFFFFFF;
        Crc32Update(bytes.data(), static_cast<uint32_t>(n));
        ASSERT_EQ(~RunningCrc, expected) << "fast " << fast << " n " << n << " offset " << offset;
        const size_t cut = n * 7 / 11;
        RunningCrc = 0xFFFFFFFF;
        Crc32Update(bytes.data(), static_cast<uint32_t>(cut));
        Crc32Update(bytes.data() + cut, static_cast<uint32_t>(n - cut));
        ASSERT_EQ(~RunningCrc, expected) << "fast " << fast << " n " << n << " cut " << cut;
      }
    }
  }
}

TEST_F(FastPathsTest, Crc32FastAndPlainAgreeFromAnyRegister) {
  const std::vector<uint8_t> bytes = Noise(5000, 7);
  for (uint32_t start : {0u, 1u, 0xFFFFFFFFu, 0x80000000u, 0xDEADBEEFu}) {
    for (size_t n : {0u, 7u, 64u, 100u, 4999u}) {
      EXPECT_EQ(Crc32Fast(start, bytes.data(), n), Crc32Plain(start, bytes.data(), n))
          << start << " " << n;
    }
  }
}

}  // namespace
