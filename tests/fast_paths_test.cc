// fast_paths_test.cc -- the fast CRC-32 and the fast decoding loops give
// what the careful ones give, checked against independent references.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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
#include "support/bitwriter.h"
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
  void SetUp() override { EngineReset(TestEngine()); }
  void TearDown() override { EngineReset(TestEngine()); }
};

// Every length up to a few blocks of the wide loops, at every alignment, in
// both switch positions, whole and cut in two at a length-dependent place.
TEST_F(FastPathsTest, Crc32MatchesBitwiseReference) {
  const std::vector<uint8_t> pool = Noise(70000, 99);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
  for (size_t n : {1023u, 1024u, 1025u, 32767u, 32768u, 65519u, 65536u}) lengths.push_back(n);
  for (bool fast : {true, false}) {
    TestEngine().FastDecoding = fast;
    for (size_t n : lengths) {
      for (size_t offset = 0; offset < 16; offset += (n > 300 ? 5 : 1)) {
        const std::vector<uint8_t> bytes(pool.begin() + offset, pool.begin() + offset + n);
        const uint32_t expected = ReferenceCrc32(bytes);
        TestEngine().RunningCrc = 0xFFFFFFFF;
        Crc32Update(TestEngine(), bytes.data(), static_cast<uint32_t>(n));
        ASSERT_EQ(~TestEngine().RunningCrc, expected) << "fast " << fast << " n " << n << " offset " << offset;
        const size_t cut = n * 7 / 11;
        TestEngine().RunningCrc = 0xFFFFFFFF;
        Crc32Update(TestEngine(), bytes.data(), static_cast<uint32_t>(cut));
        Crc32Update(TestEngine(), bytes.data() + cut, static_cast<uint32_t>(n - cut));
        ASSERT_EQ(~TestEngine().RunningCrc, expected) << "fast " << fast << " n " << n << " cut " << cut;
      }
    }
  }
}

TEST_F(FastPathsTest, Crc32FastAndCarefulAgreeFromAnyRegister) {
  const std::vector<uint8_t> bytes = Noise(5000, 7);
  for (uint32_t start : {0u, 1u, 0xFFFFFFFFu, 0x80000000u, 0xDEADBEEFu}) {
    for (size_t n : {0u, 7u, 64u, 100u, 4999u}) {
      EXPECT_EQ(Crc32Fast(start, bytes.data(), n), Crc32Careful(start, bytes.data(), n))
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
      TestEngine().FastDecoding = fast;
      const DecodeOutcome whole = DecodeBytes(8, stream);
      TestEngine().FastDecoding = true;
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
        TestEngine().FastDecoding = true;
        const DecodeOutcome a = DecodeBytes(8, stream, options);
        TestEngine().FastDecoding = false;
        const DecodeOutcome b = DecodeBytes(8, stream, options);
        TestEngine().FastDecoding = true;
        EXPECT_NE(a.result, kExtractOk) << "part " << part;
        EXPECT_EQ(a.result, b.result) << "part " << part;
        EXPECT_TRUE(a.output == b.output) << "part " << part;
        EXPECT_EQ(a.crc, b.crc) << "part " << part;
      }
    }
  }
}

// Code lengths near `wanted` (0: no code, else 1..15) that fit the code
// space; `complete` then shortens codes until no pattern is free, the
// shortest first whose extra room still fits, so that long codes stay long.
std::vector<uint16_t> FitLengths(std::vector<uint16_t> wanted, bool complete) {
  constexpr uint32_t kSpace = 1u << 15;  // patterns of 15 bits
  auto used = [&wanted]() {
    uint32_t sum = 0;
    for (uint16_t l : wanted) sum += l == 0 ? 0 : kSpace >> l;
    return sum;
  };
  while (used() > kSpace) {  // lengthen the shortest code
    auto shortest = std::min_element(wanted.begin(), wanted.end(), [](uint16_t a, uint16_t b) {
      return (a == 0 ? 99 : a) < (b == 0 ? 99 : b);
    });
    ++*shortest;
  }
  while (complete && used() < kSpace) {
    const uint32_t gap = kSpace - used();
    size_t pick = wanted.size();
    for (size_t v = 0; v < wanted.size(); v++) {
      if (wanted[v] > 1 && (kSpace >> wanted[v]) <= gap && (pick == wanted.size() || wanted[v] < wanted[pick]))
        pick = v;
    }
    --wanted[pick];
  }
  return wanted;
}

// A dynamic block of random literals and matches (distances short, middling
// and near the window, lengths 3..258) with the given codes, and the bytes
// it stands for, computed here as the tokens are chosen. `tail`: after the
// tokens, one code the block must refuse, `tailSymbol` as the literal/length
// or the distance symbol; `dataDist` (when not empty) is the writer's
// distance code: the header's plus a code for the pattern to refuse.
enum class Tail { kNone, kLiteralSymbol, kDistanceSymbol };
struct CraftedBlock {
  std::vector<uint8_t> stream;
  std::vector<uint8_t> output;
};
CraftedBlock Craft(const std::vector<uint16_t>& lit, const std::vector<uint16_t>& dist, Tail tail,
                   int tailSymbol, const std::vector<uint16_t>& dataDist, uint32_t seed) {
  CraftedBlock block;
  BitWriter w;
  PutBlockHeader(w, true, 2);
  std::vector<uint16_t> all = lit;
  all.insert(all.end(), dist.begin(), dist.end());
  PutDynamicHeader(w, static_cast<int>(lit.size()), static_cast<int>(dist.size()), RunLengthOps(all));
  const PrefixCode litCode = MakePrefixCode(lit);
  const PrefixCode distCode = MakePrefixCode(dataDist.empty() ? dist : dataDist);
  uint32_t x = seed;
  auto next = [&x](uint32_t bound) {
    x = x * 1664525u + 1013904223u;
    return (x >> 8) % bound;
  };
  std::vector<uint8_t>& out = block.output;
  auto tokensUntil = [&](size_t size) {
    while (out.size() < size) {
      const uint32_t kind = next(10);
      if (kind < 5) {
        const int b = static_cast<int>(next(256));
        PutSymbol(w, litCode, b);
        out.push_back(static_cast<uint8_t>(b));
        continue;
      }
      const int length = kind < 8 ? 3 + static_cast<int>(next(30)) : 3 + static_cast<int>(next(256));
      int distance, symbol, bits, value;
      do {  // a distance whose symbol has a code
        const uint32_t far = next(3);
        distance = far == 0 ? 1 + static_cast<int>(next(20))
                   : far == 1 ? 1 + static_cast<int>(next(3000))
                              : 32768 - static_cast<int>(next(80));
        DistanceSymbol(distance, &symbol, &bits, &value);
      } while (dist[static_cast<size_t>(symbol)] == 0);
      PutMatch(w, litCode, distCode, length, distance);
      for (int n = 0; n < length; n++) {
        const long from = static_cast<long>(out.size()) - distance;
        out.push_back(from < 0 ? 0 : out[static_cast<size_t>(from)]);
      }
    }
  };
  tokensUntil(200000);
  const size_t expected = out.size();
  if (tail == Tail::kLiteralSymbol) PutSymbol(w, litCode, tailSymbol);
  if (tail == Tail::kDistanceSymbol) {
    PutSymbol(w, litCode, 257);  // length 3, then the distance pattern to refuse
    PutSymbol(w, distCode, tailSymbol);
    PutBits(w, 0, 13);
  }
  // After a refused code, tokens for 50000 more bytes, which neither loop
  // may write: a loop that went on would flush some of them.
  if (tail != Tail::kNone) tokensUntil(expected + 50000);
  out.resize(expected);
  PutSymbol(w, litCode, 256);
  PutBits(w, 0, 32);
  block.stream = w.bytes;
  return block;
}

// Codes longer than the fast loop's first-level tables (sub-tables of every
// size up to 15-bit codes), incomplete distance codes, a single 1-bit
// distance code, and symbols that have lengths but must not occur: the fast
// and the careful loop give the bytes the tokens stand for, or both refuse
// the same code; with the compressed size cut short, both end alike.
TEST_F(FastPathsTest, InflateLoopsAgreeOnCraftedCodes) {
  std::vector<uint16_t> longLit(286), shortLit(286), wideLit(288), longDist(30), wideDist(32);
  for (int v = 0; v < 286; v++) longLit[v] = static_cast<uint16_t>(6 + (v * 7) % 10);  // 6..15
  for (int v = 0; v < 286; v++) shortLit[v] = static_cast<uint16_t>(v < 256 ? 8 + v % 2 : 9);
  // Long codes for the symbols that must not occur: a loop that went on past
  // one would seldom meet another before it wrote a window.
  for (int v = 0; v < 288; v++) wideLit[v] = static_cast<uint16_t>(v >= 286 ? 15 : 9 + v % 7);
  for (int v = 0; v < 30; v++) longDist[v] = static_cast<uint16_t>(3 + (v * 5) % 13);  // 3..15
  for (int v = 0; v < 32; v++) wideDist[v] = static_cast<uint16_t>(v >= 30 ? 15 : 5 + v % 3);
  longLit = FitLengths(longLit, true);
  shortLit = FitLengths(shortLit, true);
  wideLit = FitLengths(wideLit, true);
  wideDist = FitLengths(wideDist, true);
  const std::vector<uint16_t> fullDist = FitLengths(longDist, true);
  const std::vector<uint16_t> looseDist = FitLengths(longDist, false);  // a third of the room is left
  std::vector<uint16_t> oneDist(30, 0);
  oneDist[29] = 1;  // a single 1-bit code: the other pattern is free
  // The writer's distance codes with the pattern to refuse: a last symbol at
  // the longest length takes the first free pattern, the others keep theirs.
  std::vector<uint16_t> looseWithFree = looseDist;
  looseWithFree.push_back(0);
  looseWithFree.push_back(*std::max_element(looseDist.begin(), looseDist.end()));
  std::vector<uint16_t> oneWithFree = oneDist;
  oneWithFree.push_back(0);
  oneWithFree.push_back(1);
  ASSERT_EQ(MakePrefixCode(looseWithFree).codes[29], MakePrefixCode(looseDist).codes[29]);

  struct Case {
    const char* name;
    std::vector<uint16_t> lit, dist;
    Tail tail;
    int tailSymbol;
    std::vector<uint16_t> dataDist;
  };
  const std::vector<Case> cases = {
      {"long literal and distance codes", longLit, fullDist, Tail::kNone, 0, {}},
      {"short literal codes, long distance codes", shortLit, fullDist, Tail::kNone, 0, {}},
      {"incomplete distance code", longLit, looseDist, Tail::kNone, 0, {}},
      {"incomplete distance code, a free pattern", longLit, looseDist, Tail::kDistanceSymbol, 31, looseWithFree},
      {"one 1-bit distance code", shortLit, oneDist, Tail::kNone, 0, {}},
      {"one 1-bit distance code, the free pattern", shortLit, oneDist, Tail::kDistanceSymbol, 31, oneWithFree},
      {"literal/length symbol 286", wideLit, wideDist, Tail::kLiteralSymbol, 286, {}},
      {"literal/length symbol 287", wideLit, wideDist, Tail::kLiteralSymbol, 287, {}},
      {"distance symbol 30", wideLit, wideDist, Tail::kDistanceSymbol, 30, {}},
      {"distance symbol 31", shortLit, wideDist, Tail::kDistanceSymbol, 31, {}},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CraftedBlock block = Craft(c.lit, c.dist, c.tail, c.tailSymbol, c.dataDist, seed++);
    for (bool fast : {true, false}) {
      TestEngine().FastDecoding = fast;
      const DecodeOutcome whole = DecodeBytes(8, block.stream);
      TestEngine().FastDecoding = true;
      if (c.tail != Tail::kNone) {
        EXPECT_EQ(whole.result, kExtractBadData) << "fast " << fast;
        // Every whole window before the refused code was written, no more.
        const size_t flushed = block.output.size() / kWindowSize * kWindowSize;
        ASSERT_EQ(whole.output.size(), flushed) << "fast " << fast;
        EXPECT_TRUE(std::equal(whole.output.begin(), whole.output.end(), block.output.begin()));
      } else {
        ASSERT_EQ(whole.result, kExtractOk) << "fast " << fast;
        EXPECT_TRUE(whole.output == block.output) << "fast " << fast;
        EXPECT_EQ(whole.crc, ReferenceCrc32(block.output)) << "fast " << fast;
      }
    }
    for (uint32_t part : {1u, 5u, 9u}) {
      DecodeOptions cut;
      cut.compressedSize = static_cast<uint32_t>(block.stream.size() * part / 10);
      TestEngine().FastDecoding = true;
      const DecodeOutcome a = DecodeBytes(8, block.stream, cut);
      TestEngine().FastDecoding = false;
      const DecodeOutcome b = DecodeBytes(8, block.stream, cut);
      TestEngine().FastDecoding = true;
      EXPECT_EQ(a.result, b.result) << "part " << part;
      EXPECT_TRUE(a.output == b.output) << "part " << part;
      EXPECT_EQ(a.crc, b.crc) << "part " << part;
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
