// explode_test.cc -- the method-6 decoder over real imploded archives, over
// the test encoder's output in all four variants, and over damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/explode.h"
#include "engine/streams.h"
#include "platform/platform.h"
#include "support/decode_harness.h"
#include "support/implode_encoder.h"
#include "support/zip_members.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kMethodImploded = 6;
constexpr ImplodeVariant kVariants[] = {
    {false, false}, {false, true}, {true, false}, {true, true}};

std::string VariantName(const testing::TestParamInfo<ImplodeVariant>& info) {
  return std::string(info.param.dictionary8K ? "Dict8K" : "Dict4K") +
         (info.param.literalTree ? "ThreeTrees" : "TwoTrees");
}

// In an archive something always follows an entry's data (at least the
// central directory), and the decoder may look a few bytes ahead at the end.
const Bytes kTrailer = {'P', 'K', 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

Bytes WithTrailer(const Bytes& packed) {
  Bytes out = packed;
  out.insert(out.end(), kTrailer.begin(), kTrailer.end());
  return out;
}

// Decodes an entry whose data is followed by more of the archive.
DecodeOutcome DecodeImploded(const Bytes& packed, ImplodeVariant v, uint64_t uncompressedSize,
                             uint64_t compressedSize = 0xFFFFFFFF) {
  DecodeOptions opts;
  opts.flags = ImplodeFlags(v);
  opts.uncompressedSize = uncompressedSize;
  opts.compressedSize =
      compressedSize == 0xFFFFFFFF ? packed.size() : compressedSize;
  // Room for the expected bytes and some more (a long last match, garbage
  // after the data when the size is unknown); any more is a write error.
  opts.outputCapacity = (uncompressedSize == kUnknownSize ? 0 : uncompressedSize) + (1u << 20);
  return DecodeBytes(kMethodImploded, WithTrailer(packed), opts);
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Matches at distance 1 that add exactly `count` bytes (count 0 or at least the minimum).
void AppendRepeats(std::vector<ImplodeToken>& tokens, ImplodeVariant v, int count) {
  const int minMatch = ImplodeMinMatch(v), maxMatch = ImplodeMaxMatch(v);
  while (count > 0) {
    int n = count > maxMatch ? maxMatch : count;
    if (count - n > 0 && count - n < minMatch) n -= minMatch;  // leave room for a last match
    tokens.push_back({static_cast<uint16_t>(n), 1});
    count -= n;
  }
}

// ---- Real archives from other implode encoders ----

class ExplodeFixture : public testing::TestWithParam<const char*> {};

TEST_P(ExplodeFixture, EveryImplodedEntryMatchesUnzip) {
  const std::string path = FixturePath(GetParam());
  const Bytes zip = ReadWholeFile(path);
  ASSERT_FALSE(zip.empty()) << path;
  int imploded = 0;
  for (const ZipMember& m : ReadZipMembers(zip)) {
    if (m.method != kMethodImploded) continue;
    imploded++;
    DecodeOptions opts;
    opts.flags = m.flags;
    opts.uncompressedSize = m.uncompressedSize;
    opts.compressedSize = m.compressedSize;
    DecodeOutcome out = DecodeBytes(kMethodImploded, m.data, opts);
    EXPECT_EQ(out.result, 0) << m.name;
    EXPECT_EQ(out.crc, m.crc) << m.name;
    EXPECT_TRUE(out.output == UnzipPipe(path, m.name)) << m.name;
    EXPECT_EQ(TestEngine().ExplodeDistanceWidth, m.compressedSize > 200000 ? 8 : 7) << m.name;
  }
  EXPECT_GT(imploded, 0);
}

INSTANTIATE_TEST_SUITE_P(Archives, ExplodeFixture,
                         testing::Values("real-imploded-4k2.zip", "hw-imploded-8k3.zip",
                                         "small-imploded-4k2.zip"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string s = info.param;
                           s = s.substr(0, s.find('.'));
                           for (char& c : s) if (c == '-') c = '_';
                           return s;
                         });

TEST(ExplodeFixtureVariants, FixturesCoverTheirNamedVariants) {
  // The fixtures are the only outside evidence for these two variants, so
  // make sure they really are what their names say.
  for (const ZipMember& m : ReadZipMembers(ReadWholeFile(FixturePath("real-imploded-4k2.zip"))))
    if (m.method == kMethodImploded) {
      EXPECT_EQ(m.flags & 6, 0) << m.name;
    }
  for (const ZipMember& m : ReadZipMembers(ReadWholeFile(FixturePath("hw-imploded-8k3.zip"))))
    if (m.method == kMethodImploded) {
      EXPECT_EQ(m.flags & 6, 6) << m.name;
    }
  bool wide = false;
  for (const ZipMember& m : ReadZipMembers(ReadWholeFile(FixturePath("real-imploded-4k2.zip"))))
    wide = wide || (m.method == kMethodImploded && m.compressedSize > 200000);
  EXPECT_TRUE(wide) << "no entry above 200000 compressed bytes";
}

// ---- Round trips through the test encoder ----

class ExplodeRoundTrip : public testing::TestWithParam<ImplodeVariant> {};

TEST_P(ExplodeRoundTrip, ParsedInputsComeBackExactly) {
  const ImplodeVariant v = GetParam();
  const size_t maxDistance = static_cast<size_t>(ImplodeMaxDistance(v));
  const Bytes block = RandomBytes(maxDistance, 7);
  struct Case {
    const char* name;
    Bytes input;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"text across several windows", PseudoText(150000, 1)},
      {"random bytes", RandomBytes(70000, 2)},
      {"long runs", Concat(Concat(Bytes(200000, 0), Bytes(5000, 0xFF)), Bytes(3, 'q'))},
      {"block repeated at the farthest distance", Concat(block, block)},
      {"mixed", Concat(Concat(PseudoText(40000, 3), RandomBytes(20000, 4)), Bytes(40000, 'z'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ImplodeToken> tokens = FindImplodeMatches(c.input.data(), c.input.size(), v);
    Bytes packed = EncodeImplodeTokens(tokens, v);
    DecodeOutcome out = DecodeImploded(packed, v, static_cast<uint32_t>(c.input.size()));
    EXPECT_EQ(out.result, 0);
    EXPECT_TRUE(out.output == c.input) << out.output.size() << " bytes out of " << c.input.size();
    EXPECT_EQ(out.crc, ReferenceCrc32(c.input));
  }
  // The farthest-distance case must really have used the farthest distance.
  std::vector<ImplodeToken> tokens = FindImplodeMatches(cases[5].input.data(), cases[5].input.size(), v);
  bool farthest = false;
  for (const ImplodeToken& t : tokens) farthest = farthest || (t.length > 0 && t.value == maxDistance);
  EXPECT_TRUE(farthest);
}

TEST_P(ExplodeRoundTrip, LengthSymbol63WithItsExtraByte) {
  // Lengths around symbol 63: 63 + 255 above the minimum is the longest
  // (320 without a literal tree, 321 with one).
  const ImplodeVariant v = GetParam();
  const int minMatch = ImplodeMinMatch(v);
  const int longest = ImplodeMaxMatch(v);
  EXPECT_EQ(longest, v.literalTree ? 321 : 320);
  const int lengths[] = {longest, longest - 1, minMatch + 63, minMatch + 62, minMatch, longest};
  std::vector<ImplodeToken> tokens = {{0, 'a'}};
  size_t total = 1;
  for (int n : lengths) {
    tokens.push_back({static_cast<uint16_t>(n), 1});
    total += n;
  }
  DecodeOutcome out = DecodeImploded(EncodeImplodeTokens(tokens, v), v, static_cast<uint32_t>(total));
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output == Bytes(total, 'a')) << out.output.size();

  // The parser reaches the longest length on a long run.
  Bytes run(3 * longest + 1, 'z');
  bool sawLongest = false;
  for (const ImplodeToken& t : FindImplodeMatches(run.data(), run.size(), v))
    sawLongest = sawLongest || t.length == longest;
  EXPECT_TRUE(sawLongest);
}

TEST_P(ExplodeRoundTrip, HandWrittenDescriptionsWithSingleItems) {
  // A literal tree sent as 256 one-symbol items (first byte 0xFF) and a
  // length tree starting with item 0x00 (one code of length 1):
  // lengths 1, 6, and 62 of 7 make a complete code.
  const ImplodeVariant v = GetParam();
  ImplodeCodeSet codes;
  codes.literal.assign(256, 8);
  codes.length.assign(64, 7);
  codes.length[0] = 1;
  codes.length[1] = 6;
  codes.distance.assign(64, 6);
  Bytes stream;
  if (v.literalTree) {
    stream.push_back(0xFF);
    stream.insert(stream.end(), 256, 0x07);
  }
  for (uint8_t b : {0x05, 0x00, 0x05, 0xF6, 0xF6, 0xF6, 0xD6}) stream.push_back(b);
  for (uint8_t b : {0x03, 0xF5, 0xF5, 0xF5, 0xF5}) stream.push_back(b);
  const int minMatch = ImplodeMinMatch(v);
  std::vector<ImplodeToken> tokens = {{0, 'x'}, {0, 'y'}, {static_cast<uint16_t>(minMatch), 2},
                                      {static_cast<uint16_t>(minMatch + 1), 1}, {0, 'z'}};
  Bytes bits = ImplodeBitStream(tokens, v, codes);
  stream.insert(stream.end(), bits.begin(), bits.end());
  Bytes expected = {'x', 'y'};
  for (int k = 0; k < minMatch; k++) expected.push_back(expected[expected.size() - 2]);
  for (int k = 0; k < minMatch + 1; k++) expected.push_back(expected.back());
  expected.push_back('z');
  DecodeOutcome out = DecodeImploded(stream, v, static_cast<uint32_t>(expected.size()));
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output == expected);
}

TEST_P(ExplodeRoundTrip, FirstMatchReachesBeforeTheOutputAndReadsZeros) {
  // A first match of length 8 at distance 5: five bytes from before the
  // start, then three copied from those.
  const ImplodeVariant v = GetParam();
  std::vector<ImplodeToken> tokens = {{8, 5}, {0, 'A'}, {4, 1}};
  DecodeOutcome out = DecodeImploded(EncodeImplodeTokens(tokens, v), v, 13);
  EXPECT_EQ(out.result, 0);
  Bytes expected(8, 0);
  expected.insert(expected.end(), 5, 'A');
  EXPECT_TRUE(out.output == expected);
}

// Explodes `input` after `prepare` has touched the fresh entry state
// (ExtractEntry's own setup, then the test's change).
DecodeOutcome ExplodePrepared(const Bytes& input, ImplodeVariant v, uint32_t size, std::function<void()> prepare) {
  DecodeOptions options;
  options.uncompressedSize = size;
  options.flags = ImplodeFlags(v);
  options.prepare = std::move(prepare);
  return DecodeBytes(6, input, options);
}

TEST_P(ExplodeRoundTrip, BytesBeforeTheOutputAreZerosWhateverTheWindowHolds) {
  // The zero fill does not lean on the window having been cleared.
  const ImplodeVariant v = GetParam();
  std::vector<ImplodeToken> tokens = {{8, 5}, {0, 'A'}, {4, 3}};
  DecodeOutcome out = ExplodePrepared(WithTrailer(EncodeImplodeTokens(tokens, v)), v, 13,
                                    [] { std::memset(TestEngine().Window, 0xAA, kWindowSize); });
  EXPECT_EQ(out.result, 0);
  Bytes expected(8, 0);
  expected.insert(expected.end(), {'A', 0, 0, 'A', 0});
  EXPECT_TRUE(out.output == expected);
}

TEST_P(ExplodeRoundTrip, AbortSeenBeforeTheFirstItemWritesNothing) {
  const ImplodeVariant v = GetParam();
  Bytes text = PseudoText(3000, 13);
  DecodeOutcome out = ExplodePrepared(WithTrailer(ImplodeBytes(text, v)), v,
                                    static_cast<uint32_t>(text.size()),
                                    [] { TestEngine().AbortRequested = true; });
  EXPECT_EQ(out.result, 5);
  EXPECT_TRUE(out.output.empty());
}

TEST_P(ExplodeRoundTrip, AfterTheFirstFullWindowDistancesReachTheOldBytes) {
  // Once 32768 bytes were written out, a match at distance 5 copies the
  // window's old end, whether it starts at position 0 or just before the end.
  const ImplodeVariant v = GetParam();
  struct Case {
    const char* name;
    int before;  // bytes of 'x' before the match
  } cases[] = {{"match at the start of the second window", 32768},
               {"match across the end of the first window", 32765},
               {"match well into the second window", 40000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ImplodeToken> tokens = {{0, 'x'}};
    AppendRepeats(tokens, v, c.before - 1);
    tokens.push_back({8, 5});
    tokens.push_back({0, 'y'});
    Bytes expected(c.before + 8, 'x');
    expected.push_back('y');
    DecodeOutcome out = DecodeImploded(EncodeImplodeTokens(tokens, v), v,
                                       static_cast<uint32_t>(expected.size()));
    EXPECT_EQ(out.result, 0);
    EXPECT_TRUE(out.output == expected);
  }
}

TEST_P(ExplodeRoundTrip, MatchLongerThanWhatRemainsIsCopiedWhole) {
  const ImplodeVariant v = GetParam();
  std::vector<ImplodeToken> tokens = {{0, 'a'}, {10, 1}};
  DecodeOutcome out = DecodeImploded(EncodeImplodeTokens(tokens, v), v, 4);
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output == Bytes(11, 'a')) << out.output.size();
  EXPECT_EQ(out.crc, ReferenceCrc32(Bytes(11, 'a')));
}

TEST_P(ExplodeRoundTrip, ZeroSizeReadsTheTreesAndWritesNothing) {
  const ImplodeVariant v = GetParam();
  Bytes good = ImplodeBytes(PseudoText(1000, 5), v);
  DecodeOutcome out = DecodeImploded(good, v, 0);
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output.empty());
  // The trees are read even so: a bad one is still found.
  Bytes bad = {0x03, 0xF6, 0xF6, 0xF6, 0xF6, 0x03, 0xF6, 0xF6, 0xF6, 0xF6};
  if (v.literalTree) bad.insert(bad.begin(), {0x0F, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8,
                                              0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8});
  EXPECT_EQ(DecodeImploded(bad, v, 0).result, 4);
}

TEST_P(ExplodeRoundTrip, UnknownSizeRunsUntilTheInputIsExhausted) {
  // With the data-descriptor size the count never ends the loop: the real
  // bytes come first, then the decoder needs bits past its range (bad data),
  // or, with no range, past the end of the archive (a read error).
  const ImplodeVariant v = GetParam();
  Bytes text = PseudoText(5000, 6);
  const Bytes packed = ImplodeBytes(text, v);
  for (const auto& [bound, result] : {std::pair<uint64_t, int>{packed.size(), 4}, {kUnknownSize, 3}}) {
    SCOPED_TRACE(bound);
    DecodeOutcome out = DecodeImploded(packed, v, kUnknownSize, bound);
    EXPECT_EQ(out.result, result);
    ASSERT_GE(out.output.size(), text.size());
    EXPECT_TRUE(Bytes(out.output.begin(), out.output.begin() + text.size()) == text);
  }
}

TEST_P(ExplodeRoundTrip, TruncatedEntryRunsOutOfInput) {
  const ImplodeVariant v = GetParam();
  Bytes text = PseudoText(100000, 8);
  Bytes packed = ImplodeBytes(text, v);
  // The archive file ends halfway through the data its header announces.
  Bytes cut(packed.begin(), packed.begin() + packed.size() / 2);
  DecodeOptions opts;
  opts.flags = ImplodeFlags(v);
  opts.uncompressedSize = static_cast<uint32_t>(text.size());
  opts.compressedSize = static_cast<uint32_t>(packed.size());
  DecodeOutcome out = DecodeBytes(kMethodImploded, cut, opts);
  EXPECT_EQ(out.result, 3);
  EXPECT_LT(out.output.size(), text.size());
}

TEST_P(ExplodeRoundTrip, FailedWritesGiveWriteError) {
  const ImplodeVariant v = GetParam();
  struct Case {
    const char* name;
    size_t size, capacity;
  } cases[] = {{"a full window cannot be written", 40000, 1000},
               {"the final flush cannot be written", 50, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes text = PseudoText(c.size, 9);
    DecodeOptions opts;
    opts.flags = ImplodeFlags(v);
    opts.uncompressedSize = static_cast<uint32_t>(text.size());
    opts.outputCapacity = c.capacity;
    EXPECT_EQ(DecodeBytes(kMethodImploded, WithTrailer(ImplodeBytes(text, v)), opts).result, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, ExplodeRoundTrip, testing::ValuesIn(kVariants), VariantName);

TEST(ExplodeDistanceWidth, WiderTableOnlyAbove200000CompressedBytes) {
  // The width is a lookup choice only: the output is the same either way.
  const ImplodeVariant v = {true, true};
  Bytes input = Concat(PseudoText(60000, 10), RandomBytes(30000, 11));
  Bytes packed = ImplodeBytes(input, v);
  struct Case {
    uint64_t compressedSize;
    int width;
  } cases[] = {{200000, 7}, {200001, 8}, {0x7FFFFFFF, 8},
               // The whole size is compared: neither 2^31 nor 2^32 wraps it.
               {0x80000000, 8}, {0x100000010, 8}, {kUnknownSize, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compressedSize);
    TestEngine().ExplodeDistanceWidth = 0;
    DecodeOutcome out = DecodeImploded(packed, v, static_cast<uint32_t>(input.size()), c.compressedSize);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(TestEngine().ExplodeDistanceWidth, c.width);
    EXPECT_TRUE(out.output == input);
  }
}

// ---- Damaged tree descriptions ----

// Descriptions used below: 64 lengths of 6, and 256 lengths of 8 (complete codes).
const Bytes kSixes = {0x03, 0xF5, 0xF5, 0xF5, 0xF5};
const Bytes kEights = {0x0F, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7,
                       0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7};

TEST(ExplodeDamaged, BadTreesGiveBadData) {
  const ImplodeVariant two = {false, false}, three = {true, true};
  struct Case {
    const char* name;
    ImplodeVariant variant;
    Bytes trees;
  } cases[] = {
      {"length tree with 65 lengths", two, {0x04, 0xF5, 0xF5, 0xF5, 0xF5, 0x05}},
      {"length tree with 63 lengths", two, {0x03, 0xF5, 0xF5, 0xF5, 0xE5}},
      {"distance tree with 65 lengths", two, Concat(kSixes, {0x04, 0xF5, 0xF5, 0xF5, 0xF5, 0x05})},
      {"distance tree with 1 length", two, Concat(kSixes, {0x00, 0x00})},
      {"literal tree with 257 lengths", three, Concat(kEights, {0x00})},
      {"literal tree with 255 lengths", three,
       {0x0F, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7,
        0xF7, 0xF7, 0xE7}},
      {"incomplete length set (64 of 7)", two, {0x03, 0xF6, 0xF6, 0xF6, 0xF6}},
      {"over-subscribed length set (64 of 5)", two, {0x03, 0xF4, 0xF4, 0xF4, 0xF4}},
      {"incomplete distance set after a good length tree", two, Concat(kSixes, {0x03, 0xF6, 0xF6, 0xF6, 0xF6})},
      {"over-subscribed distance set", three, Concat(Concat(kEights, kSixes), {0x03, 0xF4, 0xF4, 0xF4, 0xF4})},
      {"incomplete literal set (256 of 9)", three,
       {0x0F, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8,
        0xF8, 0xF8, 0xF8}},
      {"over-subscribed literal set (256 of 7)", three,
       {0x0F, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6, 0xF6,
        0xF6, 0xF6, 0xF6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Enough well-formed bytes follow that no tree can run out of input.
    Bytes stream = Concat(c.trees, Concat(Concat(kSixes, kSixes), Bytes(64, 0x55)));
    DecodeOutcome out = DecodeImploded(stream, c.variant, 100);
    EXPECT_EQ(out.result, 4);
    EXPECT_TRUE(out.output.empty());
  }
}

TEST(ExplodeDamaged, OvershootStopsReadingTheDescription) {
  // Byte 0xFF announces 256 items, but the fifth item's 16 repeats pass 64:
  // the description is abandoned there, after 6 bytes.
  Bytes stream = {0xFF, 0xF5, 0xF5, 0xF5, 0xF5, 0xF5};
  stream.insert(stream.end(), 300, 0x00);
  DecodeOutcome out = DecodeImploded(stream, {false, false}, 100);
  EXPECT_EQ(out.result, 4);
  EXPECT_EQ(TestEngine().InputPos, 6);
}

// ---- The encoder's own codes ----

TEST(ImplodeEncoder, CodeLengthsAreCompleteAndLimitedTo16) {
  struct Case {
    const char* name;
    std::vector<uint64_t> freq;
    int longest;  // expected longest length, 0 = any
  } cases[] = {{"all zero", std::vector<uint64_t>(256, 0), 8},
               {"one symbol dominates", {}, 0},
               {"fibonacci weights (would be deeper than 16)", {}, 16}};
  cases[1].freq.assign(64, 0);
  cases[1].freq[5] = 1000000;
  cases[2].freq.assign(256, 0);
  uint64_t a = 1, b = 1;
  for (int i = 0; i < 40; i++) {
    cases[2].freq[i] = a;
    uint64_t next = a + b;
    a = b;
    b = next;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> lengths = ImplodeCodeLengths(c.freq);
    ASSERT_EQ(lengths.size(), c.freq.size());
    uint64_t kraft = 0;  // in units of 2^-16
    int longest = 0;
    for (uint8_t l : lengths) {
      ASSERT_GE(l, 1);
      ASSERT_LE(l, 16);
      kraft += uint64_t{1} << (16 - l);
      longest = l > longest ? l : longest;
    }
    EXPECT_EQ(kraft, uint64_t{1} << 16);
    if (c.longest != 0) {
      EXPECT_EQ(longest, c.longest);
    }
  }
}

TEST(ImplodeEncoder, SixteenBitLiteralCodesRoundTrip) {
  // Literals only, with fibonacci frequencies, so the literal tree uses its
  // longest codes.
  const ImplodeVariant v = {false, true};
  std::vector<ImplodeToken> tokens;
  uint64_t a = 1, b = 1;
  for (int s = 0; s < 25; s++) {
    for (uint64_t k = 0; k < a; k++) tokens.push_back({0, static_cast<uint16_t>(s)});
    uint64_t next = a + b;
    a = b;
    b = next;
  }
  std::shuffle(tokens.begin(), tokens.end(), std::mt19937(12));
  ImplodeCodeSet codes = ImplodeCodesFor(tokens, v);
  int longest = 0;
  for (uint8_t l : codes.literal) longest = l > longest ? l : longest;
  EXPECT_EQ(longest, 16);
  Bytes expected;
  for (const ImplodeToken& t : tokens) expected.push_back(static_cast<uint8_t>(t.value));
  DecodeOutcome out = DecodeImploded(EncodeImplodeTokens(tokens, v), v,
                                     static_cast<uint32_t>(expected.size()));
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output == expected);
}

}  // namespace
