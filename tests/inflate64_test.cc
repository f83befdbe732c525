// inflate64_test.cc -- method 9 through both inflate loops: streams of the
// test encoder and streams written bit by bit here, each checked against the
// bytes its tokens stand for (expanded here, independently of the decoder)
// or the input the encoder was given; where Deflate64 and deflate read the
// same bits differently; and the fast loop against the careful one where a
// stream ends early.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/extract.h"
#include "engine/streams.h"
#include "platform/platform.h"
#include "support/bitwriter.h"
#include "support/decode_harness.h"
#include "support/deflate64_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kMethodDeflate64 = 9;
constexpr uint16_t kMethodDeflate = 8;
constexpr size_t kWindow64 = 65536;

class Deflate64Test : public ::testing::Test {
 protected:
  void SetUp() override { EngineReset(TestEngine()); }
  void TearDown() override { EngineReset(TestEngine()); }
};

Bytes Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Deflate64Token Lit(uint8_t b) { return {0, b}; }
Deflate64Token Match(uint32_t length, uint32_t distance) { return {length, distance}; }

// The bytes of `tokens`; sources before the first byte read as zeros.
Bytes Expand(const std::vector<Deflate64Token>& tokens) {
  Bytes out;
  for (const Deflate64Token& t : tokens) {
    if (t.length == 0) {
      out.push_back(static_cast<uint8_t>(t.value));
      continue;
    }
    for (uint32_t n = 0; n < t.length; n++) out.push_back(out.size() >= t.value ? out[out.size() - t.value] : 0);
  }
  return out;
}

std::vector<Deflate64Token> Literals(const Bytes& bytes) {
  std::vector<Deflate64Token> t;
  for (uint8_t b : bytes) t.push_back(Lit(b));
  return t;
}

DecodeOutcome Decode(uint16_t method, const Bytes& stream, bool fast, const DecodeOptions& options = {}) {
  TestEngine().FastDecoding = fast;
  DecodeOutcome out = DecodeBytes(method, stream, options);
  TestEngine().FastDecoding = true;
  return out;
}

// Both loops decode `stream` to `expected`, with its CRC.
void ExpectDecodes(const Bytes& stream, const Bytes& expected) {
  for (bool fast : {true, false}) {
    const DecodeOutcome out = Decode(kMethodDeflate64, stream, fast);
    ASSERT_EQ(out.result, kExtractOk) << "fast " << fast;
    ASSERT_EQ(out.output.size(), expected.size()) << "fast " << fast;
    EXPECT_TRUE(out.output == expected) << "fast " << fast;
    EXPECT_EQ(out.crc, ReferenceCrc32(expected)) << "fast " << fast;
  }
}

const Deflate64Blocks kEveryBlockKind[] = {Deflate64Blocks::kDynamic, Deflate64Blocks::kFixed,
                                           Deflate64Blocks::kStored, Deflate64Blocks::kMixed};

// What only Deflate64 has: distances past 32768 (symbols 30 and 31) and
// lengths past 258 (symbol 285), longer than the window too, in inputs whose
// parse must use them; every kind of block.
TEST_F(Deflate64Test, EncoderStreamsOfEveryBlockKind) {
  Bytes far = Noise(50000, 1);  // the same noise 50000 and 65536 bytes later
  const Bytes text = PseudoText(15536, 2);
  far.insert(far.end(), far.begin(), far.begin() + 30000);
  far.insert(far.end(), text.begin(), text.end());
  far.insert(far.end(), far.begin() + 30000, far.begin() + 60000);
  Bytes runs(200000, 0);  // lengths up to 65538, and past the window
  for (size_t i = 70000; i < 70100; i++) runs[i] = static_cast<uint8_t>(i);
  const Bytes periodic = [] {
    Bytes b;
    for (int i = 0; i < 150000; i++) b.push_back(static_cast<uint8_t>("abcde"[i % 5]));
    return b;
  }();
  struct Input {
    const char* name;
    Bytes bytes;
    bool farDistances, longLengths;
  };
  const std::vector<Input> inputs = {
      {"text", PseudoText(300000, 3), false, false},
      {"noise repeated far back", far, true, false},
      {"runs of zeros", runs, false, true},
      {"a period of 5 bytes", periodic, false, true},
      {"empty", {}, false, false},
  };
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    const std::vector<Deflate64Token> tokens = FindDeflate64Matches(in.bytes.data(), in.bytes.size(), 32);
    ASSERT_TRUE(Expand(tokens) == in.bytes) << "the parse itself";
    if (in.farDistances) {
      EXPECT_TRUE(std::any_of(tokens.begin(), tokens.end(), [](const Deflate64Token& t) {
        return t.length != 0 && t.value > 49152;
      }));
    }
    if (in.longLengths) {
      EXPECT_TRUE(std::any_of(tokens.begin(), tokens.end(), [](const Deflate64Token& t) {
        return t.length > kDeflate64Window;
      }));
    }
    for (Deflate64Blocks blocks : kEveryBlockKind) {
      SCOPED_TRACE(static_cast<int>(blocks));
      Deflate64Options options;
      options.blocks = blocks;
      options.tokensPerBlock = 5000;
      ExpectDecodes(Deflate64Bytes(in.bytes, options), in.bytes);
    }
  }
}

// Hand-picked tokens at the window's and the format's edges.
TEST_F(Deflate64Test, TokensAtTheEdges) {
  const Bytes noise = Noise(kWindow64 + 1000, 7);
  const std::vector<Deflate64Token> fullWindow = Literals(Bytes(noise.begin(), noise.begin() + kWindow64));
  // Two windows and 100 bytes: the ring's lower half in hand again.
  std::vector<Deflate64Token> twoWindows = fullWindow;
  twoWindows.insert(twoWindows.end(), fullWindow.rbegin(), fullWindow.rend());
  twoWindows.insert(twoWindows.end(), fullWindow.begin(), fullWindow.begin() + 100);
  struct Case {
    const char* name;
    std::vector<Deflate64Token> tokens;
  };
  auto after = [](std::vector<Deflate64Token> head, std::vector<Deflate64Token> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<Case> cases = {
      {"65538 at distance 1, past the window", {Lit('x'), Match(65538, 1), Lit('y')}},
      {"65538 at distance 3, twice", {Lit('a'), Lit('b'), Lit('c'), Match(65538, 3), Match(65538, 3)}},
      {"distance 65536 at the start gives zeros", {Match(300, 65536), Lit('e'), Match(65538, 65536)}},
      {"distance 65536 a whole window back", after(fullWindow, {Match(65538, 65536), Match(258, 65536)})},
      {"the first bytes of symbols 30 and 31", after(fullWindow, {Match(40, 32769), Match(40, 49153), Match(40, 49152)})},
      {"a copy over the end of the first half",
       after(Literals(Bytes(noise.begin(), noise.begin() + kWindow64 - 7)), {Match(258, 300), Match(258, 60000)})},
      {"a copy whose source runs over the ring's end (two windows back and on)",
       after(twoWindows, {Match(258, 150), Match(3000, 65536), Match(65538, 65530)})},
      {"a copy from the ring's upper half", after(twoWindows, {Match(258, 65500), Match(258, 400)})},
      {"lengths 258 (284 with 31) and 259 (285)", after(fullWindow, {Match(258, 10), Match(259, 33000), Match(227, 1)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes expected = Expand(c.tokens);
    for (Deflate64Blocks blocks : {Deflate64Blocks::kDynamic, Deflate64Blocks::kFixed}) {
      Deflate64Options options;
      options.blocks = blocks;
      ExpectDecodes(EncodeDeflate64Tokens(c.tokens, options), expected);
    }
  }
}

// The same bits under both methods: symbol 285 is length 258 with no extra
// bits in deflate and base 3 with 16 extra bits in Deflate64; distance
// symbols 30 and 31 are refused by deflate.
TEST_F(Deflate64Test, WhereDeflateReadsTheSameBitsOtherwise) {
  const PrefixCode lit = FixedLiteralCode(), dist = FixedDistanceCode();
  {
    // 'a', then 285 with extra value 1 (length 4), distance symbol 0 (1), end.
    BitWriter w;
    PutBlockHeader(w, true, 1);
    PutSymbol(w, lit, 'a');
    PutSymbol(w, lit, 285);
    PutBits(w, 1, 16);
    PutSymbol(w, dist, 0);
    PutSymbol(w, lit, 256);
    PutBits(w, 0, 32);
    ExpectDecodes(w.bytes, Bytes(5, 'a'));
    // Deflate takes length 258 and reads the 16 bits as codes: 10000 is
    // distance symbol 16 (257 and 7 extra bits, all 0), and the zeros after
    // them the end-of-block code. 256 bytes before the first read as zeros.
    Bytes asDeflate = {'a'};
    asDeflate.insert(asDeflate.end(), 256, 0);
    asDeflate.push_back('a');
    asDeflate.push_back(0);
    for (bool fast : {true, false}) {
      const DecodeOutcome out = Decode(kMethodDeflate, w.bytes, fast);
      EXPECT_EQ(out.result, kExtractOk) << "fast " << fast;
      EXPECT_TRUE(out.output == asDeflate) << "fast " << fast;
    }
  }
  for (int symbol : {30, 31}) {
    SCOPED_TRACE(symbol);
    const Bytes prefix = Noise(50000, 9);
    std::vector<Deflate64Token> tokens = Literals(prefix);
    const uint32_t distance = symbol == 30 ? 40000 : 50000;
    tokens.push_back(Match(100, distance));
    Deflate64Options options;
    options.blocks = Deflate64Blocks::kFixed;
    const Bytes stream = EncodeDeflate64Tokens(tokens, options);
    ExpectDecodes(stream, Expand(tokens));
    for (bool fast : {true, false}) EXPECT_EQ(Decode(kMethodDeflate, stream, fast).result, kExtractBadData);
  }
}

// Symbols 286 and 287 stay invalid: every whole window (65536 bytes) before
// the refused code is written, no more, by both loops.
TEST_F(Deflate64Test, InvalidLiteralSymbolsAfterWholeWindows) {
  const Bytes data = Noise(150000, 11);
  for (int symbol : {286, 287}) {
    BitWriter w;
    PutBlockHeader(w, true, 1);
    const PrefixCode lit = FixedLiteralCode();
    for (uint8_t b : data) PutSymbol(w, lit, b);
    PutSymbol(w, lit, symbol);
    for (int n = 0; n < 1000; n++) PutSymbol(w, lit, 'z');
    PutSymbol(w, lit, 256);
    for (bool fast : {true, false}) {
      const DecodeOutcome out = Decode(kMethodDeflate64, w.bytes, fast);
      EXPECT_EQ(out.result, kExtractBadData) << symbol << " fast " << fast;
      ASSERT_EQ(out.output.size(), 2 * kWindow64) << symbol << " fast " << fast;
      EXPECT_TRUE(std::equal(out.output.begin(), out.output.end(), data.begin()));
    }
  }
}

// The history ring is kept from entry to entry and not cleared: a source
// before the entry's first byte reads as zeros in both loops, whatever an
// earlier entry of either method left there.
TEST_F(Deflate64Test, BytesBeforeTheEntryAreZerosWhateverCameBefore) {
  BitWriter earlier;
  for (int i = 0; i < 4; i++) PutStoredBlock(earlier, i == 3, Bytes(65535, 0xAA));
  const std::vector<Deflate64Token> tokens = {Lit('q'), Match(258, 65536), Match(65538, 40000), Lit('r'),
                                              Match(100, 65000)};
  const Bytes stream = EncodeDeflate64Tokens(tokens);
  for (uint16_t before : {kMethodDeflate, kMethodDeflate64}) {
    for (bool fast : {true, false}) {
      SCOPED_TRACE(std::to_string(before) + (fast ? " fast" : " careful"));
      ASSERT_EQ(Decode(before, earlier.bytes, fast).result, kExtractOk);
      const DecodeOutcome out = Decode(kMethodDeflate64, stream, fast);
      ASSERT_EQ(out.result, kExtractOk);
      EXPECT_TRUE(out.output == Expand(tokens));
    }
  }
}

// Streams cut short at many places and outputs refused at a flush end alike
// in both loops, never Ok.
TEST_F(Deflate64Test, LoopsAgreeWhereAStreamEndsEarly) {
  Bytes input = PseudoText(120000, 13);
  const Bytes noise = Noise(30000, 14);
  input.insert(input.end(), noise.begin(), noise.end());
  input.insert(input.end(), 90000, 'w');
  input.insert(input.end(), input.begin() + 1000, input.begin() + 61000);
  for (Deflate64Blocks blocks : kEveryBlockKind) {
    Deflate64Options options;
    options.blocks = blocks;
    options.tokensPerBlock = 3000;
    const Bytes stream = Deflate64Bytes(input, options);
    ExpectDecodes(stream, input);
    for (uint32_t part = 1; part < 12; part++) {
      DecodeOptions cut;
      cut.compressedSize = stream.size() * part / 12;
      DecodeOptions full;
      full.outputCapacity = input.size() * part / 12;
      for (const DecodeOptions& o : {cut, full}) {
        const DecodeOutcome a = Decode(kMethodDeflate64, stream, true, o);
        const DecodeOutcome b = Decode(kMethodDeflate64, stream, false, o);
        EXPECT_NE(a.result, kExtractOk) << "part " << part;
        EXPECT_EQ(a.result, b.result) << "part " << part;
        EXPECT_TRUE(a.output == b.output) << "part " << part;
        EXPECT_EQ(a.crc, b.crc) << "part " << part;
      }
    }
  }
}

}  // namespace
