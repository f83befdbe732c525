// huffman_test.cc -- decoding tables checked by decoding every bit pattern
// against canonical codes computed here (RFC 1951, 3.2.2), not by the builder.
#include "engine/huffman.h"

#include "support/decode_harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

constexpr uint16_t kLengthBase[31] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,
                                      17, 19, 23, 27, 31, 35, 43, 51,  59,  67,  83,
                                      99, 115, 131, 163, 195, 227, 258, 0, 0};
constexpr uint16_t kLengthExtra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                       3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
constexpr uint16_t kDistanceBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,
                                        17,   25,   33,   49,   65,   97,    129,   193,
                                        257,  385,  513,  769,  1025, 1537,  2049,  3073,
                                        4097, 6145, 8193, 12289, 16385, 24577, 0, 0};
constexpr uint16_t kDistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 99, 99};

// Heap bytes in use, as the C library counts them (0 where unknown).
size_t HeapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  return mallinfo2().uordblks;
#else
  return 0;
#endif
}

// Runs `cycle` (a build and whatever release it owes) many times and gives
// the heap's growth over the later runs. The first runs settle the
// allocator's per-size caches, which count as in use; after that a cycle
// that releases all it took leaves the count where it was, while one that
// leaks even the smallest block (3 entries, 48 bytes) grows it every time.
constexpr int kLeakCycles = 20;
constexpr size_t kSmallestBlock = 3 * sizeof(HuffmanEntry);
template <typename Cycle>
size_t HeapGrowth(Cycle cycle) {
  for (int i = 0; i < 3; i++) cycle();
  const size_t before = HeapInUse();
  for (int i = 0; i < kLeakCycles; i++) cycle();
  const size_t after = HeapInUse();
  return after > before ? after - before : 0;
}
constexpr size_t kLeakThreshold = kLeakCycles * kSmallestBlock;

struct Code {
  int symbol;        // -1 for a dummy (free) pattern
  int length;
  uint32_t pattern;  // the code with its first bit in bit 0
};

uint32_t Reverse(uint32_t value, int bits) {
  uint32_t r = 0;
  for (int b = 0; b < bits; b++) r |= ((value >> b) & 1u) << (bits - 1 - b);
  return r;
}

// Canonical codes as RFC 1951 gives them (bl_count / next_code), followed by
// the free patterns of the longest length in the same order. Empty when the
// lengths are over-subscribed.
std::vector<Code> CanonicalCodes(const std::vector<uint16_t>& lengths) {
  int count[17] = {};
  int maxLen = 0;
  for (uint16_t l : lengths) {
    if (l != 0) count[l]++;
    if (l > maxLen) maxLen = l;
  }
  uint32_t next[18] = {};
  uint32_t code = 0;
  for (int bits = 1; bits <= 16; bits++) {
    code = (code + count[bits - 1]) << 1;  // count[0] stays 0
    next[bits] = code;
  }
  std::vector<Code> codes;
  for (int len = 1; len <= 16; len++) {
    for (size_t v = 0; v < lengths.size(); v++) {
      if (lengths[v] == len) {
        codes.push_back({static_cast<int>(v), len, Reverse(next[len], len)});
        next[len]++;
      }
    }
  }
  if (maxLen > 0) {
    for (uint32_t c = next[maxLen]; c < (1u << maxLen); c++) {
      codes.push_back({-1, maxLen, Reverse(c, maxLen)});
    }
  }
  return codes;
}

// Kraft sum in units of 2^-16: 65536 is complete, less incomplete, more over-subscribed.
uint64_t KraftUnits(const std::vector<uint16_t>& lengths) {
  uint64_t sum = 0;
  for (uint16_t l : lengths)
    if (l != 0 && l <= 16) sum += uint64_t{1} << (16 - l);
  return sum;
}

// A table descent as the decoders make it, over the bits of `input` (first bit in bit 0).
struct Descent {
  bool invalid = false;
  const HuffmanEntry* entry = nullptr;
  int consumed = 0;
  std::vector<const HuffmanEntry*> tables;  // every table indexed, first-level first
};

Descent Decode(HuffmanTable table, int width, uint32_t input) {
  Descent descent;
  if (table == nullptr) {
    descent.invalid = true;
    return descent;
  }
  descent.tables.push_back(table);
  const HuffmanEntry* e = &table[input & ((1u << width) - 1)];
  while (e->Operation > kHuffLiteral) {
    if (e->Operation == kHuffInvalid || descent.tables.size() > 16) {
      descent.invalid = true;
      return descent;
    }
    descent.consumed += e->Bits;
    input >>= e->Bits;
    const int x = e->Operation - kHuffLiteral;
    const HuffmanEntry* sub = e->SubTable;
    if (sub == nullptr) {
      descent.invalid = true;  // a link without a table: caught by the checks below
      descent.entry = e;
      return descent;
    }
    descent.tables.push_back(sub);
    e = &sub[input & ((1u << x) - 1)];
  }
  descent.consumed += e->Bits;
  descent.entry = e;
  return descent;
}

struct Lists {
  int simpleCount;
  const uint16_t* bases;
  const uint16_t* extra;
};

// What the entry of symbol v must hold.
void ExpectedEntry(const Lists& lists, int v, int* operation, int* value) {
  if (v < lists.simpleCount) {
    *operation = v < 256 ? kHuffLiteral : kHuffEndOfBlock;
    *value = v;
  } else {
    *operation = lists.extra[v - lists.simpleCount] & 0xFF;
    *value = lists.bases[v - lists.simpleCount];
  }
}

// Decodes every code (with random bits after it) and every free pattern, and
// checks the block chain: the first-level table first, then each sub-table in
// the order its first code comes in canonical order, each header recording
// the table's size, and no block that no lookup reaches.
void CheckTables(HuffmanTable table, int width, const std::vector<uint16_t>& lengths,
                 const Lists& lists) {
  const std::vector<Code> codes = CanonicalCodes(lengths);
  ASSERT_FALSE(codes.empty());
  ASSERT_NE(table, nullptr);
  std::mt19937 rng(12345);
  std::vector<const HuffmanEntry*> order;  // tables in the order first reached
  std::set<const HuffmanEntry*> seen;
  std::map<const HuffmanEntry*, uint32_t> sizeFromLinks;
  sizeFromLinks[table] = 1u << width;
  for (const Code& code : codes) {
    for (int trial = 0; trial < 3; trial++) {
      const uint32_t noise = trial == 0 ? 0 : (code.length >= 32 ? 0 : (rng() << code.length));
      const Descent descent = Decode(table, width, code.pattern | noise);
      for (const HuffmanEntry* t : descent.tables) {
        if (seen.insert(t).second) order.push_back(t);
      }
      if (code.symbol < 0) {
        EXPECT_TRUE(descent.invalid) << "free pattern " << code.pattern << " of length " << code.length;
        continue;
      }
      int operation, value;
      ExpectedEntry(lists, code.symbol, &operation, &value);
      if (operation == kHuffInvalid) {  // a symbol the lists mark as invalid
        EXPECT_TRUE(descent.invalid) << "symbol " << code.symbol;
        continue;
      }
      ASSERT_FALSE(descent.invalid) << "symbol " << code.symbol;
      EXPECT_EQ(descent.entry->Operation, operation) << "symbol " << code.symbol;
      EXPECT_EQ(descent.entry->Value, value) << "symbol " << code.symbol;
      EXPECT_EQ(descent.entry->SubTable, nullptr) << "symbol " << code.symbol;
      EXPECT_EQ(descent.consumed, code.length) << "symbol " << code.symbol;
    }
  }
  // Sizes of linked tables from their links.
  for (const HuffmanEntry* t : order) {
    const uint32_t n = HuffmanTableEntries(t);
    for (uint32_t i = 0; i < n; i++) {
      const HuffmanEntry& e = t[i];
      if (e.Operation > kHuffLiteral && e.Operation != kHuffInvalid) {
        ASSERT_NE(e.SubTable, nullptr);
        sizeFromLinks[e.SubTable] = 1u << (e.Operation - kHuffLiteral);
      }
    }
  }
  std::vector<const HuffmanEntry*> chain;
  for (const HuffmanEntry* t = table; t != nullptr; t = (t - 1)->SubTable) {
    chain.push_back(t);
    ASSERT_LE(chain.size(), 100000u) << "chain does not end";
    const HuffmanEntry& header = *(t - 1);
    EXPECT_EQ(header.Operation, 0);
    EXPECT_EQ(header.Bits, 0);
    ASSERT_TRUE(sizeFromLinks.count(t)) << "a chained block that no link reaches";
    EXPECT_EQ(HuffmanTableEntries(t), sizeFromLinks[t]);
  }
  EXPECT_EQ(chain, order);
}

// Reference results from the Kraft sum alone.
int ExpectedResult(const std::vector<uint16_t>& lengths) {
  int used = 0, maxLen = 0;
  for (uint16_t l : lengths) {
    if (l > 16) return kHuffBadInput;
    if (l) used++;
    if (l > maxLen) maxLen = l;
  }
  if (used == 0) return kHuffComplete;
  const uint64_t kraft = KraftUnits(lengths);
  if (kraft > 65536) return kHuffBadInput;
  if (kraft == 65536) return kHuffComplete;
  return maxLen == 1 ? kHuffComplete : kHuffIncomplete;
}

int Build(const std::vector<uint16_t>& lengths, const Lists& lists, int16_t* width,
          HuffmanTable* table) {
  return BuildHuffmanTable(TestEngine(), lengths.data(), static_cast<int>(lengths.size()), lists.simpleCount,
                           lists.bases, lists.extra, table, width);
}

std::vector<uint16_t> FixedLiteralLengths() {
  std::vector<uint16_t> l(288);
  for (int v = 0; v < 288; v++) l[v] = v < 144 ? 8 : v < 256 ? 9 : v < 280 ? 7 : 8;
  return l;
}

struct SmallCase {
  const char* name;
  std::vector<uint16_t> lengths;
  int16_t widthIn;
  int result;
  int16_t widthOut;
};

TEST(HuffmanBuild, SmallCodes) {
  const std::vector<SmallCase> cases = {
      {"one 1-bit code", {0, 1, 0}, 7, kHuffComplete, 1},
      {"two 1-bit codes", {1, 1}, 7, kHuffComplete, 1},
      {"one 2-bit code", {0, 0, 2}, 7, kHuffIncomplete, 2},
      {"1,2,3,3", {3, 3, 2, 1}, 2, kHuffComplete, 2},
      {"width raised to the shortest length", {0, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
       2, kHuffComplete, 4},
      {"width 9 lowered to the longest length 7",
       std::vector<uint16_t>(128, 7), 9, kHuffComplete, 7},
      {"width 0 raised", {2, 2, 2, 2}, 0, kHuffComplete, 2},
      {"incomplete with sub-tables", {1, 3, 5, 7, 9, 11}, 4, kHuffIncomplete, 4},
  };
  for (const SmallCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Lists lists{static_cast<int>(c.lengths.size()), nullptr, nullptr};
    int16_t width = c.widthIn;
    HuffmanTable table = nullptr;
    ASSERT_EQ(Build(c.lengths, lists, &width, &table), c.result);
    EXPECT_EQ(width, c.widthOut);
    EXPECT_EQ(HuffmanTableEntries(table), 1u << c.widthOut);
    CheckTables(table, width, c.lengths, lists);
    FreeHuffmanTable(TestEngine(), table);
  }
}

TEST(HuffmanBuild, OneBitCodeFreePatternIsInvalid) {
  const std::vector<uint16_t> lengths = {0, 0, 1};
  int16_t width = 5;
  HuffmanTable table = nullptr;
  ASSERT_EQ(Build(lengths, {3, nullptr, nullptr}, &width, &table), kHuffComplete);
  ASSERT_EQ(width, 1);
  EXPECT_EQ(table[0].Operation, kHuffLiteral);
  EXPECT_EQ(table[0].Value, 2);
  EXPECT_EQ(table[0].Bits, 1);
  EXPECT_EQ(table[1].Operation, kHuffInvalid);
  FreeHuffmanTable(TestEngine(), table);
}

TEST(HuffmanBuild, OneTwoBitCodeLeavesThreeInvalid) {
  const std::vector<uint16_t> lengths = {2};
  int16_t width = 2;
  HuffmanTable table = nullptr;
  ASSERT_EQ(Build(lengths, {1, nullptr, nullptr}, &width, &table), kHuffIncomplete);
  int invalid = 0;
  for (int i = 0; i < 4; i++) invalid += table[i].Operation == kHuffInvalid;
  EXPECT_EQ(invalid, 3);
  EXPECT_EQ(table[0].Operation, kHuffLiteral);
  FreeHuffmanTable(TestEngine(), table);
}

TEST(HuffmanBuild, EmptyAndBadInput) {
  struct Bad {
    const char* name;
    std::vector<uint16_t> lengths;
    int result;
  };
  const std::vector<Bad> cases = {
      {"all zero", std::vector<uint16_t>(19, 0), kHuffComplete},
      {"three 1-bit codes", {1, 1, 1}, kHuffBadInput},
      {"length 17", {1, 17, 1}, kHuffBadInput},
      {"over-subscribed at the longest length", {2, 2, 2, 3, 3, 3}, kHuffBadInput},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    const Lists lists{static_cast<int>(c.lengths.size()), nullptr, nullptr};
    int16_t width = 7;
    HuffmanTable table = reinterpret_cast<HuffmanTable>(&width);  // must be overwritten or unused
    const int result = Build(c.lengths, lists, &width, &table);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(result, ExpectedResult(c.lengths));
    EXPECT_LT(HeapGrowth([&] {
                int16_t w = 7;
                HuffmanTable t = nullptr;
                Build(c.lengths, lists, &w, &t);
              }),
              kLeakThreshold)
        << "a refused code left blocks allocated";
    if (result == kHuffComplete) {
      EXPECT_EQ(table, nullptr);
      EXPECT_EQ(width, 0);
      EXPECT_TRUE(Decode(table, width, 0).invalid);
      FreeHuffmanTable(TestEngine(), table);  // the empty set releases nothing
    }
  }
  // A length above 16 clears both outputs.
  const std::vector<uint16_t> seventeen = {17, 1, 1};
  int16_t width = 7;
  HuffmanTable table = reinterpret_cast<HuffmanTable>(&width);
  ASSERT_EQ(Build(seventeen, {3, nullptr, nullptr}, &width, &table), kHuffBadInput);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(width, 0);
}

TEST(HuffmanBuild, FixedLiteralLengthCode) {
  const std::vector<uint16_t> lengths = FixedLiteralLengths();
  const Lists lists{257, kLengthBase, kLengthExtra};
  int16_t width = 7;
  HuffmanTable table = nullptr;
  ASSERT_EQ(Build(lengths, lists, &width, &table), kHuffComplete);
  EXPECT_EQ(width, 7);
  CheckTables(table, width, lengths, lists);
  // 8-bit codes sit in 1-bit sub-tables, 9-bit codes in 2-bit sub-tables.
  for (const Code& code : CanonicalCodes(lengths)) {
    const HuffmanEntry& first = table[code.pattern & 0x7F];
    if (code.length == 7) {
      EXPECT_LE(first.Operation, kHuffLiteral);
    } else {
      EXPECT_EQ(first.Operation, kHuffLiteral + code.length - 7) << "symbol " << code.symbol;
      EXPECT_EQ(first.Bits, 7);
    }
  }
  EXPECT_EQ(Decode(table, width, CanonicalCodes(lengths)[0].pattern).entry->Operation,
            kHuffEndOfBlock);  // 256 has the first 7-bit code
  FreeHuffmanTable(TestEngine(), table);
}

TEST(HuffmanBuild, FixedDistanceCodeIsIncomplete) {
  const std::vector<uint16_t> lengths(30, 5);
  const Lists lists{0, kDistanceBase, kDistanceExtra};
  int16_t width = 5;
  HuffmanTable table = nullptr;
  ASSERT_EQ(Build(lengths, lists, &width, &table), kHuffIncomplete);
  EXPECT_EQ(width, 5);
  CheckTables(table, width, lengths, lists);
  // The patterns that symbols 30 and 31 would have are invalid.
  EXPECT_EQ(table[Reverse(30, 5)].Operation, kHuffInvalid);
  EXPECT_EQ(table[Reverse(31, 5)].Operation, kHuffInvalid);
  EXPECT_EQ(table[Reverse(29, 5)].Value, 24577);
  EXPECT_EQ(table[Reverse(29, 5)].Operation, 13);
  FreeHuffmanTable(TestEngine(), table);
}

TEST(HuffmanBuild, SingleLongCodeRaisesWidth) {
  std::vector<uint16_t> lengths(10, 0);
  lengths[4] = 15;
  int16_t width = 6;
  HuffmanTable table = nullptr;
  ASSERT_EQ(Build(lengths, {10, nullptr, nullptr}, &width, &table), kHuffIncomplete);
  EXPECT_EQ(width, 15);
  EXPECT_EQ(HuffmanTableEntries(table), 1u << 15);
  CheckTables(table, width, lengths, {10, nullptr, nullptr});
  FreeHuffmanTable(TestEngine(), table);
}

TEST(HuffmanBuild, SixteenBitFirstLevelRoundTripsItsSize) {
  // Codes of every length 1..16 and a second 16-bit one: a 2^16-entry first level.
  std::vector<uint16_t> lengths;
  for (int l = 1; l <= 16; l++) lengths.push_back(static_cast<uint16_t>(l));
  lengths.push_back(16);
  int16_t width = 16;
  HuffmanTable table = nullptr;
  const Lists lists{static_cast<int>(lengths.size()), nullptr, nullptr};
  ASSERT_EQ(Build(lengths, lists, &width, &table), kHuffComplete);
  EXPECT_EQ(width, 16);
  EXPECT_EQ(HuffmanTableEntries(table), 65536u);
  CheckTables(table, width, lengths, lists);
  FreeHuffmanTable(TestEngine(), table);
}

// Sub-table sizes worked out by hand. A sub-table takes the bits its first
// code needs, and more while the codes under it would leave the smaller
// table less than full: the next longer codes then fill the wider one.
TEST(HuffmanBuild, SubTableSizes) {
  struct SizeCase {
    const char* name;
    std::vector<uint16_t> lengths;
    int16_t width;
    std::vector<uint32_t> chainSizes;  // entries of each block, in chain order
  };
  std::vector<SizeCase> cases = {
      // Prefix 1: three 3-bit codes and a 4-bit pair fill 2 bits (4 = a + 1,
      // so no widening); the pair gets a 1-bit table at depth 3.
      {"exactly filled", {1, 3, 3, 3, 4, 4}, 1, {2, 4, 2}},
      // Prefix 1: one 3-bit code is too few for 2 bits; one more bit holds
      // it twice and the six 4-bit codes.
      {"one bit wider", {1, 3, 4, 4, 4, 4, 4, 4}, 1, {2, 8}},
      // Prefix 1111 at depth 4: a 6-bit code and twelve 8-bit codes; no 7-bit
      // code, so the table widens to 4 bits (the width, its limit).
      {"widened up to the width", {1, 2, 3, 4, 6, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}, 4, {16, 16}},
      // As above with four 7-bit codes: they fill 3 bits, and the 8-bit
      // codes take two 1-bit tables at depth 7.
      {"stopped by longer codes", {1, 2, 3, 4, 6, 7, 7, 7, 7, 8, 8, 8, 8}, 4, {16, 8, 2, 2}},
  };
  // Prefix 11 at depth 2: one 4-bit code, then forty-eight 8-bit codes. The
  // widening stops at the asked width (2 bits, after the first extra bit):
  // 3 bits, then six 3-bit tables at depth 5 for the 8-bit codes.
  std::vector<uint16_t> capped = {1, 2, 4};
  capped.insert(capped.end(), 48, 8);
  cases.push_back({"widening capped by the width", capped, 2, {4, 8, 8, 8, 8, 8, 8, 8}});
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(KraftUnits(c.lengths), 65536u);
    const Lists lists{static_cast<int>(c.lengths.size()), nullptr, nullptr};
    int16_t width = c.width;
    HuffmanTable table = nullptr;
    ASSERT_EQ(Build(c.lengths, lists, &width, &table), kHuffComplete);
    ASSERT_EQ(width, c.width);
    CheckTables(table, width, c.lengths, lists);
    std::vector<uint32_t> sizes;
    for (const HuffmanEntry* t = table; t != nullptr; t = (t - 1)->SubTable) {
      sizes.push_back(HuffmanTableEntries(t));
    }
    EXPECT_EQ(sizes, c.chainSizes);
    FreeHuffmanTable(TestEngine(), table);
  }
}

// A code in which symbol 256 has 12 bits and a few longer codes follow it:
// without the end-of-block rule the depth-9 sub-table would take 5 bits.
std::vector<uint16_t> TwelveBitEndOfBlockLengths() {
  std::vector<uint16_t> l(288, 0);
  for (int v = 0; v < 255; v++) l[v] = 8;
  l[255] = 9;
  l[256] = 12;
  for (int v = 257; v <= 263; v++) l[v] = 13;
  for (int v = 264; v <= 277; v++) l[v] = 14;
  return l;
}

TEST(HuffmanBuild, EndOfBlockLengthLimitsSubTables) {
  const std::vector<uint16_t> lengths = TwelveBitEndOfBlockLengths();
  ASSERT_EQ(KraftUnits(lengths), 65536u);
  const Lists lists{257, kLengthBase, kLengthExtra};
  int16_t width = 9;
  HuffmanTable table = nullptr;
  ASSERT_EQ(Build(lengths, lists, &width, &table), kHuffComplete);
  ASSERT_EQ(width, 9);
  CheckTables(table, width, lengths, lists);
  int depth9Tables = 0;
  for (uint32_t i = 0; i < 512; i++) {
    if (table[i].Operation > kHuffLiteral) {
      ASSERT_NE(table[i].Operation, kHuffInvalid);
      EXPECT_LE(table[i].Operation - kHuffLiteral, 3) << "depth-9 sub-table wider than 3 bits";
      depth9Tables++;
    }
  }
  EXPECT_GT(depth9Tables, 0);
  // The end-of-block code ends exactly at the end of its sub-table.
  const std::vector<Code> codes = CanonicalCodes(lengths);
  for (const Code& code : codes) {
    if (code.symbol != 256) continue;
    const Descent descent = Decode(table, width, code.pattern);
    ASSERT_EQ(descent.tables.size(), 2u);
    EXPECT_EQ(descent.entry->Bits, 3);
    EXPECT_EQ(descent.entry->Operation, kHuffEndOfBlock);
  }
  FreeHuffmanTable(TestEngine(), table);
}

TEST(HuffmanBuild, RefusedIncompleteSetIsReleasedInFull) {
  // An incomplete code with several levels of sub-tables.
  std::vector<uint16_t> lengths = {1, 3, 5, 7, 9, 11, 13, 15, 16, 16, 16};
  int16_t width = 6;
  HuffmanTable table = nullptr;
  ASSERT_EQ(Build(lengths, {11, nullptr, nullptr}, &width, &table), kHuffIncomplete);
  EXPECT_NE(table, nullptr);
  EXPECT_NE((table - 1)->SubTable, nullptr) << "expected sub-tables in the chain";
  FreeHuffmanTable(TestEngine(), table);
  EXPECT_LT(HeapGrowth([&] {
              int16_t w = 6;
              HuffmanTable t = nullptr;
              Build(lengths, {11, nullptr, nullptr}, &w, &t);
              FreeHuffmanTable(TestEngine(), t);
            }),
            kLeakThreshold);
}

TEST(HuffmanBuild, MissingListsReleaseTakenBlocks) {
  // Symbols from simpleCount on have codes only at the longest lengths, so
  // the first-level table and sub-tables are taken before one is met.
  const std::vector<uint16_t> lengths = TwelveBitEndOfBlockLengths();
  struct Missing {
    const uint16_t* bases;
    const uint16_t* extra;
  };
  for (const Missing& m : {Missing{nullptr, kLengthExtra}, Missing{kLengthBase, nullptr},
                           Missing{nullptr, nullptr}}) {
    int16_t width = 9;
    HuffmanTable table = nullptr;
    EXPECT_EQ(Build(lengths, {257, m.bases, m.extra}, &width, &table), kHuffBadInput);
    EXPECT_LT(HeapGrowth([&] {
                int16_t w = 9;
                HuffmanTable t = nullptr;
                Build(lengths, {257, m.bases, m.extra}, &w, &t);
              }),
              kLeakThreshold);
  }
  // Without codes for those symbols the lists are not needed.
  std::vector<uint16_t> literals(288, 0);
  for (int v = 0; v < 256; v++) literals[v] = 8;
  int16_t width = 9;
  HuffmanTable table = nullptr;
  ASSERT_EQ(Build(literals, {257, nullptr, nullptr}, &width, &table), kHuffComplete);
  FreeHuffmanTable(TestEngine(), table);
}

// Random codes, complete, incomplete and over-subscribed, at every width.
TEST(HuffmanBuild, RandomCodesDecodeCanonically) {
  std::mt19937 rng(2024);
  int built[3] = {};
  for (int iteration = 0; iteration < 600; iteration++) {
    const int count = 1 + static_cast<int>(rng() % 288);
    const int maxLen = 1 + static_cast<int>(rng() % 16);
    std::vector<uint16_t> lengths(count);
    for (auto& l : lengths) l = (rng() % 3 == 0) ? 0 : static_cast<uint16_t>(1 + rng() % maxLen);
    // Mostly steer towards a valid code: lengthen codes while over-subscribed.
    if (rng() % 4 != 0) {
      while (KraftUnits(lengths) > 65536) {
        const size_t v = rng() % lengths.size();
        if (lengths[v] != 0 && lengths[v] < 16) lengths[v]++;
        else if (lengths[v] == 16) lengths[v] = 0;
      }
      // and sometimes complete it with codes at the longest length.
      if (rng() % 2 == 0) {
        for (size_t v = 0; v < lengths.size() && KraftUnits(lengths) < 65536; v++) {
          if (lengths[v] == 0) {
            int l = 1;
            while (l < 16 && KraftUnits(lengths) + (uint64_t{1} << (16 - l)) > 65536) l++;
            lengths[v] = static_cast<uint16_t>(l);
          }
        }
      }
    }
    const int simple = static_cast<int>(rng() % (count + 1));
    // Only sizes the lists cover.
    std::vector<uint16_t> bases(count), extra(count);
    for (int i = 0; i < count; i++) {
      bases[i] = static_cast<uint16_t>(rng());
      extra[i] = static_cast<uint16_t>(rng() % 15);
    }
    const Lists lists{simple, bases.data(), extra.data()};
    int16_t widthIn = static_cast<int16_t>(rng() % 18);
    int16_t width = widthIn;
    HuffmanTable table = nullptr;
    const int expected = ExpectedResult(lengths);
    SCOPED_TRACE("iteration " + std::to_string(iteration));
    const int result = BuildHuffmanTable(TestEngine(), lengths.data(), count, simple, bases.data(),
                                         extra.data(), &table, &width);
    ASSERT_EQ(result, expected);
    built[result]++;
    if (result == kHuffBadInput) continue;
    int kmin = 17, kmax = 0;
    for (uint16_t l : lengths) {
      if (l && l < kmin) kmin = l;
      if (l > kmax) kmax = l;
    }
    if (kmax == 0) {
      EXPECT_EQ(table, nullptr);
      EXPECT_EQ(width, 0);
      continue;
    }
    const int wantWidth = widthIn < kmin ? kmin : (widthIn > kmax ? kmax : widthIn);
    ASSERT_EQ(width, wantWidth);
    CheckTables(table, width, lengths, lists);
    FreeHuffmanTable(TestEngine(), table);
  }
  EXPECT_GT(built[kHuffComplete], 50);
  EXPECT_GT(built[kHuffIncomplete], 50);
  EXPECT_GT(built[kHuffBadInput], 20);
}

}  // namespace
