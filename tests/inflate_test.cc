// inflate_test.cc -- the deflate decoder on streams written bit by bit here,
// each with the result its fault calls for, and round trips whose expected
// bytes come from an independent expansion of the written tokens or from
// the input that Python's zlib compressed.
#include "engine/inflate.h"
#include "engine/huffman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/extract.h"
#include "engine/streams.h"
#include "platform/platform.h"
#include "support/bitwriter.h"
#include "support/decode_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Tokens and their independent expansion ----

struct Token {
  int literal;   // 0..255, or -1 for a match
  int length;    // match length 3..258
  int distance;  // match distance 1..32768
};
Token Lit(int b) { return {b, 0, 0}; }
Token Match(int length, int distance) { return {-1, length, distance}; }

// Appends the bytes of `tokens` to `out`. Bytes before the first one read as
// zeros, as the zero-filled window gives them.
void Expand(const std::vector<Token>& tokens, Bytes& out) {
  for (const Token& t : tokens) {
    if (t.literal >= 0) {
      out.push_back(static_cast<uint8_t>(t.literal));
      continue;
    }
    for (int n = 0; n < t.length; n++) {
      const long from = static_cast<long>(out.size()) - t.distance;
      out.push_back(from < 0 ? 0 : out[static_cast<size_t>(from)]);
    }
  }
}

void PutTokens(BitWriter& w, const PrefixCode& literals, const PrefixCode& distances,
               const std::vector<Token>& tokens) {
  for (const Token& t : tokens) {
    if (t.literal >= 0) {
      PutSymbol(w, literals, t.literal);
    } else {
      PutMatch(w, literals, distances, t.length, t.distance);
    }
  }
}

void PutFixedBlock(BitWriter& w, bool final, const std::vector<Token>& tokens) {
  PutBlockHeader(w, final, 1);
  const PrefixCode lit = FixedLiteralCode(), dist = FixedDistanceCode();
  PutTokens(w, lit, dist, tokens);
  PutSymbol(w, lit, 256);
}

std::vector<uint16_t> Concat(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  std::vector<uint16_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

// A dynamic block with the given code lengths; `dataLit`/`dataDist` (when
// not empty) are the writer's codes for the data, so a test can send
// patterns the header's code does not have.
void PutDynamicBlock(BitWriter& w, bool final, const std::vector<uint16_t>& lit,
                     const std::vector<uint16_t>& dist, const std::vector<Token>& tokens,
                     const std::vector<uint16_t>& dataLit = {},
                     const std::vector<uint16_t>& dataDist = {}) {
  PutBlockHeader(w, final, 2);
  PutDynamicHeader(w, static_cast<int>(lit.size()), static_cast<int>(dist.size()),
                   RunLengthOps(Concat(lit, dist)));
  const PrefixCode litCode = MakePrefixCode(dataLit.empty() ? lit : dataLit);
  const PrefixCode distCode = MakePrefixCode(dataDist.empty() ? dist : dataDist);
  PutTokens(w, litCode, distCode, tokens);
  PutSymbol(w, litCode, 256);
}

// Literal/length lengths: a complete code over symbols 0..256, every literal 8 or 9 bits.
std::vector<uint16_t> PlainLiteralLengths(int count = 257) {
  std::vector<uint16_t> l(count, 0);
  for (int v = 0; v < 255; v++) l[v] = 8;
  l[255] = 9;
  l[256] = 9;
  return l;
}

// As PlainLiteralLengths, and a code for symbol 257 (length 3): 254 and 257
// share the pattern space of 254's 8-bit code.
std::vector<uint16_t> LiteralLengthsWithLength3() {
  std::vector<uint16_t> l = PlainLiteralLengths(258);
  l[254] = 9;
  l[257] = 9;
  return l;
}

// Literal tokens for the bytes of `text`.
std::vector<Token> Literals(const std::string& text) {
  std::vector<Token> t;
  for (unsigned char c : text) t.push_back(Lit(c));
  return t;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

DecodeOutcome Decode(const Bytes& input, const DecodeOptions& options = {}) {
  return DecodeBytes(8, input, options);
}

// Runs Inflate with flags set beforehand, as if a refill had set them.
struct FlagRun {
  int result;
  Bytes output;
};
FlagRun InflateWithFlags(const Bytes& input, bool abort, bool exhausted) {
  FlagRun run;
  run.output.resize(1 << 20);
  size_t written = 0;
  FileHandle in = OpenMemoryInput(input.data(), input.size());
  FileHandle sink = OpenMemoryOutput(run.output.data(), run.output.size(), &written);
  AllocWindow(TestEngine());
  BeginEntryStreams(TestEngine(), in, sink, static_cast<uint32_t>(input.size()), kUnknownSize, 0, -1);
  TestEngine().AbortRequested = abort;
  TestEngine().InputExhausted = exhausted;
  run.result = Inflate(TestEngine());
  FreeWindow(TestEngine());
  CloseFile(in);
  CloseFile(sink);
  LastIoError();
  run.output.resize(written);
  return run;
}

void ExpectDecodes(const Bytes& stream, const Bytes& expected, const DecodeOptions& options = {}) {
  const DecodeOutcome out = Decode(stream, options);
  ASSERT_EQ(out.result, kExtractOk);
  ASSERT_EQ(out.output.size(), expected.size());
  EXPECT_TRUE(out.output == expected) << "output differs";
  EXPECT_EQ(out.crc, ReferenceCrc32(expected));
}

// ---- Stored blocks and block types ----

TEST(InflateStored, Blocks) {
  Bytes big(65535);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  struct Case {
    const char* name;
    std::vector<Bytes> blocks;
  };
  const std::vector<Case> cases = {
      {"length 0", {{}}},
      {"one block", {ToBytes("stored bytes")}},
      {"empty blocks between", {ToBytes("ab"), {}, {}, ToBytes("cd")}},
      {"65535 bytes, twice", {big, big}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    Bytes expected;
    for (size_t i = 0; i < c.blocks.size(); i++) {
      PutStoredBlock(w, i + 1 == c.blocks.size(), c.blocks[i]);
      expected.insert(expected.end(), c.blocks[i].begin(), c.blocks[i].end());
    }
    ExpectDecodes(w.bytes, expected);
  }
}

TEST(InflateStored, UnalignedAfterHuffmanBlock) {
  // The stored header drops the rest of the byte the fixed block ended in.
  BitWriter w;
  PutFixedBlock(w, false, Literals("xyz"));
  PutStoredBlock(w, true, ToBytes("after"));
  ExpectDecodes(w.bytes, ToBytes("xyzafter"));
}

TEST(InflateBlocks, BadHeaders) {
  struct Case {
    const char* name;
    Bytes stream;
  };
  std::vector<Case> cases;
  {
    BitWriter w;
    PutStoredBlock(w, true, ToBytes("abc"), 0xFFFF);  // NLEN of length 0
    cases.push_back({"stored complement mismatch", w.bytes});
  }
  {
    BitWriter w;
    PutStoredBlock(w, true, {}, 0x0000);
    cases.push_back({"stored length 0 with complement 0", w.bytes});
  }
  {
    BitWriter w;
    PutBlockHeader(w, true, 3);
    PutBits(w, 0, 16);
    cases.push_back({"block type 3", w.bytes});
  }
  {
    BitWriter w;
    PutFixedBlock(w, false, Literals("ok"));
    PutBlockHeader(w, true, 3);
    PutBits(w, 0, 16);
    cases.push_back({"block type 3 after a good block", w.bytes});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodeOutcome out = Decode(c.stream);
    EXPECT_EQ(out.result, kExtractBadData);
    EXPECT_TRUE(out.output.empty()) << "nothing is written after a failure";
  }
}

// ---- Fixed blocks ----

TEST(InflateFixed, LiteralsAndMatches) {
  const std::vector<Token> tokens = {Lit('a'), Lit('b'), Lit('c'), Match(3, 3), Lit(200),
                                     Lit(255), Lit(0),   Match(10, 2), Match(258, 7),
                                     Match(227 + 31, 1)};
  BitWriter w;
  PutFixedBlock(w, true, tokens);
  Bytes expected;
  Expand(tokens, expected);
  ExpectDecodes(w.bytes, expected);
}

TEST(InflateFixed, Length284WithAllExtraBitsIs258) {
  BitWriter w;
  PutBlockHeader(w, true, 1);
  const PrefixCode lit = FixedLiteralCode(), dist = FixedDistanceCode();
  PutSymbol(w, lit, 'q');
  PutSymbol(w, lit, 284);
  PutBits(w, 31, 5);
  PutSymbol(w, dist, 0);  // distance 1
  PutSymbol(w, lit, 256);
  ExpectDecodes(w.bytes, Bytes(259, 'q'));
}

TEST(InflateFixed, InvalidSymbols) {
  struct Case {
    const char* name;
    int literal;   // literal/length symbol to send after one literal
    int distance;  // distance symbol, when literal is a length symbol
  };
  const std::vector<Case> cases = {
      {"literal/length 286", 286, 0},
      {"literal/length 287", 287, 0},
      {"distance 30", 257, 30},
      {"distance 31", 257, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    PutBlockHeader(w, true, 1);
    const PrefixCode lit = FixedLiteralCode(), dist = FixedDistanceCode();
    PutSymbol(w, lit, 'z');
    PutSymbol(w, lit, c.literal);
    PutSymbol(w, dist, c.distance);
    PutBits(w, 0, 16);
    PutSymbol(w, lit, 256);
    EXPECT_EQ(Decode(w.bytes).result, kExtractBadData);
  }
}

// ---- Dynamic blocks ----

TEST(InflateDynamic, ChosenCodeLengths) {
  // Literal code with codes up to 15 bits (sub-tables below the 9-bit first
  // level) and a distance code with 1- to 5-bit codes.
  std::vector<uint16_t> lit(286, 0);
  // 'a' 1 bit, 'b' 2, 'c' 3, ... a chain down to 14 bits, then two 15-bit codes.
  const std::string chain = "abcdefghijklmn";
  for (size_t i = 0; i < chain.size(); i++) lit[static_cast<unsigned char>(chain[i])] = static_cast<uint16_t>(i + 1);
  lit[256] = 15;
  lit[285] = 15;
  std::vector<uint16_t> dist = {1, 2, 3, 4, 5, 5};
  std::vector<Token> tokens;
  for (char ch : std::string("abcabcmnmnnmlkjihgfedcba")) tokens.push_back(Lit(static_cast<unsigned char>(ch)));
  tokens.push_back(Match(258, 1));
  tokens.push_back(Match(258, 5));
  tokens.push_back(Lit('n'));
  BitWriter w;
  PutDynamicBlock(w, true, lit, dist, tokens);
  Bytes expected;
  Expand(tokens, expected);
  ExpectDecodes(w.bytes, expected);
}

TEST(InflateDynamic, InvalidSymbolsWithLengthsDecodeUntilUsed) {
  // 288 literal/length and 32 distance lengths, with codes for 286, 287, 30 and 31.
  std::vector<bool> usedLit(288, false);
  for (int v = 0; v < 288; v++) usedLit[v] = v < 8 || v >= 256;
  const std::vector<uint16_t> lit = BalancedLengths(usedLit);
  const std::vector<uint16_t> dist = BalancedLengths(std::vector<bool>(32, true));
  ASSERT_NE(lit[286], 0);
  ASSERT_NE(lit[287], 0);
  const std::vector<Token> good = {Lit(1), Lit(2), Match(3, 1), Match(100, 2)};
  {
    BitWriter w;
    PutDynamicBlock(w, true, lit, dist, good);
    Bytes expected;
    Expand(good, expected);
    ExpectDecodes(w.bytes, expected);
  }
  struct Case {
    const char* name;
    int literal;
    int distance;
  };
  for (const Case& c : {Case{"286", 286, 0}, Case{"287", 287, 0}, Case{"distance 30", 257, 30},
                        Case{"distance 31", 257, 31}}) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    PutBlockHeader(w, true, 2);
    PutDynamicHeader(w, 288, 32, RunLengthOps(Concat(lit, dist)));
    const PrefixCode litCode = MakePrefixCode(lit), distCode = MakePrefixCode(dist);
    PutSymbol(w, litCode, 5);
    PutSymbol(w, litCode, c.literal);
    PutSymbol(w, distCode, c.distance);
    PutBits(w, 0, 16);
    PutSymbol(w, litCode, 256);
    EXPECT_EQ(Decode(w.bytes).result, kExtractBadData);
  }
}

TEST(InflateDynamic, RepeatsAtTheEndOfTheLengths) {
  // Literal lengths 0..256 as PlainLiteralLengths, sent one by one (8, 8,
  // ... as 16-repeats), then a repeat that ends exactly at nl + nd or one past.
  const std::vector<uint16_t> plain = PlainLiteralLengths();
  const std::vector<CodeLengthOp> literalOps = RunLengthOps(plain);
  struct Case {
    const char* name;
    int nl, nd;
    std::vector<CodeLengthOp> tail;  // ops after the 257 literal lengths
    int result;
  };
  const std::vector<Case> cases = {
      // 16 repeats the previous length (9, of symbol 256) 3 times.
      {"16 to the end", 257, 3, {{16, 0}}, kExtractOk},
      {"16 one past", 257, 2, {{16, 0}}, kExtractBadData},
      {"17 to the end", 257, 4, {{1, 0}, {17, 0}}, kExtractOk},
      {"17 one past", 257, 3, {{1, 0}, {17, 0}}, kExtractBadData},
      // 18 runs on from literal/length symbols 257..269 into the one distance length.
      {"18 to the end", 270, 1, {{18, 3}}, kExtractOk},
      {"18 one past", 270, 1, {{18, 4}}, kExtractBadData},
      {"18 far past", 257, 1, {{18, 127}}, kExtractBadData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CodeLengthOp> ops = literalOps;
    ops.insert(ops.end(), c.tail.begin(), c.tail.end());
    BitWriter w;
    PutBlockHeader(w, true, 2);
    PutDynamicHeader(w, c.nl, c.nd, ops);
    const PrefixCode litCode = MakePrefixCode(plain);
    for (unsigned char ch : std::string("repeat")) PutSymbol(w, litCode, ch);
    PutSymbol(w, litCode, 256);
    const DecodeOutcome out = Decode(w.bytes);
    EXPECT_EQ(out.result, c.result);
    if (c.result == kExtractOk) {
      EXPECT_EQ(out.output, ToBytes("repeat"));
    }
  }
}

TEST(InflateDynamic, RepeatPreviousWithoutPreviousRepeatsZero) {
  struct Case {
    const char* name;
    std::vector<CodeLengthOp> head;  // ops for the first `zeros` symbols
    int zeros;
  };
  const std::vector<Case> cases = {
      {"16 first", {{16, 0}, {16, 0}}, 6},
      {"16 after 17", {{17, 0}, {16, 0}}, 6},
      {"16 after 18", {{18, 0}, {16, 3}}, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading symbols have no code; the rest a complete code, which any
    // nonzero length repeated by the 16 would over-subscribe.
    std::vector<bool> used(257, true);
    for (int v = 0; v < c.zeros; v++) used[v] = false;
    const std::vector<uint16_t> lit = BalancedLengths(used);
    std::vector<uint16_t> rest(lit.begin() + c.zeros, lit.end());
    rest.push_back(1);  // one distance length
    std::vector<CodeLengthOp> ops = c.head;
    for (const CodeLengthOp& op : RunLengthOps(rest)) ops.push_back(op);
    BitWriter w;
    PutBlockHeader(w, true, 2);
    PutDynamicHeader(w, 257, 1, ops);
    const PrefixCode litCode = MakePrefixCode(lit);
    Bytes expected;
    for (int v = c.zeros; v < 256; v += 25) {
      PutSymbol(w, litCode, v);
      expected.push_back(static_cast<uint8_t>(v));
    }
    PutSymbol(w, litCode, 256);
    ExpectDecodes(w.bytes, expected);
  }
}

TEST(InflateDynamic, RefusedCodes) {
  std::vector<uint16_t> incomplete = PlainLiteralLengths();
  incomplete[255] = 0;  // leaves one 9-bit pattern free
  std::vector<uint16_t> over = PlainLiteralLengths(258);
  over[257] = 9;  // one 9-bit code more than there are patterns
  struct Case {
    const char* name;
    std::vector<uint16_t> lit;
    std::vector<uint16_t> dist;
  };
  const std::vector<Case> cases = {
      {"incomplete literal/length code", incomplete, {1}},
      {"over-subscribed literal/length code", over, {1}},
      {"over-subscribed distance code", PlainLiteralLengths(), {1, 1, 1}},
      {"no literal/length code at all", std::vector<uint16_t>(257, 0), {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    PutBlockHeader(w, true, 2);
    PutDynamicHeader(w, static_cast<int>(c.lit.size()), static_cast<int>(c.dist.size()),
                     RunLengthOps(Concat(c.lit, c.dist)));
    // Data that the plain code can carry; it must not be reached.
    const PrefixCode litCode = MakePrefixCode(PlainLiteralLengths());
    PutSymbol(w, litCode, 'a');
    PutSymbol(w, litCode, 256);
    const DecodeOutcome out = Decode(w.bytes);
    EXPECT_EQ(out.result, kExtractBadData);
    EXPECT_TRUE(out.output.empty());
  }
}

TEST(InflateDynamic, BadCodeLengthCodes) {
  const std::vector<uint16_t> plain = PlainLiteralLengths();
  const std::vector<CodeLengthOp> ops = RunLengthOps(Concat(plain, {1}));
  std::vector<uint16_t> balanced(19, 0);
  {
    std::vector<bool> used(19, false);
    for (const CodeLengthOp& op : ops) used[op.symbol] = true;
    balanced = BalancedLengths(used);
  }
  struct Case {
    const char* name;
    std::vector<uint16_t> cl;
  };
  std::vector<uint16_t> incomplete = balanced;
  std::vector<uint16_t> over = balanced;
  for (int s = 0; s < 19; s++) {
    if (incomplete[s] != 0) {
      incomplete[s] = static_cast<uint16_t>(incomplete[s] + 1);  // one code longer: a free pattern
      break;
    }
  }
  for (int s = 0; s < 19; s++) {
    if (over[s] == 0) {
      over[s] = 1;  // one more code than patterns
      break;
    }
  }
  const std::vector<Case> cases = {
      {"incomplete", incomplete},
      {"over-subscribed", over},
      {"empty", std::vector<uint16_t>(19, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    PutBlockHeader(w, true, 2);
    // The ops are written with the balanced code; the header sends c.cl.
    PutBits(w, 257 - 257, 5);
    PutBits(w, 1 - 1, 5);
    PutBits(w, 19 - 4, 4);
    for (int j = 0; j < 19; j++) PutBits(w, c.cl[kCodeLengthOrder[j]], 3);
    const PrefixCode clCode = MakePrefixCode(balanced);
    for (const CodeLengthOp& op : ops) {
      PutSymbol(w, clCode, op.symbol);
      if (op.symbol == 16) PutBits(w, static_cast<uint32_t>(op.extra), 2);
      if (op.symbol == 17) PutBits(w, static_cast<uint32_t>(op.extra), 3);
      if (op.symbol == 18) PutBits(w, static_cast<uint32_t>(op.extra), 7);
    }
    PutBits(w, 0, 32);
    EXPECT_EQ(Decode(w.bytes).result, kExtractBadData);
  }
  // Control: the balanced code itself decodes.
  BitWriter w;
  PutDynamicBlock(w, true, plain, {1}, Literals("fine"));
  ExpectDecodes(w.bytes, ToBytes("fine"));
}

TEST(InflateDynamic, FreePatternOfASingleCodeLengthCodeIsBadData) {
  // A code-length code of one 1-bit code (length 8) is accepted, as the
  // builder calls it complete. Were its free pattern read as length 0, this
  // block would be valid: literal 0 without a code, 1..256 eight bits each
  // (a complete code) and no distance code. It is no length: bad data.
  BitWriter w;
  PutBlockHeader(w, true, 2);
  PutBits(w, 0, 5);  // 257 literal/length lengths
  PutBits(w, 0, 5);  // 1 distance length
  PutBits(w, 1, 4);  // 5 code-length lengths: symbols 16, 17, 18, 0, 8
  for (int j = 0; j < 5; j++) PutBits(w, kCodeLengthOrder[j] == 8 ? 1 : 0, 3);
  PutBits(w, 1, 1);                             // the free pattern, for literal 0
  for (int v = 1; v <= 256; v++) PutBits(w, 0, 1);  // symbol 8
  PutBits(w, 1, 1);                             // the free pattern, for the distance
  std::vector<uint16_t> lit(257, 8);
  lit[0] = 0;
  const PrefixCode litCode = MakePrefixCode(lit);
  PutSymbol(w, litCode, 'A');
  PutSymbol(w, litCode, 256);
  EXPECT_EQ(Decode(w.bytes).result, kExtractBadData);
}

TEST(InflateDynamic, IncompleteDistanceCodeFailsOnlyOnAFreePattern) {
  const std::vector<uint16_t> litWithLength = LiteralLengthsWithLength3();
  struct Case {
    const char* name;
    std::vector<uint16_t> dist;      // lengths the header sends
    std::vector<uint16_t> dataDist;  // code the writer uses
    int distance;                    // distance sent
    int result;
  };
  const std::vector<Case> cases = {
      // Two 2-bit codes (distances 1 and 2); patterns 10 and 11 are free.
      {"used codes", {2, 2}, {2, 2, 2}, 2, kExtractOk},
      {"free pattern", {2, 2}, {2, 2, 2}, 3, kExtractBadData},
      // A single 1-bit code: complete by the builder's rule, its other pattern free.
      {"single 1-bit code", {1}, {1, 1}, 1, kExtractOk},
      {"single 1-bit code, other pattern", {1}, {1, 1}, 2, kExtractBadData},
      // Codes for distances 1, 2, 5..6 only, lengths 1,2,4 (incomplete).
      {"several codes, used", {1, 2, 0, 0, 4}, {1, 2, 0, 0, 4, 4}, 5, kExtractOk},
      {"several codes, free", {1, 2, 0, 0, 4}, {1, 2, 0, 0, 4, 4}, 7, kExtractBadData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Token> tokens = {Lit('x'), Lit('y'), Match(3, c.distance), Lit('z')};
    BitWriter w;
    PutDynamicBlock(w, true, litWithLength, c.dist, tokens, {}, c.dataDist);
    if (c.result == kExtractOk) {
      Bytes expected;
      Expand(tokens, expected);
      ExpectDecodes(w.bytes, expected);
    } else {
      EXPECT_EQ(Decode(w.bytes).result, c.result);
    }
  }
}

TEST(InflateDynamic, NoDistanceCodes) {
  const std::vector<uint16_t> lit = LiteralLengthsWithLength3();
  const std::vector<uint16_t> noDist = {0};
  {
    SCOPED_TRACE("literals only");
    BitWriter w;
    PutDynamicBlock(w, true, lit, noDist, Literals("only literals"));
    ExpectDecodes(w.bytes, ToBytes("only literals"));
  }
  {
    SCOPED_TRACE("all 32 distance lengths zero");
    BitWriter w;
    PutDynamicBlock(w, true, lit, std::vector<uint16_t>(32, 0), Literals("zeros"));
    ExpectDecodes(w.bytes, ToBytes("zeros"));
  }
  {
    SCOPED_TRACE("a length code");
    BitWriter w;
    PutDynamicBlock(w, true, lit, noDist, {Lit('a'), Match(3, 1)}, {}, {1, 1});
    EXPECT_EQ(Decode(w.bytes).result, kExtractBadData);
  }
}

// ---- Copies and the window ----

// Literal bytes sent as stored blocks (up to 65535 each, non-final).
void PutStoredData(BitWriter& w, const Bytes& data) {
  for (size_t at = 0; at < data.size(); at += 65535) {
    const size_t n = std::min<size_t>(65535, data.size() - at);
    PutStoredBlock(w, false, Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n)));
  }
}

Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// A stream of `before` random bytes sent stored, then one fixed final block
// of `tokens`, and its bytes as Expand gives them.
struct WindowCase {
  const char* name;
  size_t before;
  std::vector<Token> tokens;
};
void MakeWindowCase(const WindowCase& c, uint32_t seed, Bytes& stream, Bytes& expected) {
  const Bytes prefix = Pattern(c.before, seed);
  BitWriter w;
  PutStoredData(w, prefix);
  PutFixedBlock(w, true, c.tokens);
  stream = w.bytes;
  expected = prefix;
  Expand(c.tokens, expected);
}

TEST(InflateCopies, WindowCases) {
  const std::vector<WindowCase> cases = {
      {"distance 32768 at the start copies zeros", 0, {Match(258, 32768), Lit('e')}},
      {"distance beyond the start copies zeros", 10, {Match(100, 20000)}},
      {"length 258 at distance 1", 0, {Lit('r'), Match(258, 1)}},
      {"distance 32768 copies the byte a window back", 40000, {Match(258, 32768), Match(77, 32768)}},
      {"destination reaches the window end", 32768 - 10, {Match(20, 100)}},
      {"overlapping copy across the window end", 32768 - 5, {Match(40, 3)}},
      {"destination ends exactly at the window end", 32768 - 258, {Match(258, 1000)}},
      {"source reaches the window end first", 32768 + 5, {Match(100, 50)}},
      {"source wraps, far apart", 32768 + 100, {Match(258, 30000)}},
      {"several window lengths of copies", 3,
       std::vector<Token>(400, Match(258, 3))},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream, expected;
    MakeWindowCase(c, static_cast<uint32_t>(c.before), stream, expected);
    ExpectDecodes(stream, expected);
  }
}

TEST(InflateCopies, BytesBeforeTheOutputAreZerosWhateverTheWindowHolds) {
  // Neither the window nor the history ring is cleared between entries: a
  // source before the entry's first byte must read as zeros in both loops,
  // whatever bytes an earlier entry left there.
  BitWriter earlierEntry;
  for (int i = 0; i < 3; i++) PutStoredBlock(earlierEntry, i == 2, Bytes(65535, 0xAA));
  std::vector<Token> farThenLiterals = {Lit('a'), Match(30, 3000), Match(258, 20000)};
  for (int n = 0; n < 300; n++) farThenLiterals.push_back(Lit('a' + n % 26));
  farThenLiterals.push_back(Match(40, 30000));
  const std::vector<WindowCase> cases = {
      {"distance 32768 at the start", 0, {Match(258, 32768), Lit('e')}},
      {"from before the start into the match's own bytes", 10, {Match(100, 20)}},
      {"zeros up to the window's end, then the window's first bytes", 32700, {Match(100, 32768)}},
      {"far matches with input to spare, for the fast loop", 0, farThenLiterals},
  };
  for (const WindowCase& c : cases) {
    Bytes stream, expected;
    MakeWindowCase(c, static_cast<uint32_t>(c.before) + 7, stream, expected);
    for (bool fast : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (fast ? ", fast" : ", careful"));
      TestEngine().FastDecoding = fast;
      ASSERT_EQ(Decode(earlierEntry.bytes).result, kExtractOk);
      Bytes output(expected.size() + 1024);
      size_t written = 0;
      FileHandle in = OpenMemoryInput(stream.data(), stream.size());
      FileHandle sink = OpenMemoryOutput(output.data(), output.size(), &written);
      AllocWindow(TestEngine());
      BeginEntryStreams(TestEngine(), in, sink, static_cast<uint32_t>(stream.size()), kUnknownSize, 0, -1);
      std::memset(TestEngine().Window, 0xAA, kWindowSize);  // what an earlier entry may leave
      const int result = Inflate(TestEngine());
      FreeWindow(TestEngine());
      CloseFile(in);
      CloseFile(sink);
      LastIoError();
      TestEngine().FastDecoding = true;
      output.resize(written);
      EXPECT_EQ(result, kExtractOk);
      EXPECT_TRUE(output == expected) << written << " bytes";
    }
  }
}

TEST(InflateOutput, WholeWindowsEndWithAnEmptyFlush) {
  // Output of exactly k windows; the output file takes exactly that much, so
  // a final flush of more than 0 bytes would be a short write (2).
  for (int k = 1; k <= 3; k++) {
    SCOPED_TRACE(k);
    const Bytes data = Pattern(32768u * k, 99u + k);
    {
      BitWriter w;
      PutStoredData(w, data);
      PutStoredBlock(w, true, {});
      DecodeOptions options;
      options.outputCapacity = data.size();
      ExpectDecodes(w.bytes, data, options);
    }
    {
      // The same length ending in a copy that fills the last window.
      BitWriter w;
      PutStoredData(w, Bytes(data.begin(), data.end() - 258));
      PutFixedBlock(w, true, {Match(258, 258)});
      Bytes expected(data.begin(), data.end() - 258);
      Expand({Match(258, 258)}, expected);
      DecodeOptions options;
      options.outputCapacity = expected.size();
      ExpectDecodes(w.bytes, expected, options);
    }
  }
}

TEST(InflateOutput, WriteFailures) {
  struct Case {
    const char* name;
    size_t length;
    size_t capacity;
    int result;
  };
  const std::vector<Case> cases = {
      {"full window flush fails", 40000, 1000, kExtractWriteError},
      {"final flush fails", 100, 10, kExtractWriteError},
      {"final flush one byte short", 33000, 32999, kExtractWriteError},
      {"exact room", 33000, 33000, kExtractOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = Pattern(c.length, 5);
    for (int viaCopy = 0; viaCopy < 2; viaCopy++) {
      BitWriter w;
      if (viaCopy) {
        // Literals and copies in a fixed block: the flushes inside copies.
        std::vector<Token> tokens;
        for (int i = 0; i < 10; i++) tokens.push_back(Lit(data[i]));
        size_t have = 10;
        while (have + 258 <= c.length) {
          tokens.push_back(Match(258, 10));
          have += 258;
        }
        while (have < c.length) {
          tokens.push_back(Lit('t'));
          have++;
        }
        PutFixedBlock(w, true, tokens);
      } else {
        PutStoredData(w, data);
        PutStoredBlock(w, true, {});
      }
      DecodeOptions options;
      options.outputCapacity = c.capacity;
      EXPECT_EQ(Decode(w.bytes, options).result, c.result) << (viaCopy ? "copies" : "stored");
    }
  }
}

// ---- Input running out and the flags ----

// A stream cut short in two ways: the archive ends inside the entry's range
// (a read error, or bad data where stale bytes decode as an invalid code
// first), or the range ends before the stream does (bad data, whatever the
// zeros given past it would decode to).
DecodeOutcome DecodeCut(const Bytes& stream, size_t cut, bool archiveEnds) {
  const Bytes truncated(stream.begin(), stream.begin() + static_cast<long>(archiveEnds ? cut : stream.size()));
  DecodeOptions options;
  options.compressedSize = archiveEnds ? stream.size() : cut;
  return Decode(truncated, options);
}

TEST(InflateInput, TruncatedStoredBlockIsAReadError) {
  BitWriter w;
  PutStoredBlock(w, true, Pattern(3000, 1));
  for (size_t cut : {size_t{10}, size_t{2047}, size_t{2048}, size_t{2500}, w.bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(DecodeCut(w.bytes, cut, true).result, kExtractReadError);
    EXPECT_EQ(DecodeCut(w.bytes, cut, false).result, kExtractBadData);
  }
}

TEST(InflateInput, TruncatedHuffmanBlockIsAReadOrDataError) {
  // After the archive ends, stale bytes are decoded until the flag is next
  // tested; they may decode as an invalid code first.
  std::vector<Token> tokens;
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; i++) {
    if (i % 5 == 4) {
      tokens.push_back(Match(3 + static_cast<int>(rng() % 50), 1 + static_cast<int>(rng() % 2000)));
    } else {
      tokens.push_back(Lit(static_cast<int>(rng() % 256)));
    }
  }
  BitWriter w;
  PutFixedBlock(w, false, tokens);
  PutFixedBlock(w, true, tokens);
  int readErrors = 0;
  for (size_t cut = 1; cut < w.bytes.size() - 1; cut += 97) {
    SCOPED_TRACE(cut);
    for (bool fast : {true, false}) {
      TestEngine().FastDecoding = fast;
      const int result = DecodeCut(w.bytes, cut, true).result;
      EXPECT_TRUE(result == kExtractReadError || result == kExtractBadData) << result;
      readErrors += result == kExtractReadError;
      EXPECT_EQ(DecodeCut(w.bytes, cut, false).result, kExtractBadData) << "fast " << fast;
    }
    TestEngine().FastDecoding = true;
  }
  EXPECT_GT(readErrors, 0);
}

TEST(InflateInput, ZerosPastTheRangeAreNeverData) {
  // Fixed blocks of literals that end one byte past the entry's range. The
  // zeros given in place of that byte decode as data (a fixed block's
  // 7-bit end-of-block code is 0000000; a stored block's length 0 matches
  // no complement of 0), so only the bytes the decoder took tell: bad data,
  // in both loops.
  const PrefixCode lit = FixedLiteralCode();
  struct Case {
    const char* name;
    bool finalBlock;  // a final block's end reads as a whole stream's end
  } cases[] = {{"final block", true}, {"block before a stored one", false}};
  for (const Case& c : cases) {
    for (size_t length : {size_t{100}, size_t{2048}, size_t{2049}, size_t{4100}}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(length));
      BitWriter w;
      PutBlockHeader(w, c.finalBlock, 1);
      while (w.bytes.size() < length) PutSymbol(w, lit, 'A' + static_cast<int>(w.bytes.size() % 26));
      PutSymbol(w, lit, 256);
      if (!c.finalBlock) PutStoredBlock(w, true, {});
      for (bool fast : {true, false}) {
        TestEngine().FastDecoding = fast;
        DecodeOptions options;
        options.compressedSize = w.bytes.size() - 1;
        const DecodeOutcome out = Decode(w.bytes, options);
        EXPECT_EQ(out.result, kExtractBadData) << "fast " << fast;
        // The whole stream decodes.
        EXPECT_EQ(Decode(w.bytes).result, kExtractOk) << "fast " << fast;
      }
      TestEngine().FastDecoding = true;
    }
  }
}

TEST(InflateInput, EndOfBlockReadWhileInputRanOutStillEnds) {
  // A fixed block whose end-of-block code reaches past byte 2047, while the
  // archive ends there (its size tells the whole stream): the code is
  // completed from the stale buffer (whose first byte, an empty stored
  // block's header, is 0, the fixed end-of-block code) and the entry ends
  // with 0 although the flag is set.
  BitWriter w;
  PutStoredBlock(w, false, {});
  PutBlockHeader(w, true, 1);
  const PrefixCode lit = FixedLiteralCode();
  Bytes expected;
  while (BitsWritten(w) < 2047 * 8 + 3) {
    PutSymbol(w, lit, 'A');
    expected.push_back('A');
  }
  ASSERT_EQ(BitsWritten(w), 2047u * 8 + 3);
  PutSymbol(w, lit, 256);
  ASSERT_EQ(w.bytes.size(), 2049u);
  ASSERT_EQ(w.bytes[0], 0);
  DecodeOptions options;
  options.compressedSize = w.bytes.size();
  ExpectDecodes(Bytes(w.bytes.begin(), w.bytes.begin() + 2048), expected, options);
  EXPECT_TRUE(TestEngine().InputExhausted);
  // With a byte of the real stream where the stale one was, the same.
  ExpectDecodes(w.bytes, expected);
}

TEST(InflateInput, FixedBlockAfterTheInputRanOutEndsBeforeItsFirstCode) {
  // A non-final fixed block whose end-of-block code runs past byte 2047
  // while the archive ends there: the code ends with 3 bits of the stale
  // buffer's byte 0. That byte, an empty stored block's header, carries in
  // its (ignored) padding the next 3 bits: final, fixed. That block is read
  // from stale bits too and must end with 3 at its first flag test, before
  // any code is decoded.
  BitWriter w;
  PutBlockHeader(w, false, 0);
  PutBits(w, 0b00011, 5);  // padding: bits 3..5 read as 1 (final), 1 0 (fixed)
  PutBits(w, 0, 16);
  PutBits(w, 0xFFFF, 16);
  PutBlockHeader(w, false, 1);
  const PrefixCode lit = FixedLiteralCode();
  PutSymbol(w, lit, 200);  // one 9-bit code puts the end-of-block code 4 bits before byte 2048
  while (BitsWritten(w) < 2047 * 8 + 4) PutSymbol(w, lit, 'B');
  ASSERT_EQ(BitsWritten(w), 2047u * 8 + 4);
  PutSymbol(w, lit, 256);
  ASSERT_EQ(w.bytes[0], 0x18);
  DecodeOptions options;
  options.compressedSize = w.bytes.size();
  const DecodeOutcome out = Decode(Bytes(w.bytes.begin(), w.bytes.begin() + 2048), options);
  EXPECT_EQ(out.result, kExtractReadError);
  EXPECT_TRUE(out.output.empty());
}

// The bits a decoder of BuildHuffmanTable's multi-level tables (first level
// of 9 bits, as the careful loop's requests follow) asks for before it
// knows the code `pattern` (first bit in bit 0) starts with.
int MultiLevelReach(const std::vector<uint16_t>& lengths, uint32_t pattern) {
  const std::vector<uint16_t> bases(29, 3), extra(29, 0);
  HuffmanTable table = nullptr;
  int16_t width = 9;
  EXPECT_EQ(BuildHuffmanTable(TestEngine(), lengths.data(), static_cast<int>(lengths.size()), 257, bases.data(), extra.data(),
                              &table, &width),
            kHuffComplete);
  int reach = width;
  const HuffmanEntry* entry = &table[pattern & ((1u << width) - 1)];
  while (entry->Operation > kHuffLiteral && entry->Operation != kHuffInvalid) {
    const int bits = entry->Operation - kHuffLiteral;
    entry = &entry->SubTable[(pattern >> reach) & ((1u << bits) - 1)];
    reach += bits;
  }
  FreeHuffmanTable(TestEngine(), table);
  return reach;
}

TEST(InflateInput, EndOfBlockCodeAsksForTheBitsOfItsTable) {
  // A final dynamic block whose end-of-block code, L bits long, ends s bits
  // before byte 2048, where the entry's range ends. Literal 255 has 9 bits
  // and as many others as fit have 8 (so that any start can be reached);
  // length symbols take what is left of the code space, up to 15 bits. Each
  // code is asked for with the reach of its table in BuildHuffmanTable's
  // multi-level tables (a code within the first level, with all 9 of its
  // bits): the refill past the range, which gives zeros, is asked for
  // exactly when that reach passes byte 2047. The block ends with 0 either
  // way: bits only looked at are not taken.
  for (int eob : {1, 3, 6, 8, 9, 10, 12, 15}) {
    // Code space in units of 2^-15.
    long left = 1L << 15;
    std::vector<uint16_t> lit(257, 0);
    lit[256] = static_cast<uint16_t>(eob);
    left -= 1L << (15 - eob);
    lit[255] = 9;
    left -= 1L << 6;
    int eights = 0;  // literals 0..eights-1 have 8 bits
    for (; eights < 255 && left >= (1L << 7); eights++) {
      lit[eights] = 8;
      left -= 1L << 7;
    }
    for (int bit = 14; bit >= 0; bit--) {
      if (left & (1L << bit)) lit.push_back(static_cast<uint16_t>(15 - bit));
    }
    ASSERT_LE(lit.size(), 286u);
    const PrefixCode code = MakePrefixCode(lit);
    uint32_t pattern = 0;  // the end-of-block code, first bit in bit 0
    for (int b = 0; b < eob; b++) pattern |= ((code.codes[256] >> (eob - 1 - b)) & 1u) << b;
    const int reach = MultiLevelReach(lit, pattern);
    ASSERT_GE(reach, eob);
    for (int slack = 0; slack <= reach - eob + 1; slack++) {
      BitWriter w;
      PutBlockHeader(w, true, 2);
      PutDynamicHeader(w, static_cast<int>(lit.size()), 1, RunLengthOps(Concat(lit, {1})));
      const long start = 2048L * 8 - slack - eob;
      long fill = start - static_cast<long>(BitsWritten(w));
      ASSERT_GT(fill, 100);
      Bytes expected;
      const long nines = fill % 8;
      for (long n = 0; n < nines; n++) {
        PutSymbol(w, code, 255);
        expected.push_back(255);
      }
      for (long n = 0; n < (fill - 9 * nines) / 8; n++) {
        PutSymbol(w, code, static_cast<int>(n % eights));
        expected.push_back(static_cast<uint8_t>(n % eights));
      }
      ASSERT_EQ(static_cast<long>(BitsWritten(w)), start);
      PutSymbol(w, code, 256);
      w.bytes.resize(2048);
      w.bytes.resize(2048 + 64, 0xFF);  // past the range: never read
      for (bool fast : {true, false}) {
        TestEngine().FastDecoding = fast;
        DecodeOptions options;
        options.compressedSize = 2048;
        ExpectDecodes(w.bytes, expected, options);
        EXPECT_EQ(TestEngine().CompressedRead > 2048, reach - eob > slack)
            << "L " << eob << " reach " << reach << " slack " << slack << " fast " << fast;
        EXPECT_FALSE(TestEngine().InputExhausted);
      }
      TestEngine().FastDecoding = true;
    }
  }
}

TEST(InflateFlags, TestedOnlyBeforeCodesAndStoredBytes) {
  Bytes storedEmpty, storedBad, storedData, fixed, dynamicOverlong, dynamicGood;
  {
    BitWriter w;
    PutStoredBlock(w, true, {});
    storedEmpty = w.bytes;
  }
  {
    BitWriter w;
    PutStoredBlock(w, true, ToBytes("x"), 0x1234);
    storedBad = w.bytes;
  }
  {
    BitWriter w;
    PutStoredBlock(w, true, ToBytes("data"));
    storedData = w.bytes;
  }
  {
    BitWriter w;
    PutFixedBlock(w, true, Literals("fixed"));
    fixed = w.bytes;
  }
  {
    std::vector<CodeLengthOp> ops = RunLengthOps(PlainLiteralLengths());
    ops.push_back({18, 100});
    BitWriter w;
    PutBlockHeader(w, true, 2);
    PutDynamicHeader(w, 257, 1, ops);
    dynamicOverlong = w.bytes;
  }
  {
    BitWriter w;
    PutDynamicBlock(w, true, PlainLiteralLengths(), {1}, Literals("dyn"));
    dynamicGood = w.bytes;
  }
  struct Case {
    const char* name;
    const Bytes* stream;
    bool abort, exhausted;
    int result;
  };
  const std::vector<Case> cases = {
      {"stored length 0, abort", &storedEmpty, true, false, kExtractAborted},
      {"stored length 0, input out", &storedEmpty, false, true, kExtractReadError},
      {"stored length 0, both", &storedEmpty, true, true, kExtractAborted},
      {"stored complement is checked first", &storedBad, true, true, kExtractBadData},
      {"stored bytes, abort", &storedData, true, false, kExtractAborted},
      {"fixed block, input out", &fixed, false, true, kExtractReadError},
      {"fixed block, abort", &fixed, true, false, kExtractAborted},
      {"dynamic lengths read without the flags", &dynamicOverlong, true, true, kExtractBadData},
      {"dynamic block, abort", &dynamicGood, true, false, kExtractAborted},
      {"no flags", &dynamicGood, false, false, kExtractOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FlagRun run = InflateWithFlags(*c.stream, c.abort, c.exhausted);
    EXPECT_EQ(run.result, c.result);
    if (c.result != kExtractOk) {
      EXPECT_TRUE(run.output.empty());
    }
  }
}

// ---- Round trips ----

// A complete code over `symbols` (at least 2) with lengths up to maxLen:
// random leaves of a binary tree are split until there is one per symbol.
std::vector<uint16_t> RandomCompleteLengths(size_t count, std::vector<int> symbols, int maxLen,
                                            std::mt19937& rng) {
  std::vector<int> depth = {0};
  while (depth.size() < symbols.size()) {
    size_t i;
    do {
      i = rng() % depth.size();
    } while (depth[i] >= maxLen);
    depth[i]++;
    depth.push_back(depth[i]);
  }
  std::shuffle(symbols.begin(), symbols.end(), rng);
  std::vector<uint16_t> lengths(count, 0);
  for (size_t k = 0; k < symbols.size(); k++) lengths[symbols[k]] = static_cast<uint16_t>(depth[k]);
  return lengths;
}

std::vector<Token> RandomTokens(std::mt19937& rng, size_t produced, size_t n) {
  std::vector<Token> tokens;
  const int alphabet = 1 + static_cast<int>(rng() % 256);
  for (size_t i = 0; i < n; i++) {
    const uint32_t r = rng() % 100;
    if (r < 55 || (produced == 0 && r < 90)) {
      tokens.push_back(Lit(static_cast<int>(rng() % alphabet)));
      produced++;
      continue;
    }
    int length = rng() % 4 == 0 ? 3 + static_cast<int>(rng() % 256) : 3 + static_cast<int>(rng() % 20);
    if (rng() % 10 == 0) length = 258;
    int distance;
    const uint32_t d = rng() % 10;
    if (d < 4) distance = 1 + static_cast<int>(rng() % 8);
    else if (d < 9) distance = 1 + static_cast<int>(rng() % std::max<size_t>(1, std::min<size_t>(produced, 32768)));
    else distance = 32768 - static_cast<int>(rng() % 100);
    tokens.push_back(Match(length, distance));
    produced += length;
  }
  return tokens;
}

TEST(InflateRoundTrip, RandomBlocksOfEveryType) {
  std::mt19937 rng(31337);
  for (int stream = 0; stream < 40; stream++) {
    SCOPED_TRACE("stream " + std::to_string(stream));
    BitWriter w;
    Bytes expected;
    const int blocks = 1 + static_cast<int>(rng() % 8);
    for (int b = 0; b < blocks; b++) {
      const bool final = b + 1 == blocks;
      const int type = static_cast<int>(rng() % 3);
      if (type == 0) {
        const Bytes data = Pattern(rng() % (rng() % 3 == 0 ? 65536 : 300), rng());
        PutStoredBlock(w, final, data);
        expected.insert(expected.end(), data.begin(), data.end());
        continue;
      }
      const std::vector<Token> tokens = RandomTokens(rng, expected.size(), rng() % 4000);
      if (type == 1) {
        PutFixedBlock(w, final, tokens);
      } else {
        std::vector<bool> usedLit(288, false), usedDist(32, false);
        usedLit[256] = true;
        for (const Token& t : tokens) {
          int symbol, bits, value;
          if (t.literal >= 0) {
            usedLit[t.literal] = true;
            continue;
          }
          LengthSymbol(t.length, &symbol, &bits, &value);
          usedLit[symbol] = true;
          DistanceSymbol(t.distance, &symbol, &bits, &value);
          usedDist[symbol] = true;
        }
        // Some unused symbols get codes too, 286/287/30/31 included.
        for (int v = 0; v < 288; v++) usedLit[v] = usedLit[v] || rng() % 8 == 0;
        for (int v = 0; v < 32; v++) usedDist[v] = usedDist[v] || rng() % 8 == 0;
        std::vector<int> litSymbols, distSymbols;
        for (int v = 0; v < 288; v++)
          if (usedLit[v]) litSymbols.push_back(v);
        for (int v = 0; v < 32; v++)
          if (usedDist[v]) distSymbols.push_back(v);
        if (distSymbols.size() < 2) distSymbols = {0, 1};
        const int litMax = 9 + static_cast<int>(rng() % 7);
        const int distMax = 5 + static_cast<int>(rng() % 11);
        std::vector<uint16_t> lit = RandomCompleteLengths(288, litSymbols, litMax, rng);
        std::vector<uint16_t> dist = RandomCompleteLengths(32, distSymbols, distMax, rng);
        // Send only as many lengths as needed (at least 257 and 1).
        while (lit.size() > 257 && lit.back() == 0) lit.pop_back();
        while (dist.size() > 1 && dist.back() == 0) dist.pop_back();
        PutDynamicBlock(w, final, lit, dist, tokens);
      }
      Expand(tokens, expected);
    }
    ExpectDecodes(w.bytes, expected);
  }
}

// How Python's zlib is to compress one input: level, strategy and, when
// flushEvery is not 0, a sync flush (an empty stored block) after every
// flushEvery bytes.
struct ZlibSetting {
  int level, strategy;
  size_t flushEvery;
};

// Raw deflate of every input with every setting, in one run of Python's zlib
// (its start-up dominates a run); result [input][setting]. Empty on failure.
std::vector<std::vector<Bytes>> ZlibDeflateAll(const std::vector<Bytes>& inputs,
                                               const std::vector<ZlibSetting>& settings) {
  char dirName[] = "/tmp/dezip-inflate-XXXXXX";
  if (mkdtemp(dirName) == nullptr) return {};
  const std::string dir = dirName;
  auto inPath = [&](size_t i) { return dir + "/in" + std::to_string(i); };
  auto outPath = [&](size_t i, size_t j) { return dir + "/out" + std::to_string(i) + "_" + std::to_string(j); };
  std::ofstream jobs(dir + "/jobs");
  for (size_t i = 0; i < inputs.size(); i++) {
    std::ofstream f(inPath(i), std::ios::binary);
    f.write(reinterpret_cast<const char*>(inputs[i].data()), static_cast<std::streamsize>(inputs[i].size()));
    for (size_t j = 0; j < settings.size(); j++)
      jobs << inPath(i) << ' ' << outPath(i, j) << ' ' << settings[j].level << ' ' << settings[j].strategy
           << ' ' << settings[j].flushEvery << '\n';
  }
  jobs.close();
  const std::string script =
      "import sys, zlib\n"
      "for line in open(sys.argv[1]):\n"
      "    src, dst, level, strategy, every = line.split()\n"
      "    level, strategy, every = int(level), int(strategy), int(every)\n"
      "    d = open(src, 'rb').read()\n"
      "    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)\n"
      "    out = []\n"
      "    step = every or max(1, len(d))\n"
      "    for i in range(0, len(d), step):\n"
      "        out.append(c.compress(d[i:i + step]))\n"
      "        if every: out.append(c.flush(zlib.Z_SYNC_FLUSH))\n"
      "    out.append(c.flush())\n"
      "    open(dst, 'wb').write(b''.join(out))\n";
  const std::string command = "python3 -c \"" + [&] {
    std::string s;
    for (char ch : script) {
      if (ch == '"' || ch == '\\' || ch == '$' || ch == '`') s += '\\';
      s += ch;
    }
    return s;
  }() + "\" " + dir + "/jobs";
  const int status = std::system(command.c_str());
  std::vector<std::vector<Bytes>> streams;
  if (status == 0) {
    streams.resize(inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
      for (size_t j = 0; j < settings.size(); j++) {
        std::ifstream f(outPath(i, j), std::ios::binary);
        streams[i].emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        std::remove(outPath(i, j).c_str());
      }
    }
  }
  for (size_t i = 0; i < inputs.size(); i++) std::remove(inPath(i).c_str());
  std::remove((dir + "/jobs").c_str());
  rmdir(dir.c_str());
  return streams;
}

Bytes TextLike(size_t n, uint32_t seed) {
  static const char* words[] = {"the ", "window ", "slides ", "over ", "32768 ", "bytes, ",
                                "and ", "copies ", "reach ", "back\n", "deflate ", "huffman "};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const char* word = words[rng() % 12];
    out.insert(out.end(), word, word + std::char_traits<char>::length(word));
  }
  out.resize(n);
  return out;
}

TEST(InflateRoundTrip, PythonZlibStreams) {
  struct Data {
    const char* name;
    Bytes bytes;
  };
  Bytes runs;
  for (int i = 0; i < 200; i++) runs.insert(runs.end(), 1 + (i * 37) % 700, static_cast<uint8_t>(i));
  Bytes mixed = TextLike(70000, 3);
  const Bytes noise = Pattern(50000, 4);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  const Bytes more = TextLike(90000, 5);
  mixed.insert(mixed.end(), more.begin(), more.end());
  const std::vector<Data> inputs = {
      {"empty", {}},
      {"one byte", {42}},
      {"text", TextLike(300000, 1)},
      {"random", Pattern(100000, 2)},
      {"runs", runs},
      {"zeros", Bytes(200000, 0)},
      {"mixed", mixed},
  };
  const std::vector<ZlibSetting> settings = {{1, 0, 0}, {6, 0, 0}, {9, 0, 0}, {0, 0, 0}, {6, 1, 0},
                                             {6, 2, 0}, {6, 3, 0}, {6, 4, 0}, {6, 0, 7001}};
  std::vector<Bytes> plain;
  for (const Data& d : inputs) plain.push_back(d.bytes);
  const std::vector<std::vector<Bytes>> streams = ZlibDeflateAll(plain, settings);
  ASSERT_EQ(streams.size(), inputs.size()) << "python3 with zlib is needed for this test";
  for (size_t i = 0; i < inputs.size(); i++) {
    for (size_t j = 0; j < settings.size(); j++) {
      const ZlibSetting& s = settings[j];
      SCOPED_TRACE(std::string(inputs[i].name) + " level " + std::to_string(s.level) + " strategy " +
                   std::to_string(s.strategy) + " flush " + std::to_string(s.flushEvery));
      ASSERT_FALSE(streams[i][j].empty());
      ExpectDecodes(streams[i][j], inputs[i].bytes);
    }
  }
}

}  // namespace
