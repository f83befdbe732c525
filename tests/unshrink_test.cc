// unshrink_test.cc -- the method-1 decoder over real shrunk archives, over the
// test encoder's output, and over hand-built code streams for its edge cases
// and damaged data.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/extract.h"
#include "engine/streams.h"
#include "engine/unshrink.h"
#include "platform/platform.h"
#include "support/decode_harness.h"
#include "support/shrink_encoder.h"
#include "support/zip_members.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kMethodShrunk = 1;

// In an archive something always follows an entry's data (at least the
// central directory); a control code's second half may reach into it.
const Bytes kTrailer = {'P', 'K', 1, 2, 0x14, 0, 0x0A, 0, 0, 0, 1, 0, 0x55, 0xAA, 0x33, 0xCC};

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes Text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

// Decodes a shrunk entry followed by more of the archive; the compressed
// size is the stream's own length unless given.
DecodeOutcome DecodeShrunk(const Bytes& packed, uint64_t compressedSize = 0xFFFFFFFF,
                           size_t outputCapacity = 64u << 20) {
  DecodeOptions opts;
  opts.compressedSize =
      compressedSize == 0xFFFFFFFF ? packed.size() : compressedSize;
  opts.outputCapacity = outputCapacity;
  return DecodeBytes(kMethodShrunk, Concat(packed, kTrailer), opts);
}

// Byte codes and control sequences at a given code size, for hand-built streams.
ShrinkCode C(uint32_t code, int size = 9) { return {code, size}; }
void Append(std::vector<ShrinkCode>& codes, std::initializer_list<ShrinkCode> more) {
  codes.insert(codes.end(), more.begin(), more.end());
}

// Runs Unshrink itself over `packed` (plus a trailer) after `prepare` has
// touched the fresh entry state, then hands the Window to `inspect` before
// it is released.
template <typename Prepare, typename Inspect>
int UnshrinkDirect(const Bytes& packed, size_t* written, Prepare prepare, Inspect inspect) {
  const Bytes input = Concat(packed, kTrailer);
  Bytes output(1 << 20);
  FileHandle in = OpenMemoryInput(input.data(), input.size());
  FileHandle sink = OpenMemoryOutput(output.data(), output.size(), written);
  AllocWindow(TestEngine());
  BeginEntryStreams(TestEngine(), in, sink, static_cast<uint32_t>(packed.size()), 0, 0, -1);
  prepare();
  int result = Unshrink(TestEngine());
  inspect();
  FreeWindow(TestEngine());
  CloseFile(in);
  CloseFile(sink);
  LastIoError();
  return result;
}
template <typename Prepare>
int UnshrinkDirect(const Bytes& packed, size_t* written, Prepare prepare) {
  return UnshrinkDirect(packed, written, prepare, [] {});
}

int16_t PrefixEntry(int code) {
  const uint8_t* at = TestEngine().Window + kUnshrinkPrefixOffset + 2 * (code - kShrinkFirstCode);
  return static_cast<int16_t>(at[0] | (at[1] << 8));
}
uint8_t SuffixEntry(int code) { return TestEngine().Window[kUnshrinkSuffixOffset + (code - kShrinkFirstCode)]; }

// ---- Real archives from other shrink encoders ----

class UnshrinkFixture : public testing::TestWithParam<const char*> {};

TEST_P(UnshrinkFixture, EveryShrunkEntryMatchesUnzip) {
  const std::string path = FixturePath(GetParam());
  const Bytes zip = ReadWholeFile(path);
  ASSERT_FALSE(zip.empty()) << path;
  int shrunk = 0;
  for (const ZipMember& m : ReadZipMembers(zip)) {
    if (m.method != kMethodShrunk) continue;
    shrunk++;
    EngineReset(TestEngine());
    DecodeOptions opts;
    opts.compressedSize = m.compressedSize;
    DecodeOutcome out = DecodeBytes(kMethodShrunk, m.data, opts);
    EXPECT_EQ(out.result, 0) << m.name;
    EXPECT_EQ(out.crc, m.crc) << m.name;
    EXPECT_TRUE(out.output == UnzipPipe(path, m.name)) << m.name;
  }
  EXPECT_GT(shrunk, 0);
}

INSTANTIATE_TEST_SUITE_P(Archives, UnshrinkFixture,
                         testing::Values("real-shrunk-stored.zip", "hw-shrunk.zip",
                                         "small-shrunk.zip"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string s = info.param;
                           s = s.substr(0, s.find('.'));
                           for (char& c : s) if (c == '-') c = '_';
                           return s;
                         });

// ---- Round trips through the test encoder ----

TEST(UnshrinkRoundTrip, EncodedInputsComeBackExactly) {
  // Long enough that about 7936 new strings fill the table.
  const Bytes filling = Concat(PseudoText(120000, 3), RandomBytes(30000, 4));
  struct Case {
    const char* name;
    Bytes input;
    ShrinkOptions options;
    int head;     // the decoder's free head at the end, 0 = not checked
    bool clears;  // partial clearings were sent
  } cases[] = {
      {"empty", {}, {}, 0, false},
      {"one byte", {0x41}, {}, 257, false},
      {"two bytes", {0xFF, 0x00}, {}, 258, false},
      {"text", PseudoText(20000, 1), {}, 0, false},
      {"random bytes", RandomBytes(9000, 2), {}, 0, false},
      {"long run (codes sent before they are defined)", Bytes(100000, 'r'), {}, 0, false},
      {"table filled, no clearing", filling, {}, 8193, false},
      {"table filled, cleared each time it is full", filling, {true, {}}, 0, true},
      {"clearings at chosen points", filling, {false, {2, 777, 5000, 5001, 60000}}, 0, true},
      {"clearing before any code was added", PseudoText(3000, 5), {false, {1}}, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShrinkStats stats;
    Bytes packed = ShrinkBytes(c.input, c.options, &stats);
    DecodeOutcome out = DecodeShrunk(packed);
    EXPECT_EQ(out.result, 0);
    EXPECT_TRUE(out.output == c.input) << out.output.size() << " bytes out of " << c.input.size();
    EXPECT_EQ(out.crc, ReferenceCrc32(c.input));
    if (c.input.empty()) continue;
    // The encoder's model and the decoder agree on where the free list stands.
    EXPECT_EQ(TestEngine().UnshrinkFreeHead, stats.finalFreeHead);
    if (c.head != 0) {
      EXPECT_EQ(TestEngine().UnshrinkFreeHead, c.head);
    }
    EXPECT_EQ(stats.clears > 0, c.clears);
  }
  // The paths the cases are there for were really taken.
  ShrinkStats run;
  ShrinkBytes(Bytes(100000, 'r'), {}, &run);
  EXPECT_GT(run.undefinedSent, 0u);
  ShrinkStats full;
  ShrinkBytes(filling, {}, &full);
  EXPECT_TRUE(full.tableFilled);
  EXPECT_EQ(full.finalCodeSize, 13);
  EXPECT_EQ(full.sizeSteps, 4u);
  ShrinkStats cleared;
  ShrinkBytes(filling, {true, {}}, &cleared);
  EXPECT_TRUE(cleared.tableFilled);
  EXPECT_GE(cleared.clears, 2u);
  ShrinkStats early;
  ShrinkBytes(PseudoText(3000, 5), {false, {1}}, &early);
  EXPECT_EQ(early.clears, 1u);
  EXPECT_EQ(early.codes, 3000u);  // nothing was added after the clearing
}

TEST(UnshrinkRoundTrip, LongOutputsComeBackExactlyFromBothLoops) {
  // Megabytes: the fast loop copies strings from its own record of recent
  // output, which slides many times here; a long run makes strings of up to
  // about 1700 bytes, across many 767-byte flushes. Clearings when full and
  // at chosen points (codes in use then lie above the free head).
  Bytes input = Concat(PseudoText(400000, 11), RandomBytes(200000, 12));
  input = Concat(input, Concat(Bytes(1500000, 'q'), PseudoText(300000, 13)));
  const ShrinkOptions settings[] = {{}, {true, {}}, {false, {3000, 90000, 91000, 650000, 2200000}}};
  for (const ShrinkOptions& options : settings) {
    const Bytes packed = ShrinkBytes(input, options);
    for (bool fast : {true, false}) {
      SCOPED_TRACE(std::string(fast ? "fast" : "careful") + (options.clearWhenFull ? ", cleared when full" : "") +
                   (options.clearAt.empty() ? "" : ", cleared at points"));
      TestEngine().FastDecoding = fast;
      DecodeOutcome out = DecodeShrunk(packed);
      TestEngine().FastDecoding = true;
      EXPECT_EQ(out.result, 0);
      EXPECT_TRUE(out.output == input) << out.output.size() << " bytes out of " << input.size();
      EXPECT_EQ(out.crc, ReferenceCrc32(input));
    }
  }
}

TEST(UnshrinkRoundTrip, OutputBufferBoundaries) {
  // Sizes around the 767-byte buffer: a block is written each time it fills.
  for (size_t size : {766u, 767u, 768u, 1534u, 1535u}) {
    SCOPED_TRACE(size);
    Bytes input = RandomBytes(size, static_cast<unsigned>(size));
    DecodeOutcome out = DecodeShrunk(ShrinkBytes(input));
    EXPECT_EQ(out.result, 0);
    EXPECT_TRUE(out.output == input);
    EXPECT_EQ(TestEngine().UnshrinkOutCount, size % 767);
  }
}

TEST(UnshrinkRoundTrip, FailedWritesGiveWriteError) {
  struct Case {
    const char* name;
    size_t size, capacity;
    int result;
  } cases[] = {{"a full buffer cannot be written", 5000, 100, 2},
               {"the final flush cannot be written", 50, 10, 2},
               {"the last full buffer just fits", 767, 767, 0},
               {"one byte more than fits", 768, 767, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input = RandomBytes(c.size, 9);
    DecodeOutcome out = DecodeShrunk(ShrinkBytes(input), 0xFFFFFFFF, c.capacity);
    EXPECT_EQ(out.result, c.result);
  }
}

// ---- The edge cases of the format, hand-built ----

struct StreamCase {
  const char* name;
  std::vector<ShrinkCode> codes;
  uint32_t compressedSize;  // 0xFFFFFFFF: the stream's length
  int result;
  const char* output;       // expected bytes; nullptr: nothing written
};

void RunStreamCases(const std::vector<StreamCase>& cases) {
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeOutcome out = DecodeShrunk(ShrinkCodesToBytes(c.codes), c.compressedSize);
    EXPECT_EQ(out.result, c.result);
    Bytes expected = c.output != nullptr ? Text(c.output) : Bytes();
    EXPECT_TRUE(out.output == expected)
        << std::string(out.output.begin(), out.output.end());
  }
}

TEST(UnshrinkStreams, EdgeCasesOfTheFormat) {
  std::vector<ShrinkCode> steps = {C('a')};  // a, then 256,1 up to 13 bits
  for (int size = 9; size < 13; size++) Append(steps, {C(256, size), C(1, size)});
  std::vector<ShrinkCode> thirteen = steps;
  Append(thirteen, {C('b', 13), C(257, 13)});  // 257 = "ab"
  std::vector<ShrinkCode> fourteen = steps;
  Append(fourteen, {C('b', 13), C(256, 13), C(1, 13), C('c', 13)});
  RunStreamCases({
      // One code in two bytes: the 7 bits left are below the code size,
      // although another code follows in the next byte.
      {"compressed size 2 holding one code", {C('A'), C('B')}, 2, 0, "A"},
      // The first code is read whatever the budget: at compressed size 1 its
      // ninth bit lies past the entry's range, which is bad data.
      {"compressed size 1: the first code only", {C('A'), C('B')}, 1, 4, "A"},
      {"first code above 255 is taken as its low byte", {C(0x141), C('B')}, 0xFFFFFFFF, 0, "AB"},
      {"code size raised up to 13", thirteen, 0xFFFFFFFF, 0, "abab"},
      {"256,1 at 13 bits", fourteen, 0xFFFFFFFF, 4, nullptr},
      {"256,0", {C('a'), C('b'), C(256), C(0), C('c')}, 0xFFFFFFFF, 4, nullptr},
      {"256,3", {C('a'), C('b'), C(256), C(3), C('c')}, 0xFFFFFFFF, 4, nullptr},
      {"256,256", {C('a'), C(256), C(256), C('c')}, 0xFFFFFFFF, 4, nullptr},
      // a (9) + 256 (9) in 3 bytes leaves a budget of 6 before the second
      // code, which is read anyway: the budget goes to -3 and the loop ends,
      // but that code's bits lie past the entry's range, which is bad data.
      {"negative budget after a control sequence", {C('a'), C(256), C(1), C('b', 10)}, 3, 4, "a"},
      // One byte more holds the control code whole: the loop ends normally.
      {"budget spent by a control sequence", {C('a'), C(256), C(1), C('b', 10)}, 4, 0, "a"},
      // Nine codes in 11 bytes, 9 of them counted: the budget of 63 bits takes
      // seven codes after the first and then is exactly spent.
      {"budget spent exactly",
       {C('a'), C('b'), C('c'), C('d'), C('e'), C('f'), C('g'), C('h'), C('i')}, 9, 0, "abcdefgh"},
      // 257 is the free head when it is read: the previous string "a" plus its first byte.
      {"code sent before it is defined", {C('a'), C(257), C(257)}, 0xFFFFFFFF, 0, "aaaaa"},
      {"longer string sent before it is defined",
       {C('a'), C('b'), C(257), C(259), C(258)}, 0xFFFFFFFF, 0, "ababababa"},
  });
}

TEST(UnshrinkStreams, PartialClearingFreesLeavesAndKeepsTheCodeSize) {
  // a b 257 258 q: 257="ab" 258="ba" 259="abb" 260="baq"; 259 and 260 are
  // no code's prefix, so the clearing frees them and 259 is given out next.
  // The codes are 10 bits wide from the start; the clearing keeps that.
  std::vector<ShrinkCode> codes = {C('a'), C(256), C(1)};
  Append(codes, {C('b', 10), C(257, 10), C(258, 10), C('q', 10), C(256, 10), C(2, 10)});
  // x: 259="qx"; 259: 260="xq"; 260 (defined by now): 261="qxx".
  Append(codes, {C('x', 10), C(259, 10), C(260, 10), C(258, 10), C(257, 10)});
  DecodeOutcome out = DecodeShrunk(ShrinkCodesToBytes(codes));
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output == Text("ababbaq" "x" "qx" "xq" "ba" "ab"))
      << std::string(out.output.begin(), out.output.end());
  EXPECT_EQ(TestEngine().UnshrinkFreeHead, 264);
}

TEST(UnshrinkStreams, CodesAboveTheHeadAreNeitherFreedNorReferences) {
  // a b c 257 d 260 e: 257="ab" 258="bc" 259="ca" 260="abd" 261="da" 262="abde".
  // First clearing keeps 257 (prefix of 260) and 260 (prefix of 262): free
  // list 258 259 261 262 263... Then 260 adds 258="ea"; a second clearing
  // with head 259 sees only 257 and 258 and frees both, although 260, above
  // the head, still extends 257.
  std::vector<ShrinkCode> prefix = {C('a'), C('b'), C('c'), C(257), C('d'), C(260), C('e'),
                                    C(256), C(2), C(260), C(256), C(2)};
  struct Case {
    const char* name;
    std::vector<ShrinkCode> tail;
    int result;
    const char* output;
    int head;
  } cases[] = {
      // g gets 257 (the lowest freed code), extending the previous code 260.
      {"the next entry takes the lowest freed code", {C('g'), C('h')}, 0, "abcabdabde" "abd" "gh", 259},
      // 260 now leads to 257, the free head, which stands for the previous
      // code 260 and its first byte: a loop, stopped once the stack is full.
      {"a chain through the free head back to itself", {C(260)}, 4, nullptr, 0},
      // 257 = 260 + g and 260 = 257 + d: a loop, stopped once the stack is full.
      {"a looping chain", {C('g'), C(260)}, 4, nullptr, 0},
      {"the same loop entered at the other code", {C('g'), C(257)}, 4, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ShrinkCode> codes = prefix;
    codes.insert(codes.end(), c.tail.begin(), c.tail.end());
    DecodeOutcome out = DecodeShrunk(ShrinkCodesToBytes(codes));
    EXPECT_EQ(out.result, c.result);
    Bytes expected = c.output != nullptr ? Text(c.output) : Bytes();
    EXPECT_TRUE(out.output == expected) << std::string(out.output.begin(), out.output.end());
    if (c.head != 0) {
      EXPECT_EQ(TestEngine().UnshrinkFreeHead, c.head);
    }
  }
}

TEST(UnshrinkStreams, ChainsThroughFreeCodesAfterAPartialClearing) {
  // A code in use above the free head keeps its prefix when a clearing frees
  // that prefix. Walking it then meets a free code inside its chain: the free
  // head stands for the string this turn defines there (the previous string
  // and its first byte), any other free code is bad data. Both loops.
  struct Case {
    const char* name;
    std::vector<ShrinkCode> codes;
    int result;
    const char* output;
  } cases[] = {
      // a b c 257 d 260 e: 257="ab" 258="bc" 259="ca" 260="abd" 261="da"
      // 262="abde". The first clearing keeps 257 and 260 (prefixes of 260 and
      // 262); f then adds 258="ef"; the second clearing (head 259) frees 257
      // and 258, as 260 lies above it: head 257. 260 runs through 257, which
      // stands for the previous string "f" and its first byte: "ffd"; then
      // 257="ff" is defined, and 258 = 260 + f = "ffdf".
      {"a chain through the free head",
       {C('a'), C('b'), C('c'), C(257), C('d'), C(260), C('e'), C(256), C(2), C('f'), C(256), C(2),
        C(260), C(257), C(258)},
       0, "abcabdabde" "f" "ffd" "ff" "ffdf"},
      // a b c 258 d 260 e: 257="ab" 258="bc" 259="cb" 260="bcd" 261="db"
      // 262="bcde". The first clearing keeps 258 and 260; f adds 257="ef";
      // the second clearing (head 259) frees 257 and 258: head 257, then 258.
      // 260 runs through 258, free and not the head.
      {"a chain through a free code that is not the head",
       {C('a'), C('b'), C('c'), C(258), C('d'), C(260), C('e'), C(256), C(2), C('f'), C(256), C(2),
        C(260)},
       4, nullptr},
  };
  for (const Case& c : cases) {
    for (bool fast : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (fast ? ", fast" : ", careful"));
      TestEngine().FastDecoding = fast;
      DecodeOutcome out = DecodeShrunk(ShrinkCodesToBytes(c.codes));
      TestEngine().FastDecoding = true;
      EXPECT_EQ(out.result, c.result);
      Bytes expected = c.output != nullptr ? Text(c.output) : Bytes();
      EXPECT_TRUE(out.output == expected) << std::string(out.output.begin(), out.output.end());
    }
  }
}

TEST(UnshrinkFixture, ChainsThroughTheFreeHeadInARealStream) {
  // An independent encoder's 2 MB stream whose partial clearings make chains
  // run through the free head. Its bytes, as the fixture's maker describes
  // them (and 7-Zip extracts them): 1 MiB of zero bytes, then one 57-byte
  // line repeated to 2,097,152 bytes in all.
  const std::string path = FixturePath("hw-shrink-rep2m.zip");
  const Bytes zip = ReadWholeFile(path);
  ASSERT_FALSE(zip.empty()) << path;
  const std::vector<ZipMember> members = ReadZipMembers(zip);
  ASSERT_EQ(members.size(), 1u);
  const ZipMember& m = members[0];
  ASSERT_EQ(m.method, kMethodShrunk);
  const std::string line = "The quick brown fox jumps over the lazy dog. 0123456789\r\n";
  ASSERT_EQ(line.size(), 57u);
  Bytes expected(1u << 20, 0);
  for (size_t i = 0; expected.size() < 2097152; i++) expected.push_back(static_cast<uint8_t>(line[i % 57]));
  ASSERT_EQ(ReferenceCrc32(expected), m.crc);
  ASSERT_EQ(m.uncompressedSize, expected.size());
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "careful");
    TestEngine().FastDecoding = fast;
    DecodeOptions opts;
    opts.compressedSize = m.compressedSize;
    DecodeOutcome out = DecodeBytes(kMethodShrunk, m.data, opts);
    TestEngine().FastDecoding = true;
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.crc, m.crc);
    EXPECT_TRUE(out.output == expected) << out.output.size() << " bytes";
  }
}

TEST(UnshrinkDamaged, LoopingChainStopsWithinTheStack) {
  // The loop of the test above (257 = 260 + g, 260 = 257 + d): the walk
  // ends when the stack is full, before a push reaches the tables below it.
  std::vector<ShrinkCode> codes = {C('a'), C('b'), C('c'), C(257), C('d'), C(260), C('e'),
                                   C(256), C(2), C(260), C(256), C(2), C('g'), C(260)};
  size_t written = 0;
  bool intact = false;
  int result = UnshrinkDirect(ShrinkCodesToBytes(codes), &written, [] {}, [&] {
    intact = PrefixEntry(257) == 260 && SuffixEntry(257) == 'g' && PrefixEntry(260) == 257 &&
             SuffixEntry(260) == 'd';
    // Codes never given out still hold their free link and a zero suffix.
    for (int c = 264; c <= kShrinkLastCode; c++)
      intact = intact && PrefixEntry(c) == -(c + 1) && SuffixEntry(c) == 0;
  });
  EXPECT_EQ(result, 4);
  EXPECT_TRUE(intact);
  EXPECT_EQ(written, 0u);
}

TEST(UnshrinkStreams, ClearingBeforeAnyCodeWasAddedEmptiesTheList) {
  // Head 257: nothing is freed, the list is dropped, no entry is added
  // afterwards, so 257 stays undefined and means "previous string + its
  // first byte" each time it follows a byte code.
  DecodeOutcome out = DecodeShrunk(ShrinkCodesToBytes(
      {C('a'), C(256), C(2), C('b'), C('c'), C(257), C('d'), C(257), C(256), C(1), C('e', 10)}));
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output == Text("abc" "cc" "d" "dd" "e")) << std::string(out.output.begin(), out.output.end());
  EXPECT_EQ(TestEngine().UnshrinkFreeHead, -1);
}

TEST(UnshrinkDamaged, BadChainsGiveBadDataAtOnce) {
  RunStreamCases({
      // 258 is free but not the head: "aa", 257="aa", then b adds 258 = 258 + b.
      {"a code that refers to itself", {C('a'), C(258), C('b'), C(258)}, 0xFFFFFFFF, 4, nullptr},
      // 258 is the head, so it stands for the previous code 259's string, but 259 is free.
      {"a code sent early whose previous code is free", {C('a'), C(259), C(258)}, 0xFFFFFFFF, 4,
       nullptr},
      {"first code above 256 then an undefined code", {C(300), C(258)}, 0xFFFFFFFF, 4, nullptr},
  });
  // The bytes before the error were flushed in full 767-byte blocks only.
  // At 13 bits, after 800 z: 6000 and 6001 are free, 6000 is not the head.
  std::vector<ShrinkCode> codes = {C('z')};
  for (int size = 9; size < 13; size++) Append(codes, {C(256, size), C(1, size)});
  for (int i = 1; i < 800; i++) codes.push_back(C('z', 13));
  Append(codes, {C(6000, 13), C(6001, 13)});
  DecodeOutcome out = DecodeShrunk(ShrinkCodesToBytes(codes));
  EXPECT_EQ(out.result, 4);
  EXPECT_EQ(out.output.size(), 767u);
}

TEST(UnshrinkDamaged, PrefixOfAFreeCodeKeepsTheFreeListIntact) {
  // a 259: 259 is free and not the head: "aa", 257="aa". b adds 258 = 259 + b,
  // a prefix that is a free code. The clearing (head 259) must leave 259's
  // free link alone: after it 257, 258 and 259 are given out again in turn.
  DecodeOutcome out = DecodeShrunk(ShrinkCodesToBytes(
      {C('a'), C(259), C('b'), C(256), C(2), C('x'), C('y'), C('z'), C(259)}));
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output == Text("a" "aa" "b" "xyz" "yz")) << std::string(out.output.begin(), out.output.end());
  EXPECT_EQ(TestEngine().UnshrinkFreeHead, 261);
}

TEST(UnshrinkDamaged, ArbitraryBytesNeverEscapeTheWindow) {
  // Random streams, and valid ones (full tables, clearings) with a few bits
  // flipped, end with 0 or 4 and output bounded by the strings the codes
  // could build; the run itself checks the bounds under sanitizers.
  std::vector<Bytes> streams;
  for (unsigned i = 0; i < 200; i++) streams.push_back(RandomBytes(1 + i * 15, 100 + i));
  ShrinkOptions clearing = {true, {500, 501, 4000}};
  const Bytes valid = ShrinkBytes(Concat(PseudoText(60000, 22), RandomBytes(20000, 23)), clearing);
  std::mt19937 rng(21);
  for (int i = 0; i < 200; i++) {
    Bytes flipped = valid;
    for (int k = 1 + static_cast<int>(rng() % 6); k > 0; k--)
      flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    streams.push_back(flipped);
  }
  int bad = 0;
  for (size_t i = 0; i < streams.size(); i++) {
    SCOPED_TRACE(i);
    DecodeOutcome out = DecodeShrunk(streams[i]);
    EXPECT_TRUE(out.result == 0 || out.result == 4) << out.result;
    bad += out.result == 4;
    // Each code writes at most two bytes more than the longest chain.
    EXPECT_LE(out.output.size(), (streams[i].size() * 8 / 9 + 1) * (kShrinkCodeCount + 2));
  }
  EXPECT_GT(bad, 0);
}

// ---- Sizes and flags of the entry ----

TEST(UnshrinkEntry, UnknownSizeIsNotSupported) {
  DecodeOutcome out = DecodeShrunk(ShrinkBytes(PseudoText(500, 1)), kUnknownSize);
  EXPECT_EQ(out.result, 6);
  EXPECT_TRUE(out.output.empty());
}

TEST(UnshrinkEntry, EmptyEntryReadsAndWritesNothing) {
  // An empty file shrinks to no bytes; what follows the header is not a code.
  DecodeOutcome out = DecodeShrunk(ShrinkCodesToBytes({C('A'), C('B')}), 0);
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output.empty());
  EXPECT_EQ(out.crc, ReferenceCrc32({}));
  EXPECT_EQ(TestEngine().InputLast, -1);  // not even a refill
}

TEST(UnshrinkEntry, TablesStackAndBufferLieInTheWindowAtTheirOffsets) {
  // a b 257 258: 257="ab" 258="ba" 259="abb"; the last string pushed was
  // "ba" (its suffix a at stack position 8192). The fast loop keeps the same
  // tables and buffer but copies strings it knows without the stack.
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "careful");
    size_t written = 0;
    Bytes window;
    TestEngine().FastDecoding = fast;
    int result = UnshrinkDirect(ShrinkCodesToBytes({C('a'), C('b'), C(257), C(258)}), &written,
                                [] {}, [&] { window.assign(TestEngine().Window, TestEngine().Window + kWindowSize); });
    TestEngine().FastDecoding = true;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(written, 6u);
    auto prefix = [&](int code) {
      return static_cast<int16_t>(window[2 * (code - 257)] | (window[2 * (code - 257) + 1] << 8));
    };
    auto suffix = [&](int code) { return window[15872 + code - 257]; };
    EXPECT_EQ(prefix(257), 'a');
    EXPECT_EQ(suffix(257), 'b');
    EXPECT_EQ(prefix(258), 'b');
    EXPECT_EQ(suffix(258), 'a');
    EXPECT_EQ(prefix(259), 257);
    EXPECT_EQ(suffix(259), 'b');
    EXPECT_EQ(prefix(260), -261);    // free, linked to the next code
    EXPECT_EQ(prefix(8192), -8193);  // the end of the list
    if (!fast) {
      EXPECT_EQ(window[23808 + 8192], 'a');
    }
    EXPECT_EQ(TestEngine().UnshrinkOutCount, 6);
    EXPECT_TRUE(Bytes(window.begin() + 32001, window.begin() + 32007) == Text("ababba"));
  }
}

TEST(UnshrinkEntry, AbortBeforeTheFirstCodeWritesNothing) {
  size_t written = 99;
  int result = UnshrinkDirect(ShrinkBytes(PseudoText(3000, 13)), &written,
                              [] { TestEngine().AbortRequested = true; });
  EXPECT_EQ(result, 5);
  EXPECT_EQ(written, 0u);
}

TEST(UnshrinkEntry, SizeClaimsBeyondTheDataEndWhenTheInputRunsOut) {
  // The archive ends with the entry's data (or in the middle of it) while
  // the header claims far more: decoding stops when the input runs out,
  // having written only what the real bytes encode. Claims from 2^28 bytes
  // on also work (8 times them does not fit in 32 bits).
  const Bytes text = PseudoText(60000, 17);
  const Bytes packed = ShrinkBytes(text);
  const Bytes half(packed.begin(), packed.begin() + packed.size() / 2);
  struct Case {
    const char* name;
    const Bytes* input;
    uint32_t claimed;
  } cases[] = {
      {"whole stream, claim 2^28 + 2", &packed, 0x10000002},
      {"whole stream, claim just below the unknown-size value", &packed, 0x7FFFFFFE},
      {"whole stream, claim 2^32 - 2", &packed, 0xFFFFFFFE},
      {"half the stream, true size claimed", &half, static_cast<uint32_t>(packed.size())},
      {"half the stream, claim 2^31", &half, 0x80000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeOptions opts;
    opts.compressedSize = c.claimed;
    DecodeOutcome out = DecodeBytes(kMethodShrunk, *c.input, opts);
    EXPECT_EQ(out.result, 0);  // the CRC comparison judges the output
    EXPECT_TRUE(TestEngine().InputExhausted);
    ASSERT_LE(out.output.size(), text.size());
    EXPECT_TRUE(Bytes(text.begin(), text.begin() + out.output.size()) == out.output);
    if (c.input == &packed) {
      EXPECT_EQ(out.output.size(), text.size());
    } else {
      EXPECT_LT(out.output.size(), text.size());
      EXPECT_GT(out.output.size(), text.size() / 4);
      EXPECT_NE(out.crc, ReferenceCrc32(text));
    }
  }
}

}  // namespace
