// unreduce_test.cc -- the reduce decoder (methods 2 to 5) over real reduced
// archives, over the test encoder's output for all four factors, and over
// hand-built streams for every step and every way to fail.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/extract.h"
#include "engine/streams.h"
#include "engine/unreduce.h"
#include "platform/platform.h"
#include "support/bitwriter.h"
#include "support/decode_harness.h"
#include "support/reduce_encoder.h"
#include "support/zip_members.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kDle = 144;

uint16_t MethodOf(int factor) { return static_cast<uint16_t>(factor + 1); }

// In an archive something always follows an entry's data (at least the
// central directory).
Bytes WithTrailer(const Bytes& packed) {
  Bytes out = packed;
  const Bytes trailer = {'P', 'K', 1, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

DecodeOutcome DecodeReduced(const Bytes& packed, int factor, uint64_t size) {
  DecodeOptions opts;
  opts.compressedSize = packed.size();
  opts.uncompressedSize = size;
  opts.outputCapacity = (size == kUnknownSize ? 0 : size) + (1u << 16);
  return DecodeBytes(MethodOf(factor), WithTrailer(packed), opts);
}

// A hand-built stream: the follower sets `sets` (every other set empty),
// then `bytes` of the first stage, each from its set where the byte before
// it has one (flag 0 and its index), else raw (flag 1 first where that set
// is not empty).
Bytes HandStream(const std::map<int, Bytes>& sets, const Bytes& bytes) {
  BitWriter w;
  for (int j = 255; j >= 0; j--) {
    auto it = sets.find(j);
    const Bytes none;
    const Bytes& set = it == sets.end() ? none : it->second;
    PutBits(w, static_cast<uint32_t>(set.size()), 6);
    for (uint8_t c : set) PutBits(w, c, 8);
  }
  int last = 0;
  for (uint8_t c : bytes) {
    auto it = sets.find(last);
    if (it == sets.end() || it->second.empty()) {
      PutBits(w, c, 8);
    } else {
      int width = 1;
      while ((1 << width) < static_cast<int>(it->second.size())) width++;
      size_t i = 0;
      while (i < it->second.size() && it->second[i] != c) i++;
      if (i < it->second.size()) {
        PutBits(w, 0, 1);
        PutBits(w, static_cast<uint32_t>(i), width);
      } else {
        PutBits(w, 1, 1);
        PutBits(w, c, 8);
      }
    }
    last = c;
  }
  return w.bytes;
}

// The first-stage bytes of a copy: DLE V [extra] C for factor f.
Bytes CopyBytes(int factor, uint32_t length, uint32_t distance) {
  const uint32_t mask = 0xFFu >> factor;
  const uint32_t len = length - 3, high = (distance - 1) >> 8;
  Bytes out = {kDle, static_cast<uint8_t>((high << (8 - factor)) | (len < mask ? len : mask))};
  if (len >= mask) out.push_back(static_cast<uint8_t>(len - mask));
  out.push_back(static_cast<uint8_t>((distance - 1) & 0xFF));
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// ---- Real reduced archives ----

TEST(UnreduceFixtures, EveryFactorOfTheHwzipEncoderGivesTheSameText) {
  // The four archives hold the same 20000 bytes (CRC-32 6a2c2a41), one per factor.
  Bytes first;
  for (int factor = 1; factor <= 4; factor++) {
    SCOPED_TRACE(factor);
    const auto members = ReadZipMembers(ReadWholeFile(FixturePath("hw-reduce" + std::to_string(factor) + ".zip")));
    ASSERT_EQ(members.size(), 1u);
    const ZipMember& m = members[0];
    EXPECT_EQ(m.method, MethodOf(factor));
    EXPECT_EQ(m.crc, 0x6a2c2a41u);
    DecodeOutcome out = DecodeReduced(Bytes(m.data.begin(), m.data.begin() + m.compressedSize), factor,
                                      m.uncompressedSize);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.output.size(), 20000u);
    EXPECT_EQ(out.crc, m.crc);
    if (factor == 1) first = out.output;
    EXPECT_TRUE(out.output == first);
  }
}

TEST(UnreduceFixtures, TheDosWritersEntryIsTheBytesOtherMethodsHold) {
  // small-reduced.zip holds the same 2048 bytes as small-shrunk.zip, which
  // unzip extracts: its bytes are the expectation.
  const auto members = ReadZipMembers(ReadWholeFile(FixturePath("small-reduced.zip")));
  ASSERT_EQ(members.size(), 1u);
  const ZipMember& m = members[0];
  EXPECT_EQ(m.method, 5);
  const auto shrunk = ReadZipMembers(ReadWholeFile(FixturePath("small-shrunk.zip")));
  ASSERT_EQ(shrunk.size(), 1u);
  const Bytes expected = UnzipPipe(FixturePath("small-shrunk.zip"), shrunk[0].name);
  ASSERT_EQ(expected.size(), 2048u);
  DecodeOutcome out = DecodeReduced(Bytes(m.data.begin(), m.data.begin() + m.compressedSize), 4,
                                    m.uncompressedSize);
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output == expected);
  EXPECT_EQ(out.crc, 0x8314ddd9u);
}

// ---- Round trips through the test encoder ----

class UnreduceRoundTrip : public testing::TestWithParam<int> {};

std::string FactorName(const testing::TestParamInfo<int>& info) {
  return "Factor" + std::to_string(info.param);
}

// Inputs of several shapes: text with copies of every length, noise, long
// runs (copies at distance 1), the escape byte everywhere, zeros first.
std::vector<std::pair<std::string, Bytes>> Inputs() {
  Bytes escapes;
  for (int i = 0; i < 3000; i++) escapes.push_back(i % 3 == 0 ? kDle : static_cast<uint8_t>(i * 7));
  Bytes zerosFirst(700, 0);
  Bytes text = PseudoText(5000, 3);
  zerosFirst.insert(zerosFirst.end(), text.begin(), text.end());
  Bytes runs;
  for (int i = 0; i < 20; i++) runs.insert(runs.end(), static_cast<size_t>(50 + 97 * i), static_cast<uint8_t>('a' + i));
  return {{"empty", {}},
          {"one byte", {'x'}},
          {"the escape byte alone", {kDle}},
          {"text", PseudoText(60000, 1)},
          {"noise", RandomBytes(40000, 2)},
          {"runs", runs},
          {"escapes", escapes},
          {"zeros first", zerosFirst},
          {"several windows", PseudoText(200000, 4)}};
}

TEST_P(UnreduceRoundTrip, EncodedInputsComeBackExactly) {
  const int factor = GetParam();
  struct Variant {
    const char* name;
    ReduceOptions options;
  };
  std::vector<Variant> variants = {{"copies and sets", {}}, {"no sets", {}}, {"literals only", {}},
                                   {"copies reach before the start", {}}};
  variants[1].options.followerSets = false;
  variants[2].options.copies = false;
  variants[3].options.reachBeforeStart = true;
  for (Variant& v : variants) {
    v.options.factor = factor;
    for (const auto& [name, data] : Inputs()) {
      SCOPED_TRACE(std::string(v.name) + ", " + name);
      DecodeOutcome out = DecodeReduced(ReduceBytes(data, v.options), factor, data.size());
      EXPECT_EQ(out.result, 0);
      EXPECT_TRUE(out.output == data) << out.output.size() << " of " << data.size();
      EXPECT_EQ(out.crc, ReferenceCrc32(data));
    }
  }
}

TEST_P(UnreduceRoundTrip, TheDeclaredSizeEndsTheOutputAlsoInsideACopy) {
  // Every declared size up to the whole: the output is that many bytes of
  // the input, wherever the cut falls (most fall inside copies).
  const int factor = GetParam();
  ReduceOptions options;
  options.factor = factor;
  Bytes data = Text("abcabcabcabc");
  data.insert(data.end(), 700, 'z');
  Bytes tail = PseudoText(300, 7);
  data.insert(data.end(), tail.begin(), tail.end());
  const Bytes packed = ReduceBytes(data, options);
  for (size_t n = 0; n <= data.size(); n++) {
    SCOPED_TRACE(n);
    DecodeOutcome out = DecodeReduced(packed, factor, n);
    ASSERT_EQ(out.result, 0);
    ASSERT_TRUE(out.output == Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)));
  }
}

TEST_P(UnreduceRoundTrip, EscapesAndTheLongestCopy) {
  // DLE 0 is a literal 144; a length of mask + 3 or more takes the extra
  // byte, up to mask + 258.
  const int factor = GetParam();
  const uint32_t mask = 0xFFu >> factor;
  const Bytes stage = Cat({Text("ab"), {kDle, 0}, CopyBytes(factor, mask + 2, 1),
                           CopyBytes(factor, mask + 3, 2), CopyBytes(factor, mask + 258, 3), Text("c")});
  Bytes expected = {'a', 'b', kDle};
  expected.insert(expected.end(), mask + 2, kDle);
  for (uint32_t i = 0; i < mask + 3; i++) expected.push_back(expected[expected.size() - 2]);
  for (uint32_t i = 0; i < mask + 258; i++) expected.push_back(expected[expected.size() - 3]);
  expected.push_back('c');
  DecodeOutcome out = DecodeReduced(HandStream({{'a', Text("b")}, {kDle, {0, 'c'}}}, stage), factor,
                                    expected.size());
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output == expected);
}

TEST_P(UnreduceRoundTrip, TheFarthestDistanceOfEachFactor) {
  // V's high bits give the distance's high byte: 2^f * 256 back at most.
  const int factor = GetParam();
  const uint32_t farthest = 256u << factor;
  const Bytes lead = RandomBytes(farthest, 11);
  Bytes escaped;  // the noise's escape bytes as DLE 0
  for (uint8_t c : lead) {
    escaped.push_back(c);
    if (c == kDle) escaped.push_back(0);
  }
  const Bytes stageEscaped = Cat({escaped, CopyBytes(factor, 5, farthest), CopyBytes(factor, 4, farthest - 1)});
  Bytes expected = lead;
  for (int i = 0; i < 5; i++) expected.push_back(expected[expected.size() - farthest]);
  for (int i = 0; i < 4; i++) expected.push_back(expected[expected.size() - (farthest - 1)]);
  DecodeOutcome out = DecodeReduced(HandStream({}, stageEscaped), factor, expected.size());
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output == expected);
}

INSTANTIATE_TEST_SUITE_P(Factors, UnreduceRoundTrip, testing::Values(1, 2, 3, 4), FactorName);

// ---- Hand-built streams ----

// Unreduces `input` (factor 4) with `prepare` called after the streams are set.
DecodeOutcome UnreducePrepared(const Bytes& input, uint64_t size, std::function<void()> prepare) {
  DecodeOptions options;
  options.uncompressedSize = size;
  options.prepare = std::move(prepare);
  return DecodeBytes(5, input, options);
}

TEST(UnreduceSteps, BytesBeforeTheFirstReadAsZerosWhateverTheWindowHolds) {
  // "AB", then 5 bytes from 10 back (all before the start), then 4 from 8
  // back: one more zero from before the start, then what was written.
  const Bytes stage = Cat({Text("AB"), CopyBytes(4, 5, 10), CopyBytes(4, 4, 8)});
  const Bytes expected = {'A', 'B', 0, 0, 0, 0, 0, 0, 'A', 'B', 0};
  DecodeOutcome out = UnreducePrepared(WithTrailer(HandStream({}, stage)), expected.size(),
                                     [] { std::memset(TestEngine().Window, 0xAA, kWindowSize); });
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output == expected);
}

TEST(UnreduceSteps, AfterAWholeWindowTheOldBytesAreReached) {
  // 32768 bytes fill the Window once; a copy from 4096 back then wraps its end.
  Bytes lead = PseudoText(kWindowSize - 2, 12);
  Bytes escaped;
  for (uint8_t c : lead) {
    escaped.push_back(c);
    if (c == kDle) escaped.push_back(0);
  }
  Bytes expected = lead;
  for (int i = 0; i < 10; i++) expected.push_back(expected[expected.size() - 4096]);
  DecodeOutcome out = DecodeReduced(HandStream({}, Cat({escaped, CopyBytes(4, 10, 4096)})), 4, expected.size());
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output == expected);
}

TEST(UnreduceSteps, ASetOfOneTakesOneIndexBit) {
  // After 'q' the set is {'u'}: 'u' costs the flag and one index bit, and
  // any other byte the flag and 8 bits.
  const Bytes stage = Text("ququqxqu");
  BitWriter w;
  for (int j = 255; j >= 0; j--) {
    PutBits(w, j == 'q' ? 1 : 0, 6);
    if (j == 'q') PutBits(w, 'u', 8);
  }
  for (uint8_t c : stage) {
    if (c == 'q' || c == 'x') {
      if (c == 'x') PutBits(w, 1, 1);  // after 'q': raw
      PutBits(w, c, 8);
    } else {
      PutBits(w, 0, 2);  // after 'q': flag 0, index 0
    }
  }
  EXPECT_TRUE(w.bytes == HandStream({{'q', Text("u")}}, stage));
  DecodeOutcome out = DecodeReduced(w.bytes, 1, stage.size());
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.output == stage);
}

TEST(UnreduceDamaged, EveryWayToFail) {
  auto setsThen = [](int badCount) {
    BitWriter w;
    PutBits(w, static_cast<uint32_t>(badCount), 6);  // set 255
    for (int i = 0; i < badCount && i < 40; i++) PutBits(w, 0, 8);
    for (int j = 254; j >= 0; j--) PutBits(w, 0, 6);
    PutBits(w, 'a', 8);
    return w.bytes;
  };
  // Set 0 = {1, 2, 3}: two index bits, so the index 3 lies past it.
  BitWriter pastSet;
  for (int j = 255; j >= 0; j--) {
    PutBits(pastSet, j == 0 ? 3 : 0, 6);
    if (j == 0) for (uint8_t c : {1, 2, 3}) PutBits(pastSet, c, 8);
  }
  PutBits(pastSet, 0, 1);
  PutBits(pastSet, 3, 2);
  const Bytes text = PseudoText(20000, 5);
  const Bytes packed = ReduceBytes(text);

  struct Case {
    const char* name;
    Bytes input;
    uint64_t compressedSize, size;
    int result;
  } cases[] = {
      {"a set of 32 is the largest", setsThen(32), 0, 1, 0},
      {"a set of 33", setsThen(33), 0, 1, 4},
      {"a set of 63", setsThen(63), 0, 1, 4},
      {"an index past its set", pastSet.bytes, 0, 1, 4},
      {"the archive ends inside the follower sets", Bytes(packed.begin(), packed.begin() + 20), packed.size(), 100, 3},
      {"the data need more than their size", Bytes(packed.begin(), packed.begin() + 20), 0, text.size(), 4},
      {"the data end inside the bytes", Bytes(packed.begin(), packed.begin() + packed.size() / 2), packed.size(),
       text.size(), 3},
      {"a data descriptor: the size is unknown", packed, 0, kUnknownSize, 6},
      {"size 0: nothing is read", {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeOptions opts;
    opts.compressedSize = c.compressedSize != 0 ? c.compressedSize : c.input.size();
    opts.uncompressedSize = c.size;
    // The truncated archives end where their bytes end: no trailer.
    const bool cut = c.result == 3;
    DecodeOutcome out = DecodeBytes(5, cut ? c.input : WithTrailer(c.input), opts);
    EXPECT_EQ(out.result, c.result);
    if (c.result != 0) {
      EXPECT_LT(out.output.size(), c.size == kUnknownSize ? 1 : c.size);
    }
  }
}

TEST(UnreduceDamaged, FailedWritesAndTheAbortKey) {
  const Bytes text = PseudoText(50000, 6);
  const Bytes packed = ReduceBytes(text);
  struct Case {
    const char* name;
    size_t capacity;
  } cases[] = {{"a full window cannot be written", 1000}, {"the final flush cannot be written", 49000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeOptions opts;
    opts.compressedSize = packed.size();
    opts.uncompressedSize = text.size();
    opts.outputCapacity = c.capacity;
    EXPECT_EQ(DecodeBytes(5, WithTrailer(packed), opts).result, 2);
  }
  DecodeOutcome out = UnreducePrepared(WithTrailer(packed), text.size(), [] { TestEngine().AbortRequested = true; });
  EXPECT_EQ(out.result, 5);
  EXPECT_TRUE(out.output.empty());
}

// ---- The encoder itself ----

TEST(ReduceEncoder, CopiesNeverReadAsAnEscapedLiteral) {
  // A copy of 3 from at most 256 back would have V = 0, which reads as DLE 0:
  // the encoder writes such bytes as literals instead.
  const Bytes data = Text("xyzQxyzRxyzSxyz");
  for (int factor = 1; factor <= 4; factor++) {
    ReduceOptions options;
    options.factor = factor;
    const Bytes stage = ReduceExpansionBytes(data.data(), data.size(), options);
    for (size_t i = 0; i + 1 < stage.size(); i++) EXPECT_FALSE(stage[i] == kDle && stage[i + 1] == 0);
    EXPECT_TRUE(DecodeReduced(ReduceBytes(data, options), factor, data.size()).output == data);
  }
}

}  // namespace
