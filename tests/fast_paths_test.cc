// fast_paths_test.cc -- the fast CRC-32 and the fast decoding loops give
// what the plain ones give, checked against independent references.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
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
    const uint32_t kind = next(11);
    if (kind == 10) {  // closed and opened again: a kept descriptor starts at 0 as a new one does
      CloseFile(handles[k]);
      handles[k] = OpenExisting(path.c_str(), kOpenReadDenyNone);
      ASSERT_NE(handles[k], kNoFile);
      position[k] = 0;
      continue;
    }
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

// Raw deflate of `input` by Python's zlib at each level/strategy pair, in one
// run; empty when python3 is missing.
std::vector<std::vector<uint8_t>> PythonDeflate(const std::vector<uint8_t>& input,
                                                const std::vector<std::pair<int, int>>& settings) {
  char dir[] = "/tmp/fast_paths_zlib.XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const std::string in = std::string(dir) + "/in";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  std::string command =
      "python3 -c 'import sys, zlib\n"
      "d = open(sys.argv[1], \"rb\").read()\n"
      "for i, a in enumerate(sys.argv[2:]):\n"
      "    l, s = map(int, a.split(\",\"))\n"
      "    c = zlib.compressobj(l, zlib.DEFLATED, -15, 9, s)\n"
      "    open(sys.argv[1] + str(i), \"wb\").write(c.compress(d) + c.flush())' ";
  command += in;
  for (auto [level, strategy] : settings) {
    command += ' ';
    command += std::to_string(level);
    command += ',';
    command += std::to_string(strategy);
  }
  std::vector<std::vector<uint8_t>> out;
  if (std::system(command.c_str()) == 0) {
    for (size_t i = 0; i < settings.size(); i++) {
      const std::string name = in + std::to_string(i);
      std::ifstream f(name, std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      std::remove(name.c_str());
    }
  }
  std::remove(in.c_str());
  rmdir(dir);
  return out;
}

// Text with matches at every distance up to the window, bytes that do not
// compress, and long runs: the fast loops and the careful loop both decode
// each stream to the input, and agree on every way a stream can end early
// (input cut short at many places, the output refused at a flush).
TEST_F(FastPathsTest, InflateLoopsAgreeOnZlibStreams) {
  std::vector<uint8_t> input;
  static const char* words[] = {"window ", "copies ", "reach ", "far ", "back\n", "bits "};
  uint32_t x = 77;
  while (input.size() < 150000) {
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % 6];
    input.insert(input.end(), w, w + std::strlen(w));
  }
  const std::vector<uint8_t> noise = Noise(40000, 3);
  input.insert(input.end(), noise.begin(), noise.end());
  input.insert(input.end(), 20000, 'z');
  input.insert(input.end(), input.begin(), input.begin() + 33000);  // distances near 32768
  const std::vector<std::pair<int, int>> settings = {{1, 0}, {6, 0}, {9, 0}, {0, 0}, {6, 2}, {6, 3}, {6, 4}};
  const std::vector<std::vector<uint8_t>> streams = PythonDeflate(input, settings);
  ASSERT_EQ(streams.size(), settings.size()) << "python3 with zlib is needed for this test";
  for (size_t j = 0; j < streams.size(); j++) {
    SCOPED_TRACE("level " + std::to_string(settings[j].first) + " strategy " + std::to_string(settings[j].second));
    const std::vector<uint8_t>& stream = streams[j];
    for (bool fast : {true, false}) {
      FastDecoding = fast;
      const DecodeOutcome whole = DecodeBytes(8, stream);
      FastDecoding = true;
      ASSERT_EQ(whole.result, kExtractOk) << "fast " << fast;
      ASSERT_TRUE(whole.output == input) << "fast " << fast;
      EXPECT_EQ(whole.crc, ReferenceCrc32(input)) << "fast " << fast;
    }
    for (uint32_t part = 1; part < 12; part++) {
      DecodeOptions cut;
      cut.compressedSize = static_cast<uint32_t>(stream.size() * part / 12);
      DecodeOptions full;
      full.outputCapacity = input.size() * part / 12;
      for (const DecodeOptions& options : {cut, full}) {
        FastDecoding = true;
        const DecodeOutcome a = DecodeBytes(8, stream, options);
        FastDecoding = false;
        const DecodeOutcome b = DecodeBytes(8, stream, options);
        FastDecoding = true;
        EXPECT_NE(a.result, kExtractOk) << "part " << part;
        EXPECT_EQ(a.result, b.result) << "part " << part;
        EXPECT_TRUE(a.output == b.output) << "part " << part;
        EXPECT_EQ(a.crc, b.crc) << "part " << part;
      }
    }
  }
}

// A file changed or replaced between a close and the next opening is read
// as it is now.
TEST_F(FastPathsTest, ReopenedFileIsReadAsItIsNow) {
  PlatformReset();
  char dir[] = "/tmp/fast_paths_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/data";
  const std::string other = std::string(dir) + "/other";
  auto write = [](const std::string& name, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0);
  };
  auto readAll = [&path](std::vector<uint8_t>* out) {
    FileHandle h = OpenExisting(path.c_str(), kOpenReadDenyWrite);
    ASSERT_NE(h, kNoFile);
    out->assign(5000, 0);
    out->resize(ReadBlock(h, out->data(), out->size()));
    CloseFile(h);
    ASSERT_EQ(LastIoError(), 0);
  };
  const std::vector<uint8_t> first = Noise(4000, 1), second = Noise(4000, 2), third = Noise(3000, 3);
  write(path, first);
  std::vector<uint8_t> got;
  readAll(&got);
  EXPECT_TRUE(got == first);
  write(path, second);  // rewritten in place, same size
  readAll(&got);
  EXPECT_TRUE(got == second);
  write(other, third);
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);  // replaced by another file
  readAll(&got);
  EXPECT_TRUE(got == third);
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(OpenExisting(path.c_str(), kOpenReadDenyWrite), kNoFile);
  EXPECT_EQ(LastIoError(), kIoFileNotFound);
  PlatformReset();
  ASSERT_EQ(rmdir(dir), 0);
}

}  // namespace
