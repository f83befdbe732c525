// fast_paths_test.cc -- the fast CRC-32 and the fast decoding loops give
// what the plain ones give, checked against independent references.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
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

// Reads through the read-ahead blocks give the file's bytes for any walk of
// seeks and sizes, on many handles at once (more than there are blocks), each
// with its own position.
TEST_F(FastPathsTest, ReadAheadKeepsEveryHandlesPositionAndBytes) {
  PlatformReset();
  char dir[] = "/tmp/fast_paths_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/data";
  const std::vector<uint8_t> content = Noise(600000, 5);
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
  ASSERT_EQ(std::fclose(f), 0);

  constexpr int kHandles = 6;
  FileHandle handles[kHandles];
  uint64_t position[kHandles] = {};
  for (FileHandle& h : handles) {
    h = OpenExisting(path.c_str(), kOpenReadDenyNone);
    ASSERT_NE(h, kNoFile);
  }
  uint32_t x = 12345;
  auto next = [&x](uint32_t bound) {
    x = x * 1664525u + 1013904223u;
    return (x >> 8) % bound;
  };
  std::vector<uint8_t> got(300000);
  for (int step = 0; step < 3000; step++) {
    const int k = static_cast<int>(next(kHandles));
    const uint32_t kind = next(10);
    if (kind == 0) {
      position[k] = next(static_cast<uint32_t>(content.size()) + 5000);  // also past the end
      SeekAbsolute(handles[k], position[k]);
      ASSERT_EQ(LastIoError(), 0);
      continue;
    }
    const size_t want = kind < 6 ? 1 + next(3000) : kind < 9 ? 1 + next(70000) : 1 + next(300000);
    const size_t count = ReadBlock(handles[k], got.data(), want);
    ASSERT_EQ(LastIoError(), 0);
    const size_t left = position[k] < content.size() ? content.size() - position[k] : 0;
    ASSERT_EQ(count, want < left ? want : left) << "step " << step;
    ASSERT_EQ(0, std::memcmp(got.data(), content.data() + position[k], count)) << "step " << step;
    position[k] += count;
  }
  for (FileHandle h : handles) CloseFile(h);
  EXPECT_EQ(LastIoError(), 0);
  PlatformReset();
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(rmdir(dir), 0);
}

}  // namespace
