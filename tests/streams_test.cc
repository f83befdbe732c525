// streams_test.cc -- input refill bound, bit buffer, window flush, CRC-32 and the abort-key poll.
#include "engine/streams.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/extract.h"
#include "platform/platform.h"
#include "support/decode_harness.h"

namespace {

std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineReset(TestEngine());
    PlatformReset();
  }
  void TearDown() override {
    EngineReset(TestEngine());
    PlatformReset();
  }
  // An entry over `archive` with the given compressed size, output into `sink`.
  void Begin(const std::vector<uint8_t>& archive, uint64_t compressedSize, int16_t abortKey = -1) {
    in_ = OpenMemoryInput(archive.data(), archive.size());
    out_ = OpenMemoryOutput(sink_.data(), sink_.size(), &written_);
    ASSERT_NE(in_, kNoFile);
    ASSERT_NE(out_, kNoFile);
    AllocWindow(TestEngine());
    BeginEntryStreams(TestEngine(), in_, out_, compressedSize, kUnknownSize, 0, abortKey);
  }
  FileHandle in_ = kNoFile;
  FileHandle out_ = kNoFile;
  std::vector<uint8_t> sink_ = std::vector<uint8_t>(1 << 16);
  size_t written_ = 0;
};

// One refill as seen from outside: was it read (and how much), or refused?
struct Refill {
  uint64_t readBefore;   // CompressedRead when the refill was asked for
  bool refused;          // refused past the bound: nothing read, nothing counted
  uint64_t readAfter;
  int16_t last;
  int16_t dataLast;
  bool exhausted;
};

Refill DoRefill() {
  Refill r{};
  r.readBefore = TestEngine().CompressedRead;
  TestEngine().InputPos = 100;  // FillInput always restarts the buffer
  FillInput(TestEngine());
  r.readAfter = TestEngine().CompressedRead;
  r.refused = r.readAfter == r.readBefore;
  r.last = TestEngine().InputLast;
  r.dataLast = TestEngine().InputDataLast;
  r.exhausted = TestEngine().InputExhausted;
  EXPECT_EQ(TestEngine().InputPos, 0);
  return r;
}

TEST_F(StreamsTest, RefillsHoldTheInputToTheBound) {
  // Blocks keep the 2048-byte grid from the data start: the archive's bytes
  // up to the bound, zeros after it to the block's end, one block of zeros
  // more while a refill starts at most 2 bytes past the bound, then refusals.
  struct Case {
    uint32_t compressedSize;
    std::vector<uint32_t> readsAt;  // CompressedRead values at which blocks are given
  };
  const Case cases[] = {
      {4096, {0, 2048, 4096}},  // the third block is all zeros
      {4093, {0, 2048}},        // 4096 > 4093 + 2: already refused
      {4094, {0, 2048, 4096}},  // 4096 is not more than 4094 + 2
      {0, {0}},
      {2046, {0, 2048}},
      {1, {0}},
  };
  std::vector<uint8_t> archive = Pattern(5 * 2048);
  for (const Case& c : cases) {
    SCOPED_TRACE("TestEngine().CompressedSize " + std::to_string(c.compressedSize));
    Begin(archive, c.compressedSize);
    for (uint32_t at : c.readsAt) {
      Refill r = DoRefill();
      EXPECT_EQ(r.readBefore, at);
      EXPECT_FALSE(r.refused);
      EXPECT_FALSE(r.exhausted);
      EXPECT_EQ(r.readAfter, at + 2048);
      EXPECT_EQ(r.last, 2047);
      const uint32_t data = c.compressedSize > at ? std::min<uint32_t>(c.compressedSize - at, 2048) : 0;
      EXPECT_EQ(r.dataLast, static_cast<int>(data) - 1);
      EXPECT_EQ(0, std::memcmp(TestEngine().InputBuffer, archive.data() + at, data));
      EXPECT_EQ(std::vector<uint8_t>(TestEngine().InputBuffer + data, TestEngine().InputBuffer + kInputSize),
                std::vector<uint8_t>(kInputSize - data, 0));
      EXPECT_EQ(TestEngine().InputPadded, data < 2048u);
    }
    EXPECT_FALSE(TestEngine().InputRefused);
    // The refusal keeps the stale bytes as a full buffer and counts nothing.
    std::vector<uint8_t> before(TestEngine().InputBuffer, TestEngine().InputBuffer + kInputSize);
    Refill r = DoRefill();
    EXPECT_TRUE(r.refused);
    EXPECT_TRUE(r.exhausted);
    EXPECT_TRUE(TestEngine().InputRefused);
    EXPECT_FALSE(TestEngine().InputFileEnded);
    EXPECT_EQ(r.last, 2047);
    EXPECT_EQ(r.dataLast, -1);
    EXPECT_EQ(std::vector<uint8_t>(TestEngine().InputBuffer, TestEngine().InputBuffer + kInputSize), before);
    // And stays refused.
    r = DoRefill();
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(r.readAfter, c.readsAt.back() + 2048);
    FreeWindow(TestEngine());
    PlatformReset();
  }
}

TEST_F(StreamsTest, ConsumedBytesDecideWhetherTheInputOverran) {
  // Ten bytes of range: reading them all is within it, a bit more is not;
  // whole bytes waiting in the bit buffer or the input buffer are not taken.
  std::vector<uint8_t> archive = Pattern(100);
  struct Case {
    const char* name;
    int bytes;      // ReadInputByte calls
    int needBits;   // then NeedBits(needBits) ...
    int dumpBits;   // ... and DumpBits(dumpBits)
    uint64_t consumed;
    bool overran;
  } cases[] = {
      {"every byte of the range", 10, 0, 0, 10, false},
      {"one byte more", 11, 0, 0, 11, true},
      {"16 bits looked at, one byte taken", 8, 16, 8, 9, false},
      {"16 bits looked at, both bytes taken", 8, 16, 16, 10, false},
      {"the first bit of a zero taken", 9, 16, 9, 11, true},
      {"a look-ahead of 15 bits past the range", 9, 16, 1, 10, false},
      {"nothing read", 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Begin(archive, 10);
    for (int i = 0; i < c.bytes; i++) {
      uint8_t b = 0;
      ReadInputByte(TestEngine(), b);
      EXPECT_EQ(b, i < 10 ? archive[i] : 0) << i;
    }
    if (c.needBits > 0) NeedBits(TestEngine(), c.needBits);
    DumpBits(TestEngine(), c.dumpBits);
    EXPECT_EQ(InputConsumed(TestEngine()), c.consumed);
    EXPECT_EQ(InputOverran(TestEngine()), c.overran);
    FreeWindow(TestEngine());
    PlatformReset();
  }
}

TEST_F(StreamsTest, RestartedInputReadsOnPastTheBound) {
  // What follows the range (a data descriptor) is read from the archive, not
  // the zeros given in its place.
  std::vector<uint8_t> archive = Pattern(3 * 2048 + 40);
  for (uint64_t consumed : {uint64_t{10}, uint64_t{2047}, uint64_t{2048}, uint64_t{2049}}) {
    SCOPED_TRACE(consumed);
    Begin(archive, consumed);
    NeedBits(TestEngine(), 16);
    while (InputConsumed(TestEngine()) < consumed) {
      DumpBits(TestEngine(), 8);
      NeedBits(TestEngine(), 16);
    }
    SeekAbsolute(in_, consumed);
    ASSERT_EQ(LastIoError(), 0);
    RestartInputAt(TestEngine(), consumed);
    for (uint64_t i = consumed; i < archive.size(); i++) {
      uint8_t b = 0;
      ReadInputByte(TestEngine(), b);
      ASSERT_EQ(b, archive[i]) << i;
    }
    EXPECT_FALSE(TestEngine().InputExhausted);
    FreeWindow(TestEngine());
    PlatformReset();
  }
}

TEST_F(StreamsTest, StoredCopyStopsAtTheBound) {
  std::vector<uint8_t> archive = Pattern(100000);
  struct Case {
    uint64_t compressedSize, bound;
    int result;
    size_t written;
  } cases[] = {{70000, 70000, kExtractOk, 70000},
               {70000, 90000, kExtractOk, 70000},
               {70000, 40000, kExtractReadError, 40000},
               {kUnknownSize, 50000, kExtractReadError, 50000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    written_ = 0;
    sink_.assign(archive.size(), 0);
    Begin(archive, c.compressedSize);
    TestEngine().InputBound = c.bound;
    EXPECT_EQ(CopyStored(TestEngine()), c.result);
    EXPECT_EQ(TestEngine().InputRefused, c.result != kExtractOk);
    EXPECT_EQ(InputOverran(TestEngine()), c.result != kExtractOk);
    ASSERT_EQ(written_, c.written);
    EXPECT_EQ(0, std::memcmp(sink_.data(), archive.data(), c.written));
    FreeWindow(TestEngine());
    PlatformReset();
  }
}

TEST_F(StreamsTest, OutputStopsAtItsLimit) {
  std::vector<uint8_t> archive;
  Begin(archive, 0);
  TestEngine().OutputLimit = 100;
  std::memcpy(TestEngine().Window, Pattern(100, 4).data(), 100);
  EXPECT_TRUE(FlushWindow(TestEngine(), 60));
  EXPECT_FALSE(FlushWindow(TestEngine(), 41));  // would pass the limit: nothing written
  EXPECT_TRUE(TestEngine().OutputLimitPassed);
  EXPECT_EQ(written_, 60u);
  EXPECT_EQ(TestEngine().OutputCount, 60u);
  EXPECT_TRUE(FlushWindow(TestEngine(), 40));  // up to it exactly
  EXPECT_EQ(TestEngine().OutputCount, 100u);
  EXPECT_EQ(written_, 100u);
  EXPECT_FALSE(FlushWindow(TestEngine(), 1));
}

TEST_F(StreamsTest, ShortAndEmptyRefills) {
  // A refill that gives fewer than 2048 bytes makes exactly those valid.
  std::vector<uint8_t> archive = Pattern(2048 + 100);
  Begin(archive, kUnknownSize);
  Refill r = DoRefill();
  EXPECT_EQ(r.readAfter, 2048u);
  r = DoRefill();
  EXPECT_FALSE(r.exhausted);
  EXPECT_EQ(r.readAfter, 2048u + 100);
  EXPECT_EQ(r.last, 99);
  EXPECT_EQ(0, std::memcmp(TestEngine().InputBuffer, archive.data() + 2048, 100));
  // The end of the archive: 0 bytes, exhausted, a full 2048 counted.
  r = DoRefill();
  EXPECT_TRUE(r.exhausted);
  EXPECT_EQ(r.readAfter, 2048u + 100 + 2048);
  EXPECT_EQ(r.last, 2047);
  EXPECT_EQ(LastIoError(), 0);
}

TEST_F(StreamsTest, EmptyArchiveRefill) {
  std::vector<uint8_t> archive;
  Begin(archive, 10);
  Refill r = DoRefill();
  EXPECT_FALSE(r.refused);
  EXPECT_TRUE(r.exhausted);
  EXPECT_EQ(r.readAfter, 2048u);
  EXPECT_EQ(r.last, 2047);
}

TEST_F(StreamsTest, UnknownSizeReadsUntilTheArchiveEnds) {
  std::vector<uint8_t> archive = Pattern(3 * 2048 + 5);
  Begin(archive, kUnknownSize);
  for (uint32_t i = 0; i < 3; i++) {
    Refill r = DoRefill();
    EXPECT_EQ(r.readBefore, i * 2048);
    EXPECT_FALSE(r.exhausted);
    EXPECT_EQ(r.last, 2047);
  }
  Refill r = DoRefill();
  EXPECT_FALSE(r.exhausted);
  EXPECT_EQ(r.last, 4);
  r = DoRefill();
  EXPECT_TRUE(r.exhausted);
}

TEST_F(StreamsTest, ReadFailureExhausts) {
  // A handle that is no open file: the read fails with an error.
  std::vector<uint8_t> archive = Pattern(4096);
  Begin(archive, kUnknownSize);
  CloseFile(in_);
  TestEngine().ArchiveFile = in_;
  Refill r = DoRefill();
  EXPECT_TRUE(r.exhausted);
  EXPECT_EQ(r.readAfter, 2048u);
  EXPECT_EQ(r.last, 2047);
  EXPECT_EQ(LastIoError(), 0) << "FillInput leaves no error pending";
}

TEST_F(StreamsTest, ReadInputByteRefillsWhenEmpty) {
  std::vector<uint8_t> archive = Pattern(2050);
  Begin(archive, kUnknownSize);
  for (size_t i = 0; i < archive.size(); i++) {
    uint8_t b = 0;
    ReadInputByte(TestEngine(), b);
    ASSERT_EQ(b, archive[i]) << i;
  }
  EXPECT_EQ(TestEngine().CompressedRead, 2050u);
  EXPECT_FALSE(TestEngine().InputExhausted);
}

TEST_F(StreamsTest, NeedBitsTakesWholeBytesAboveHeldBits) {
  std::vector<uint8_t> archive = {0xA5, 0x3C, 0xFF, 0x01};
  Begin(archive, kUnknownSize);
  // NeedBits(16) at BitCount 15 takes one byte and ends at 23.
  TestEngine().InputPos = 0;
  TestEngine().InputLast = -1;
  NeedBits(TestEngine(), 1);  // refill, one byte
  EXPECT_EQ(TestEngine().BitCount, 8);
  EXPECT_EQ(TestEngine().BitBuffer, 0xA5u);
  TestEngine().BitBuffer = 0x5A5A & 0x7FFF;
  TestEngine().BitCount = 15;
  NeedBits(TestEngine(), 16);
  EXPECT_EQ(TestEngine().BitCount, 23);
  EXPECT_EQ(TestEngine().InputPos, 2);
  EXPECT_EQ(TestEngine().BitBuffer, (0x5A5Au & 0x7FFF) | (0x3Cu << 15));
  EXPECT_EQ(TestEngine().BitBuffer & MaskBits[16], ((0x5A5Au & 0x7FFF) | (0x3Cu << 15)) & 0xFFFF);

  // Enough bits already: nothing is read, not even a refill.
  int16_t pos = TestEngine().InputPos;
  uint32_t read = TestEngine().CompressedRead;
  TestEngine().InputLast = -1;  // any read would refill first
  NeedBits(TestEngine(), 16);
  NeedBits(TestEngine(), 0);
  EXPECT_EQ(TestEngine().InputPos, pos);
  EXPECT_EQ(TestEngine().CompressedRead, read);
  EXPECT_EQ(TestEngine().BitCount, 23);

  // DumpBits(0) changes nothing; DumpBits(n) lets zeros in at the top.
  uint32_t bits = TestEngine().BitBuffer;
  DumpBits(TestEngine(), 0);
  EXPECT_EQ(TestEngine().BitBuffer, bits);
  EXPECT_EQ(TestEngine().BitCount, 23);
  DumpBits(TestEngine(), 7);
  EXPECT_EQ(TestEngine().BitBuffer, bits >> 7);
  EXPECT_EQ(TestEngine().BitCount, 16);
}

TEST_F(StreamsTest, NeedBitsFromEmptyBufferReadsLowestFirst) {
  std::vector<uint8_t> archive = {0x34, 0x12, 0x78, 0x56};
  Begin(archive, kUnknownSize);
  NeedBits(TestEngine(), 16);
  EXPECT_EQ(TestEngine().BitCount, 16);
  EXPECT_EQ(TestEngine().BitBuffer & MaskBits[16], 0x1234u);
  DumpBits(TestEngine(), 4);
  NeedBits(TestEngine(), 16);  // 12 held, one byte more
  EXPECT_EQ(TestEngine().BitCount, 20);
  EXPECT_EQ(TestEngine().BitBuffer, 0x78123u);
}

TEST_F(StreamsTest, MaskBitsAreLowBitMasks) {
  for (int n = 0; n <= 16; n++) EXPECT_EQ(MaskBits[n], static_cast<uint16_t>((1u << n) - 1)) << n;
}

TEST_F(StreamsTest, FlushWindowZeroWritesNothing) {
  std::vector<uint8_t> archive;
  Begin(archive, 0);
  TestEngine().RunningCrc = 0x12345678;
  EXPECT_TRUE(FlushWindow(TestEngine(), 0));
  EXPECT_EQ(TestEngine().RunningCrc, 0x12345678u);
  EXPECT_EQ(written_, 0u);
}

TEST_F(StreamsTest, FlushWindowWritesFromWindowStart) {
  std::vector<uint8_t> archive;
  Begin(archive, 0);
  std::vector<uint8_t> data = Pattern(kWindowSize, 7);
  std::memcpy(TestEngine().Window, data.data(), data.size());
  TestEngine().WindowPos = 1234;  // the caller's position does not matter
  ASSERT_TRUE(FlushWindow(TestEngine(), kWindowSize));
  ASSERT_TRUE(FlushWindow(TestEngine(), 10));
  ASSERT_EQ(written_, kWindowSize + 10u);
  EXPECT_EQ(0, std::memcmp(sink_.data(), data.data(), kWindowSize));
  EXPECT_EQ(0, std::memcmp(sink_.data() + kWindowSize, data.data(), 10));
  std::vector<uint8_t> all(sink_.begin(), sink_.begin() + written_);
  EXPECT_EQ(~TestEngine().RunningCrc, ReferenceCrc32(all));
}

TEST_F(StreamsTest, PartialWriteFailsButCrcCoversAll) {
  std::vector<uint8_t> archive;
  in_ = OpenMemoryInput(archive.data(), 0);
  std::vector<uint8_t> small(10);
  size_t taken = 0;
  out_ = OpenMemoryOutput(small.data(), small.size(), &taken);
  AllocWindow(TestEngine());
  BeginEntryStreams(TestEngine(), in_, out_, 0, 0, 0, -1);
  std::vector<uint8_t> data = Pattern(100, 3);
  std::memcpy(TestEngine().Window, data.data(), data.size());
  EXPECT_FALSE(FlushWindow(TestEngine(), 100));
  EXPECT_EQ(taken, 10u);
  EXPECT_EQ(~TestEngine().RunningCrc, ReferenceCrc32(data));
  EXPECT_EQ(LastIoError(), 0) << "FlushWindow leaves no error pending";
  // Further writes into the full sink fail too.
  EXPECT_FALSE(FlushWindow(TestEngine(), 1));
}

TEST_F(StreamsTest, Crc32KnownVectors) {
  struct Case {
    const char* text;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000},
      {"a", 0xE8B7BE43},
      {"abc", 0x352441C2},
      {"123456789", 0xCBF43926},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(c.text, c.text + std::strlen(c.text));
    TestEngine().RunningCrc = 0xFFFFFFFF;
    Crc32Update(TestEngine(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(~TestEngine().RunningCrc, c.crc) << c.text;
    EXPECT_EQ(ReferenceCrc32(bytes), c.crc) << c.text;
  }
}

TEST_F(StreamsTest, Crc32InPiecesEqualsWholeAndReference) {
  std::vector<uint8_t> data = Pattern(100000, 11);
  TestEngine().RunningCrc = 0xFFFFFFFF;
  size_t at = 0;
  const size_t pieces[] = {0, 1, 2, 255, 256, 4096, 32768, 7};
  for (size_t i = 0; at < data.size(); i++) {
    size_t n = std::min(pieces[i % 8], data.size() - at);
    Crc32Update(TestEngine(), data.data() + at, static_cast<uint32_t>(n));
    at += n;
  }
  EXPECT_EQ(~TestEngine().RunningCrc, ReferenceCrc32(data));
  uint32_t kept = TestEngine().RunningCrc;
  Crc32Update(TestEngine(), data.data(), 0);
  EXPECT_EQ(TestEngine().RunningCrc, kept);
}

// ---- The abort-key poll, with key bytes on standard input ----
//
// Each case runs in a child whose standard input is a pipe holding the keys,
// so the test's own terminal is never read. The child reports through its
// exit status: bit 0 AbortRequested after each poll, in order.

struct KeyCase {
  const char* name;
  std::string keys;   // bytes waiting on standard input
  int16_t abortKey;
  std::vector<bool> requestedAfter;  // AbortRequested after each poll
  bool terminal = false;             // standard input is a terminal, not a pipe
};

// Runs `body` in a child whose standard input holds `keys` (a pipe, or a raw
// terminal); gives the child's exit status, or -1.
template <typename Body>
int InChildWithKeys(const std::string& keys, bool terminal, Body body) {
  int feed = -1, input = -1;
  if (terminal) {
    if (openpty(&feed, &input, nullptr, nullptr, nullptr) != 0) return -1;
    struct termios t;
    tcgetattr(input, &t);
    cfmakeraw(&t);
    tcsetattr(input, TCSANOW, &t);
  } else {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    input = fds[0];
    feed = fds[1];
  }
  if (!keys.empty() && write(feed, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
    return -1;
  if (!terminal) close(feed);  // a pipe's end: no more keys after these
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(input, 0);
    close(input);
    _exit(body());
  }
  close(input);
  int status = 0;
  waitpid(pid, &status, 0);
  if (terminal) close(feed);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Bit i of the result: AbortRequested after poll i.
int RunPolls(const KeyCase& c) {
  return InChildWithKeys(c.keys, c.terminal, [&c] {
    TestEngine().AbortKey = c.abortKey;
    TestEngine().AbortRequested = false;
    int status = 0;
    for (size_t i = 0; i < c.requestedAfter.size(); i++) {
      PollAbortKey(TestEngine());
      if (TestEngine().AbortRequested) status |= 1 << i;
    }
    return status;
  });
}

TEST(PollAbortKeyTest, TakesOneKeyPerPollAndMatchesOnlyTheAbortKey) {
  // On a pipe every byte is a key, a NUL byte the extended key 0, 3.
  const KeyCase cases[] = {
      {"no key waits", "", 27, {false, false}},
      {"ESC aborts", "\x1b", 27, {true}},
      {"no abort key: ESC is dropped", "\x1b\x1b", -1, {false, false}},
      {"other keys first, one per poll", "ab\x1b", 27, {false, false, true}},
      {"an ordinary key never matches 256 or more", "\x1b\x03", 256 + 27, {false, false}},
      {"the extended key 3 is 259", std::string("\x03\x00", 2), 256 + 3, {false, true}},
      {"an extended key is taken whole by one poll", std::string("\x00\x1b", 2), 27, {false, true}},
      {"the flag stays set", "\x1bx", 27, {true, true}},
      // From a terminal an arrow key arrives as ESC [ A: it is Up (256 + 72), not ESC.
      {"terminal: Up is not ESC", "\x1b[A", 27, {false, false}, true},
      {"terminal: Up is 328", "\x1b[A", 256 + 72, {true}, true},
      {"terminal: a lone ESC", "\x1b", 27, {true}, true},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    int status = RunPolls(c);
    ASSERT_GE(status, 0);
    for (size_t i = 0; i < c.requestedAfter.size(); i++)
      EXPECT_EQ((status >> i) & 1, c.requestedAfter[i] ? 1 : 0) << "after poll " << i;
  }
}

TEST(PollAbortKeyTest, StoredCopyLeavesTheKeyWaiting) {
  // ESC waits while a stored entry is copied; the next refill takes it.
  int status = InChildWithKeys("\x1b", false, [] {
    std::vector<uint8_t> archive = Pattern(100000);
    std::vector<uint8_t> sink(archive.size());
    size_t written = 0;
    FileHandle in = OpenMemoryInput(archive.data(), archive.size());
    FileHandle out = OpenMemoryOutput(sink.data(), sink.size(), &written);
    AllocWindow(TestEngine());
    BeginEntryStreams(TestEngine(), in, out, static_cast<uint32_t>(archive.size()), kUnknownSize, 0, 27);
    int bits = 0;
    if (CopyStored(TestEngine()) == kExtractOk && written == archive.size()) bits |= 1;
    if (!TestEngine().AbortRequested) bits |= 2;
    BeginEntryStreams(TestEngine(), in, out, kUnknownSize, kUnknownSize, 0, 27);
    FillInput(TestEngine());
    if (TestEngine().AbortRequested) bits |= 4;
    return bits;
  });
  EXPECT_EQ(status, 7);
}

TEST(PollAbortKeyTest, RefillsPollOnlyOnNewGround) {
  // A bound of 4096: blocks at 0 and 2048 (the archive's), 4096 (zeros: a
  // look-ahead block), then a refusal; the input started again at 100 reads
  // from the archive on, polling only once it reaches 6144, where no refill
  // went before. ESC after k other keys is seen at the (k+1)-th poll; the
  // child gives the refill, counted from 1, after which it was seen.
  const std::vector<int> seenAt = {1, 2, 3, 8, 0};
  for (size_t k = 0; k < seenAt.size(); k++) {
    SCOPED_TRACE(k);
    int status = InChildWithKeys(std::string(k, 'x') + "\x1b", false, [] {
      std::vector<uint8_t> archive = Pattern(4 * 2048);
      std::vector<uint8_t> sink(16);
      size_t written = 0;
      FileHandle in = OpenMemoryInput(archive.data(), archive.size());
      FileHandle out = OpenMemoryOutput(sink.data(), sink.size(), &written);
      AllocWindow(TestEngine());
      BeginEntryStreams(TestEngine(), in, out, 4096, kUnknownSize, 0, 27);
      int refill = 0;
      auto step = [&refill] {
        refill++;
        FillInput(TestEngine());
        return TestEngine().AbortRequested ? refill : 0;
      };
      for (int i = 0; i < 4; i++)
        if (int at = step()) return at;
      SeekAbsolute(in, 100);
      RestartInputAt(TestEngine(), 100);
      for (int i = 0; i < 4; i++)
        if (int at = step()) return at;
      return 0;
    });
    EXPECT_EQ(status, seenAt[k]);
  }
}

TEST(FlushWindowTest, FullDiskWriteFailsCoversAllAndLeavesNoFile) {
  char dirTemplate[] = "/tmp/dezip-streams-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  std::string target = dir + "/out.bin";
  std::vector<uint8_t> data = Pattern(kWindowSize, 5);
  uint32_t want = ReferenceCrc32(data);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {10000, 10000};
    setrlimit(RLIMIT_FSIZE, &limit);
    AllocWindow(TestEngine());
    FileHandle out = CreateTruncate(target.c_str());
    if (LastIoError() != 0 || out == kNoFile) _exit(100);
    BeginEntryStreams(TestEngine(), kNoFile, out, 0, 0, 0, -1);
    std::memcpy(TestEngine().Window, data.data(), data.size());
    int bits = 0;
    if (!FlushWindow(TestEngine(), kWindowSize)) bits |= 1;
    if (~TestEngine().RunningCrc == want) bits |= 2;
    if (LastIoError() == 0) bits |= 4;
    CloseFile(out);
    LastIoError();
    EraseFile(out);
    if (LastIoError() == 0) bits |= 8;
    _exit(bits);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 15);
  // Nothing is left: neither the target nor a temporary file.
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> left;
  while (struct dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) left.push_back(e->d_name);
  closedir(d);
  EXPECT_TRUE(left.empty()) << left.front();
  for (const std::string& name : left) unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
}

}  // namespace
