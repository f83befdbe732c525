// inflate.cc -- methods 8 and 9: decodes deflate (RFC 1951) and Deflate64 data
// through the history ring.
//
// Blocks are decoded one after another into the history (inflate.h), whose
// halves double as the dictionary for copies (32768 bytes, Deflate64 65536);
// a full half goes to FlushWindow and the rest once after the final block.
// Each dynamic block's two codes are built once into packed tables that both
// loops read; each format's fixed codes' are built once and kept. This is the careful decoder: every step is checked in the
// order the format gives it. While FastDecoding is on, the loop heads hand
// over to the fast loops of inflate_fast.cc where they are safe.
#include "engine/inflate.h"

#include <bit>
#include <cstring>
#include <new>

#include "engine/huffman.h"
#include "engine/streams.h"

namespace {

// ---- Format constants (RFC 1951, 3.2.5 to 3.2.7) ----

constexpr int kLiteralCodes = 288;      // literal/length symbols 0..287, 286/287 invalid
constexpr int kDistanceCodes = 32;      // distance symbols 0..31, 30/31 invalid but in Deflate64
constexpr int kCodeLengthCodes = 19;    // code-length alphabet 0..18
constexpr int kFirstLengthSymbol = 257; // symbols below are literals (0..255) and end of block
// One list holds the literal/length and then the distance lengths, read as one sequence.
constexpr int kLengthListSize = kLiteralCodes + kDistanceCodes;
static_assert(kLengthListSize == 320);

// Extra-bit count that marks a symbol as an invalid code in the data.
constexpr uint16_t kInvalidExtra = kHuffInvalid;

// Lookup widths: 7/5 cover every fixed code but the 8- and 9-bit literal
// codes in one read; 7 covers every code-length code (its lengths are 3-bit
// numbers, at most 7); 9/6 suit the dynamic codes that compressors make.
constexpr int kFixedLiteralWidth = 7;
constexpr int kFixedDistanceWidth = 5;
constexpr int DeflateLiteralWidth = 9;
constexpr int DeflateDistanceWidth = 6;

// Dynamic header fields: HLIT, HDIST, HCLEN and their offsets.
constexpr int kLiteralCountBits = 5, kLiteralCountBase = 257;
constexpr int kDistanceCountBits = 5, kDistanceCountBase = 1;
constexpr int kCodeLengthCountBits = 4, kCodeLengthCountBase = 4;
constexpr int kCodeLengthLengthBits = 3;
static_assert(kLiteralCountBase + 31 == kLiteralCodes);
static_assert(kDistanceCountBase + 31 == kDistanceCodes);
static_assert(kCodeLengthCountBase + 15 == kCodeLengthCodes);

static_assert(kRepeatZeroLong + 1 == kCodeLengthCodes, "18 is the last code-length symbol");

// Block types of the 2-bit header field.
constexpr uint32_t kBlockStored = 0;
constexpr uint32_t kBlockFixed = 1;
constexpr uint32_t kBlockDynamic = 2;

constexpr uint8_t DeflateCodeLengthOrder[kCodeLengthCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                             11, 4,  12, 3, 13, 2, 14, 1, 15};

// Base lengths and extra bits of literal/length symbols 257..287.
constexpr uint16_t DeflateLengthBase[kLiteralCodes - kFirstLengthSymbol] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27, 31,
    35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
constexpr uint16_t DeflateLengthExtra[kLiteralCodes - kFirstLengthSymbol] = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
    3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, kInvalidExtra, kInvalidExtra};

// Base distances and extra bits of distance symbols 0..31.
constexpr uint16_t DeflateDistanceBase[kDistanceCodes] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,    49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0,     0};
constexpr uint16_t DeflateDistanceExtra[kDistanceCodes] = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, kInvalidExtra, kInvalidExtra};

// Deflate64 (FORMATS.md): symbol 285 is base 3 with 16 extra bits, distance
// symbols 30 and 31 have 14 extra bits each.
constexpr uint16_t Deflate64LengthBase[kLiteralCodes - kFirstLengthSymbol] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27, 31,
    35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3,   0,  0};
constexpr uint16_t Deflate64LengthExtra[kLiteralCodes - kFirstLengthSymbol] = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
    3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16, kInvalidExtra, kInvalidExtra};
constexpr uint16_t Deflate64DistanceBase[kDistanceCodes] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,    49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint16_t Deflate64DistanceExtra[kDistanceCodes] = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// The longest match (symbol 285) is deflate's; the farthest distance
// (symbol 29 with all 13 extra bits, Deflate64's 31 with 14) is exactly the
// window. Deflate64's symbol 285 reaches 65538, past the window itself.
constexpr uint32_t kMaxMatch = 258;
static_assert(DeflateLengthBase[285 - kFirstLengthSymbol] == kMaxMatch && kMaxMatch == kFastMatchMax);
static_assert(DeflateLengthBase[284 - kFirstLengthSymbol] + (1u << 5) - 1 == kMaxMatch);
static_assert(Deflate64LengthBase[284 - kFirstLengthSymbol] + (1u << 5) - 1 == kMaxMatch);
static_assert(DeflateDistanceBase[29] + (1u << DeflateDistanceExtra[29]) - 1 == kWindowSize);
static_assert(Deflate64DistanceBase[31] + (1u << Deflate64DistanceExtra[31]) - 1 == 2 * kWindowSize);
static_assert(Deflate64DistanceBase[30] == Deflate64DistanceBase[29] + (1u << 13) &&
              Deflate64DistanceBase[31] == Deflate64DistanceBase[30] + (1u << 14));

// Every symbol's packed entry without its code bits (inflate.h), made at
// compile time from a format's tables: literals and the end of block, then
// lengths (a length that may pass the fast loop's bound, Deflate64's 285,
// marked kPackLong); distances; the code-length symbols as literals of their
// number. Symbols that must not occur are invalid.
struct SymbolResults {
  uint32_t literals[kLiteralCodes];
  uint32_t distances[kDistanceCodes];
  uint32_t codeLengths[kCodeLengthCodes];
};
constexpr uint32_t BaseEntry(uint16_t base, uint16_t extra, bool length) {
  if (extra == kInvalidExtra) return kPackInvalid;
  const bool longLength = length && base + (1u << extra) - 1 > kFastMatchMax;
  return extra | static_cast<uint32_t>(base) << 16 | (longLength ? kPackLong : 0);
}
constexpr SymbolResults MakeResults(const uint16_t* lengthBase, const uint16_t* lengthExtra,
                                    const uint16_t* distanceBase, const uint16_t* distanceExtra) {
  SymbolResults r{};
  for (int v = 0; v < 256; v++) r.literals[v] = kPackLiteral | static_cast<uint32_t>(v) << 16;
  r.literals[256] = kPackEnd;
  for (int v = kFirstLengthSymbol; v < kLiteralCodes; v++)
    r.literals[v] = BaseEntry(lengthBase[v - kFirstLengthSymbol], lengthExtra[v - kFirstLengthSymbol], true);
  for (int v = 0; v < kDistanceCodes; v++) r.distances[v] = BaseEntry(distanceBase[v], distanceExtra[v], false);
  for (int v = 0; v < kCodeLengthCodes; v++) r.codeLengths[v] = kPackLiteral | static_cast<uint32_t>(v) << 16;
  return r;
}
constexpr SymbolResults kDeflateResults =
    MakeResults(DeflateLengthBase, DeflateLengthExtra, DeflateDistanceBase, DeflateDistanceExtra);
constexpr SymbolResults kDeflate64Results =
    MakeResults(Deflate64LengthBase, Deflate64LengthExtra, Deflate64DistanceBase, Deflate64DistanceExtra);
static_assert(kDeflate64Results.literals[285] == (16 | 3u << 16 | kPackLong));
static_assert(kDeflateResults.literals[285] == 258u << 16 && kDeflateResults.distances[30] == kPackInvalid);

// What tells the two formats apart; everything else is one code. Made where
// a decode starts (a table of pointers would be writable data to relocate).
struct InflateFormat {
  int number;                    // 0 deflate, 1 Deflate64: which fixed tables
  uint32_t window;               // history and flush unit: 32768 or 65536 bytes
  int fixedDistanceCodes;        // distance symbols a fixed block gives codes to (30, 32)
  const SymbolResults* results;  // the entries of its symbols
};
InflateFormat FormatOf(bool deflate64) {
  if (deflate64) return {1, 2 * kWindowSize, kDistanceCodes, &kDeflate64Results};
  return {0, kWindowSize, 30, &kDeflateResults};
}

// Fixed code lengths (RFC 1951, 3.2.6).
constexpr uint16_t FixedLiteralLength(int symbol) {
  return symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
}
constexpr uint16_t kFixedDistanceLength = 5;

}  // namespace

namespace {

// ---- Building the tables ----

// deflate's code lengths are 0..15 (code-length codes 0..7).
constexpr int kMaxCodeLength = 15;
// Room for the first level and the sub-tables: a sub-table is opened by a
// code longer than the first level and is at most 2^(15 - root) entries
// wide, so a code of n symbols needs at most 2^root + n * 2^(15 - root).
constexpr int kLiteralEntries = (1 << kLiteralRootBits) + kLiteralCodes * (1 << (kMaxCodeLength - kLiteralRootBits));
constexpr int kDistanceEntries =
    (1 << kDistanceRootBits) + kDistanceCodes * (1 << (kMaxCodeLength - kDistanceRootBits));

// A code as BuildHuffmanTable is given it.
struct CodeLengths {
  const uint16_t* lengths;
  int count;
  const uint32_t* results;  // each symbol's entry without its code bits (SymbolResults)
};

// Lengths are counted in four runs of `part` symbols each (the last run
// takes the rest too), each with its own counters, so that neighbours of
// the same length do not wait for each other's count.
constexpr int kRuns = 4;

// A code judged as BuildHuffmanTable judges it.
struct CodeShape {
  int counts[kMaxCodeLength + 1];
  int runCounts[kRuns][kMaxCodeLength + 1];
  int part;
  int shortest;          // 0 for the empty set
  int longest;
  int32_t freePatterns;  // patterns of `longest` bits that no code takes
  int result;            // kHuffComplete, kHuffIncomplete or kHuffBadInput
};

CodeShape JudgeCode(const uint16_t* lengths, int count) {
  CodeShape shape{};
  const int part = count / kRuns;
  shape.part = part;
  for (int v = 0; v < part; v++) {
    for (int run = 0; run < kRuns; run++) shape.runCounts[run][lengths[run * part + v]]++;
  }
  for (int v = kRuns * part; v < count; v++) shape.runCounts[kRuns - 1][lengths[v]]++;
  for (int l = 0; l <= kMaxCodeLength; l++) {
    for (int run = 0; run < kRuns; run++) shape.counts[l] += shape.runCounts[run][l];
  }
  if (shape.counts[0] == count) {
    shape.result = kHuffComplete;  // the empty set
    return shape;
  }
  shape.shortest = 1;
  while (shape.counts[shape.shortest] == 0) shape.shortest++;
  shape.longest = kMaxCodeLength;
  while (shape.counts[shape.longest] == 0) shape.longest--;
  int32_t free = int32_t{1} << shape.shortest;
  for (int len = shape.shortest; len < shape.longest; len++) {
    free -= shape.counts[len];
    if (free < 0) break;
    free *= 2;
  }
  if (free >= 0) free -= shape.counts[shape.longest];
  shape.freePatterns = free;
  if (free < 0) {
    shape.result = kHuffBadInput;
  } else {
    // A single 1-bit code counts as complete: its free pattern is invalid.
    shape.result = (free != 0 && shape.longest != 1) ? kHuffIncomplete : kHuffComplete;
  }
  return shape;
}

// The entry of `symbol` without its code bits (added when placed).
inline uint32_t SymbolEntry(const CodeLengths& code, int symbol) { return code.results[symbol]; }

// The next code of `length` bits after `code`, counting with the bit order
// reversed (the code's first bit is bit 0): the highest clear bit is set and
// the bits above it cleared. All ones wraps to 0.
inline uint32_t NextReversedCode(uint32_t code, int length) {
  const uint32_t ones = (1u << length) - 1;
  if (code == ones) return 0;
  const uint32_t bit = 1u << std::bit_width(code ^ ones) >> 1;
  return (code & (bit - 1)) | bit;
}

// Packs a code that JudgeCode did not refuse into `table` (`capacity`
// entries) with a first level of `root` bits. False only when the room is
// short, which the sizes above rule out. The empty set packs as all invalid.
bool Pack(const CodeLengths& code, const CodeShape& shape, int root, uint32_t* table, int capacity) {
  const int longest = shape.longest;
  const uint32_t rootSize = 1u << root;

  // Symbols by length, then by symbol number: canonical order. The symbols
  // without a code go first, so that every symbol is placed without a test.
  uint16_t all[kHuffMaxSymbols];
  {
    int next[kMaxCodeLength + 1];
    next[0] = 0;
    for (int l = 0; l < kMaxCodeLength; l++) next[l + 1] = next[l] + shape.counts[l];
    for (int v = 0; v < code.count; v++) all[next[code.lengths[v]]++] = static_cast<uint16_t>(v);
  }
  const uint16_t* const sorted = all + shape.counts[0];

  // The first level, one length at a time: the codes of length l go into the
  // first 2^l entries, which are then doubled, so that a short code fills
  // every entry that shares its bits. Patterns no code takes stay invalid.
  // The code value is kept with its first bit in bit 0; appending zero bits
  // to a canonical code leaves that value as it is.
  uint32_t codeValue = 0;
  int listed = 0;
  table[0] = kPackInvalid;
  table[1] = kPackInvalid;
  uint32_t filled = 2;
  for (int l = 1; l <= root; l++) {
    if ((1u << l) > filled) {
      std::memcpy(table + filled, table, filled * sizeof table[0]);
      filled *= 2;
    }
    for (int n = 0; n < shape.counts[l]; n++) {
      uint32_t entry = SymbolEntry(code, sorted[listed++]);
      if (!(entry & kPackInvalid)) entry += static_cast<uint32_t>(l) | static_cast<uint32_t>(l) << 8;
      table[codeValue] = entry;
      codeValue = NextReversedCode(codeValue, l);
    }
  }

  // Longer codes: a sub-table per first-level pattern, as wide as the codes
  // that follow under that pattern need.
  int left[kMaxCodeLength + 1];
  for (int l = 0; l <= kMaxCodeLength; l++) left[l] = shape.counts[l];
  uint32_t next = rootSize;
  uint32_t current = rootSize;  // no first-level pattern opened yet
  uint32_t subStart = 0, subSize = 0;
  for (int l = root + 1; l <= longest; l++) {
    for (int n = 0; n < shape.counts[l]; n++) {
      const uint32_t prefix = codeValue & (rootSize - 1);
      if (prefix != current) {
        int bits = l - root;
        int32_t space = int32_t{1} << bits;
        for (int k = l;; k++) {
          space -= left[k];
          if (space <= 0 || k == longest) break;
          bits++;
          space *= 2;
        }
        if (next + (1u << bits) > static_cast<uint32_t>(capacity)) return false;
        current = prefix;
        subStart = next;
        subSize = 1u << bits;
        next += subSize;
        for (uint32_t j = 0; j < subSize; j++) table[subStart + j] = kPackInvalid;
        table[prefix] = kPackLink | static_cast<uint32_t>(root) | static_cast<uint32_t>(bits) << 8 |
                        subStart << 16;
      }
      uint32_t entry = SymbolEntry(code, sorted[listed++]);
      const int bits = l - root;
      if (!(entry & kPackInvalid)) entry += static_cast<uint32_t>(bits) | static_cast<uint32_t>(bits) << 8;
      for (uint32_t j = codeValue >> root; j < subSize; j += 1u << bits) table[subStart + j] = entry;
      left[l]--;
      codeValue = NextReversedCode(codeValue, l);
    }
  }
  return true;
}

// What stands behind one InflateTable.
struct TableStore {
  uint32_t* entries;
  int capacity;
  InflateLevel* levels;  // levelRoom of them, levelCount in use
  uint32_t levelRoom;
  uint32_t levelCount;
  uint16_t* firstLevels;  // firstLevelRoom of them, 0 but where levels of depth firstBits stand
  uint32_t firstLevelRoom;
  int firstBits;
};

void AddLevel(TableStore& store, const InflateLevel& level) {
  if (store.levelCount == store.levelRoom) {
    const uint32_t room = store.levelRoom == 0 ? 64 : 2 * store.levelRoom;
    auto* grown = static_cast<InflateLevel*>(AllocBlock(room * sizeof(InflateLevel)));
    if (store.levelCount != 0) std::memcpy(grown, store.levels, store.levelCount * sizeof(InflateLevel));
    if (store.levels != nullptr) FreeBlock(store.levels, store.levelRoom * sizeof(InflateLevel));
    store.levels = grown;
    store.levelRoom = room;
  }
  store.levels[store.levelCount++] = level;
}

// The levels of the multi-level tables BuildHuffmanTable makes for `shape`
// with a first level of `firstBits` index bits: its table opening (step 7.1)
// and closing (7.5) over the codes longer than firstBits, dummy codes (the
// free patterns, as codes of `longest` bits) included.
void FindLevels(const CodeShape& shape, int firstBits, int endLength, TableStore& store) {
  const int longest = shape.longest;
  int counts[kMaxCodeLength + 1];
  for (int l = 0; l <= kMaxCodeLength; l++) counts[l] = shape.counts[l];
  counts[longest] += shape.freePatterns;

  // The first code longer than firstBits, canonical, then reversed.
  uint32_t canonical = 0;
  for (int l = 1; l <= firstBits; l++) canonical = (canonical + static_cast<uint32_t>(counts[l])) << 1;
  uint32_t code = 0;
  for (int b = 0; b <= firstBits; b++) code |= ((canonical >> (firstBits - b)) & 1u) << b;

  struct Open {
    int depth;
    int bits;
    uint32_t opened;
    uint32_t level;
  };
  Open stack[kMaxCodeLength + 1];
  int top = 0;
  stack[0] = Open{0, firstBits, 0, 0};
  for (int length = firstBits + 1; length <= longest; length++) {
    for (int left = counts[length]; left > 0; left--) {
      while (length > stack[top].depth + stack[top].bits) {
        const int reach = stack[top].depth + stack[top].bits;
        int widest = longest - reach;
        if (widest > firstBits) widest = firstBits;
        const int bits = SubTableBits(counts, length, left, reach, widest, endLength);
        const uint32_t prefix = code & ((1u << reach) - 1);
        AddLevel(store, InflateLevel{static_cast<uint16_t>(prefix), static_cast<uint8_t>(reach),
                                     static_cast<uint8_t>(reach + bits), 0});
        top++;
        stack[top] = Open{reach, bits, code, store.levelCount - 1};
      }
      code = NextReversedCode(code, length);
      while (top > 0 && (code & ((1u << stack[top].depth) - 1)) != stack[top].opened) {
        store.levels[stack[top].level].end = store.levelCount;
        top--;
      }
    }
  }
  for (; top > 0; top--) store.levels[stack[top].level].end = store.levelCount;
}

// Builds `store` for a code JudgeCode did not refuse: the packed entries and
// the careful loop's requests, for a first level of `wanted` bits clamped to
// the lengths present. False only if the room ran short (it cannot).
bool BuildTable(const CodeLengths& code, const CodeShape& shape, int wanted, int root, TableStore& store,
                InflateTable* table) {
  for (uint32_t n = 0; n < store.levelCount; n++) {
    if (store.levels[n].depth == store.firstBits) store.firstLevels[store.levels[n].prefix] = 0;
  }
  store.levelCount = 0;
  store.firstBits = 0;
  if (!Pack(code, shape, root, store.entries, store.capacity)) return false;
  if (shape.longest != 0) {
    int first = wanted;
    if (first < shape.shortest) first = shape.shortest;
    if (first > shape.longest) first = shape.longest;
    store.firstBits = first;
    if (shape.longest > first) {
      // Sub-tables end where the end-of-block code ends.
      const int endLength = code.count > 256 ? code.lengths[256] : kHuffMaxBits;
      FindLevels(shape, first, endLength, store);
      const uint32_t room = 1u << first;
      if (store.firstLevelRoom < room) {
        if (store.firstLevels != nullptr) FreeBlock(store.firstLevels, store.firstLevelRoom * sizeof(uint16_t));
        store.firstLevels = static_cast<uint16_t*>(AllocBlock(room * sizeof(uint16_t)));
        std::memset(store.firstLevels, 0, room * sizeof(uint16_t));
        store.firstLevelRoom = room;
      }
      for (uint32_t n = 0; n < store.levelCount; n++) {
        if (store.levels[n].depth == first) store.firstLevels[store.levels[n].prefix] = static_cast<uint16_t>(n + 1);
      }
    }
  }
  *table = InflateTable{store.entries, root, store.firstBits, store.levels, store.levelCount, store.firstLevels};
  return true;
}

void ReleaseStore(TableStore& store) {
  if (store.levels != nullptr) FreeBlock(store.levels, store.levelRoom * sizeof(InflateLevel));
  if (store.firstLevels != nullptr) FreeBlock(store.firstLevels, store.firstLevelRoom * sizeof(uint16_t));
  store = TableStore{store.entries, store.capacity, nullptr, 0, 0, nullptr, 0, 0};
}

}  // namespace

// The fixed codes are at most 9 and 5 bits long: no sub-tables.
constexpr int kFixedLiteralEntries = 1 << kLiteralRootBits;
constexpr int kFixedDistanceEntries = 1 << kDistanceRootBits;

// One format's fixed-code tables, built by its first fixed block and kept.
struct FixedTables {
  uint32_t literalEntries[kFixedLiteralEntries];
  uint32_t distanceEntries[kFixedDistanceEntries];
  TableStore literalStore{literalEntries, kFixedLiteralEntries, nullptr, 0, 0, nullptr, 0, 0};
  TableStore distanceStore{distanceEntries, kFixedDistanceEntries, nullptr, 0, 0, nullptr, 0, 0};
  bool built = false;
  InflateTable literals{};
  InflateTable distances{};
};

// An engine's tables: the dynamic block's in hand, each format's fixed
// codes', and the history ring, kept from entry to entry.
struct InflateTables {
  uint32_t literalEntries[kLiteralEntries];
  uint32_t distanceEntries[kDistanceEntries];
  TableStore literals{literalEntries, kLiteralEntries, nullptr, 0, 0, nullptr, 0, 0};
  TableStore distances{distanceEntries, kDistanceEntries, nullptr, 0, 0, nullptr, 0, 0};
  FixedTables fixed[2];  // deflate, Deflate64
  InflateHistory history;
};

namespace {

InflateTables& TablesOf(Engine& e) {
  if (e.Inflate == nullptr) e.Inflate = new (AllocBlock(sizeof(InflateTables))) InflateTables;
  return *e.Inflate;
}

// Builds a format's fixed tables; false only if the fixed codes were refused
// (they cannot be).
bool BuildFixedTables(const InflateFormat& format, FixedTables& fixed) {
  uint16_t lengths[kLiteralCodes];
  for (int v = 0; v < kLiteralCodes; v++) lengths[v] = FixedLiteralLength(v);
  const CodeLengths literals{lengths, kLiteralCodes, format.results->literals};
  const CodeShape literalShape = JudgeCode(lengths, kLiteralCodes);
  if (literalShape.result != kHuffComplete ||
      !BuildTable(literals, literalShape, kFixedLiteralWidth, kLiteralRootBits, fixed.literalStore,
                  &fixed.literals))
    return false;
  uint16_t distanceLengths[kDistanceCodes];
  const int count = format.fixedDistanceCodes;
  for (int v = 0; v < count; v++) distanceLengths[v] = kFixedDistanceLength;
  const CodeLengths distances{distanceLengths, count, format.results->distances};
  // Deflate's is incomplete: the patterns of symbols 30 and 31 are free and
  // decode as invalid. Deflate64's is complete.
  const CodeShape distanceShape = JudgeCode(distanceLengths, count);
  if (distanceShape.result == kHuffBadInput ||
      !BuildTable(distances, distanceShape, kFixedDistanceWidth, kDistanceRootBits, fixed.distanceStore,
                  &fixed.distances))
    return false;
  fixed.built = true;
  return true;
}

// Takes (or keeps) a history ring for `window`; the block is kept for the
// next entries and grows only for a larger window.
void TakeHistory(InflateHistory& h, uint32_t window) {
  const uint32_t room = 2 * window + kHistoryTail;
  if (h.room < room) {
    if (h.base != nullptr) FreeBlock(h.base, h.room);
    h.base = static_cast<uint8_t*>(AllocBlock(room));
    h.room = room;
  }
  h.window = window;
}

}  // namespace

namespace {


// Puts one byte at WindowPos and flushes a full half. False when the flush failed.
inline bool PutByte(Engine& e, uint32_t window, uint8_t b) {
  e.Window[e.WindowPos++] = b;
  if (e.WindowPos == window) return InflateFlushFullWindow(e);
  return true;
}

// Decodes one code on the bits of BitBuffer, dropping the code's bits (not
// its extra bits); kPackInvalid for an invalid code. It asks for bits as the
// multi-level tables did (see InflateLevel): firstBits, then the reach of
// every deeper table on the code's path. The bits above BitCount are 0, so
// an index that takes more bits than are held finds the right entry for
// every code no longer than the bits held: entries repeat over the bits
// beyond their code.
uint32_t DecodeCode(Engine& e, const InflateTable& table) {
  if (table.firstBits == 0) return kPackInvalid;
  NeedBits(e, table.firstBits);
  const uint32_t rootMask = (1u << table.rootBits) - 1;
  uint32_t entry = table.entries[e.BitBuffer & rootMask];
  if (!(entry & (kPackLink | kPackInvalid)) && PackField(entry, 8, 0xF) <= static_cast<uint32_t>(table.firstBits)) {
    DumpBits(e, static_cast<int>(PackField(entry, 8, 0xF)));
    return entry;
  }
  // A longer code or an invalid pattern: follow the deeper tables' requests.
  if (table.levelCount != 0) {
    uint32_t at = table.firstLevels[e.BitBuffer & MaskBits[table.firstBits]];
    while (at != 0) {
      const InflateLevel& level = table.levels[at - 1];
      NeedBits(e, level.reach);
      const uint32_t held = e.BitBuffer & MaskBits[level.reach];
      at = 0;
      for (uint32_t below = static_cast<uint32_t>(&level - table.levels) + 1; below < level.end;) {
        const InflateLevel& next = table.levels[below];
        if (next.depth == level.reach && next.prefix == held) {
          at = below + 1;
          break;
        }
        below = next.end;
      }
    }
  }
  entry = table.entries[e.BitBuffer & rootMask];
  uint32_t bits = 0;
  if (entry & kPackLink) {
    bits = static_cast<uint32_t>(table.rootBits);
    entry = table.entries[(entry >> 16) + ((e.BitBuffer >> table.rootBits) & MaskBits[PackField(entry, 8, 0xF)])];
  }
  if (entry & kPackInvalid) return kPackInvalid;
  DumpBits(e, static_cast<int>(bits + PackField(entry, 8, 0xF)));
  return entry;
}

// The extra bits of an entry DecodeCode gave.
inline int ExtraBits(uint32_t entry) { return static_cast<int>((entry & 0xFF) - PackField(entry, 8, 0xF)); }

// Takes `bits` (0..16) extra bits and adds them to `base`.
inline uint32_t TakeExtra(Engine& e, uint32_t base, int bits) {
  NeedBits(e, bits);
  const uint32_t value = base + (e.BitBuffer & MaskBits[bits]);
  DumpBits(e, bits);
  return value;
}

// The base of a length entry (below kPackLong) or of a distance entry.
inline uint32_t LengthBase(uint32_t entry) { return PackField(entry, 16, 0x7FFF); }
inline uint32_t DistanceBase(uint32_t entry) { return entry >> 16; }

// The result when a decoding loop stopped on a flag.
int FlagResult(Engine& e) { return e.AbortRequested ? kExtractAborted : kExtractReadError; }

}  // namespace

InflateHistory& InflateHistoryOf(Engine& e) { return TablesOf(e).history; }

bool InflateFlushFullWindow(Engine& e) {
  InflateHistory& h = e.Inflate->history;
  if (!FlushWindow(e, h.window)) return false;
  const uint32_t past = e.WindowPos - h.window;  // written past the half by the fast loop
  if (e.Window == h.base) {
    e.Window = h.base + h.window;
  } else {
    // The upper half: what was written past it goes to the ring's start.
    if (past != 0) std::memcpy(h.base, h.base + 2 * h.window, past);
    e.Window = h.base;
  }
  e.WindowPos = past;
  e.InflateWindowFull = true;
  return true;
}

// Copies `length` bytes from `distance` bytes back, in chunks that end where
// the source reaches the end of the ring or the destination the end of the
// half. False when a flush failed.
bool InflateCopyMatch(Engine& e, uint32_t length, uint32_t distance) {
  const InflateHistory& h = e.Inflate->history;
  const uint32_t window = h.window;
  uint32_t remaining = length;
  if (!e.InflateWindowFull && distance > e.WindowPos) {
    // The first distance - WindowPos source bytes lie before the entry's
    // first byte (the ring's first, Window is still the lower half), where
    // no output is: they read as zeros. The rest starts at its first byte.
    uint32_t zeros = distance - e.WindowPos;
    if (zeros > remaining) zeros = remaining;
    remaining -= zeros;
    while (zeros > 0) {
      uint32_t chunk = window - e.WindowPos;
      if (chunk > zeros) chunk = zeros;
      std::memset(e.Window + e.WindowPos, 0, chunk);
      e.WindowPos += chunk;
      zeros -= chunk;
      if (e.WindowPos == window && !InflateFlushFullWindow(e)) return false;
    }
  }
  const uint8_t* const ringEnd = h.base + 2 * window;
  while (remaining > 0) {
    uint8_t* const to = e.Window + e.WindowPos;
    const uint8_t* from = to - distance;
    if (from < h.base) from += 2 * window;  // the upper half's bytes
    uint32_t chunk = window - e.WindowPos;
    if (chunk > remaining) chunk = remaining;
    if (from > to && static_cast<uint32_t>(ringEnd - from) < chunk) chunk = static_cast<uint32_t>(ringEnd - from);
    if (from > to || static_cast<uint32_t>(to - from) >= chunk) {
      // Apart: one move.
      std::memmove(to, from, chunk);
    } else {
      // The source less than chunk bytes behind: forward, byte by byte, so
      // that bytes just written are copied again.
      for (uint32_t n = 0; n < chunk; n++) to[n] = from[n];
    }
    e.WindowPos += chunk;
    remaining -= chunk;
    if (e.WindowPos == window && !InflateFlushFullWindow(e)) return false;
  }
  return true;
}

namespace {

int InflateBlock(Engine& e, const InflateFormat& format, int* lastBlock);

// Decodes every block of the entry into the history ring and flushes what
// the last half holds. Window points into the ring meanwhile and is given
// back as it was.
int InflateRun(Engine& e, const InflateFormat& format) {
  InflateTables& t = TablesOf(e);
  TakeHistory(t.history, format.window);
  uint8_t* const window = e.Window;
  e.Window = t.history.base;
  e.InputPos = 0;
  e.InputLast = -1;
  e.WindowPos = 0;
  e.InflateWindowFull = false;
  e.BitCount = 0;
  e.BitBuffer = 0;
  int result = kExtractOk;
  int lastBlock = 0;
  do {
    result = InflateBlock(e, format, &lastBlock);
  } while (result == kExtractOk && lastBlock == 0);
  if (result == kExtractOk && !FlushWindow(e, e.WindowPos)) result = kExtractWriteError;
  e.Window = window;
  return result;
}

int InflateStored(Engine& e, uint32_t window);
int InflateFixed(Engine& e, const InflateFormat& format);
int InflateDynamic(Engine& e, const InflateFormat& format);

int InflateBlock(Engine& e, const InflateFormat& format, int* lastBlock) {
  NeedBits(e, 1);
  *lastBlock = static_cast<int>(e.BitBuffer & 1);
  DumpBits(e, 1);
  NeedBits(e, 2);
  const uint32_t type = e.BitBuffer & 3;
  DumpBits(e, 2);
  switch (type) {
    case kBlockStored: return InflateStored(e, format.window);
    case kBlockFixed: return InflateFixed(e, format);
    case kBlockDynamic: return InflateDynamic(e, format);
    default: return kExtractBadData;
  }
}

int InflateStored(Engine& e, uint32_t window) {
  DumpBits(e, e.BitCount % 8);
  NeedBits(e, 16);
  uint16_t length = static_cast<uint16_t>(e.BitBuffer & 0xFFFF);
  DumpBits(e, 16);
  NeedBits(e, 16);
  if (length != static_cast<uint16_t>(~e.BitBuffer & 0xFFFF)) return kExtractBadData;
  DumpBits(e, 16);
  while (length > 0 && !e.AbortRequested && !e.InputExhausted) {
    if (e.FastDecoding) {
      const int fast = InflateStoredFast(e, &length);
      if (fast != kInflateFastStopped) return fast;
      if (length == 0) break;
    }
    length--;
    NeedBits(e, 8);
    if (!PutByte(e, window, static_cast<uint8_t>(e.BitBuffer & 0xFF))) return kExtractWriteError;
    DumpBits(e, 8);
  }
  if (e.AbortRequested || e.InputExhausted) return FlagResult(e);
  return kExtractOk;
}

int InflateCodes(Engine& e, uint32_t window, const InflateTable& literals, const InflateTable& distances);

int InflateFixed(Engine& e, const InflateFormat& format) {
  FixedTables& fixed = TablesOf(e).fixed[format.number];
  if (!fixed.built && !BuildFixedTables(format, fixed)) return kExtractBadData;
  return InflateCodes(e, format.window, fixed.literals, fixed.distances);
}

}  // namespace

void InflateReset(Engine& e) {
  if (e.Inflate == nullptr) return;
  InflateTables& t = *e.Inflate;
  ReleaseStore(t.literals);
  ReleaseStore(t.distances);
  for (FixedTables& fixed : t.fixed) {
    ReleaseStore(fixed.literalStore);
    ReleaseStore(fixed.distanceStore);
  }
  if (t.history.base != nullptr) FreeBlock(t.history.base, t.history.room);
  t.~InflateTables();
  FreeBlock(e.Inflate, sizeof(InflateTables));
  e.Inflate = nullptr;
}

namespace {

int InflateDynamic(Engine& e, const InflateFormat& format) {
  NeedBits(e, kLiteralCountBits);
  const int literalCount = kLiteralCountBase + static_cast<int>(e.BitBuffer & MaskBits[kLiteralCountBits]);
  DumpBits(e, kLiteralCountBits);
  NeedBits(e, kDistanceCountBits);
  const int distanceCount =
      kDistanceCountBase + static_cast<int>(e.BitBuffer & MaskBits[kDistanceCountBits]);
  DumpBits(e, kDistanceCountBits);
  NeedBits(e, kCodeLengthCountBits);
  const int codeLengthCount =
      kCodeLengthCountBase + static_cast<int>(e.BitBuffer & MaskBits[kCodeLengthCountBits]);
  DumpBits(e, kCodeLengthCountBits);

  // Room past the lengths for the fast loop's whole-run stores. Only the
  // code-length code's lengths are read before they are written: the ones
  // not sent are 0; the literal/length and distance lengths are all sent.
  uint16_t lengths[kLengthListSize + kCodeLengthsSlop];
  std::memset(lengths, 0, kCodeLengthCodes * sizeof lengths[0]);
  for (int j = 0; j < codeLengthCount; j++) {
    NeedBits(e, kCodeLengthLengthBits);
    lengths[DeflateCodeLengthOrder[j]] = static_cast<uint16_t>(e.BitBuffer & MaskBits[kCodeLengthLengthBits]);
    DumpBits(e, kCodeLengthLengthBits);
  }

  // The code-length code: refused unless complete and not empty. Its width
  // is its longest code, so one lookup decodes every symbol.
  const CodeShape codeLengthShape = JudgeCode(lengths, kCodeLengthCodes);
  if (codeLengthShape.result != kHuffComplete || codeLengthShape.longest == 0) return kExtractBadData;
  uint32_t codeLengths[kCodeLengthEntries];
  if (!Pack(CodeLengths{lengths, kCodeLengthCodes, format.results->codeLengths}, codeLengthShape,
            kCodeLengthWidth, codeLengths, kCodeLengthEntries))
    return kExtractBadData;
  const int codeLengthWidth = codeLengthShape.longest;

  // The literal/length and distance lengths, as one sequence.
  const int total = literalCount + distanceCount;
  uint16_t previous = 0;
  int filled = 0;
  while (filled < total) {
    if (e.FastDecoding) {
      const int fast = InflateCodeLengthsFast(e, codeLengths, lengths, total, &filled, &previous);
      if (fast != kInflateFastStopped) return fast;
      if (filled == total) break;
    }
    NeedBits(e, codeLengthWidth);
    const uint32_t entry = codeLengths[e.BitBuffer & (kCodeLengthEntries - 1)];
    // Only a single 1-bit code-length code leaves a free pattern (result 0);
    // meeting it is the incomplete code's fault.
    if (entry & kPackInvalid) return kExtractBadData;
    DumpBits(e, static_cast<int>(PackField(entry, 8, 0xF)));
    const uint16_t symbol = static_cast<uint16_t>(entry >> 16);
    if (symbol < kRepeatPrevious) {
      lengths[filled++] = symbol;
      previous = symbol;
      continue;
    }
    int repeat;
    uint16_t value;
    if (symbol == kRepeatPrevious) {
      repeat = TakeExtra(e, 3, 2);
      value = previous;
    } else if (symbol == kRepeatZeroShort) {
      repeat = TakeExtra(e, 3, 3);
      value = 0;
      previous = 0;
    } else {  // kRepeatZeroLong: the table holds no symbol above it
      repeat = TakeExtra(e, 11, 7);
      value = 0;
      previous = 0;
    }
    if (filled + repeat > total) return kExtractBadData;
    for (int n = 0; n < repeat; n++) lengths[filled++] = value;
  }

  // An incomplete literal/length code is refused.
  const CodeShape literalShape = JudgeCode(lengths, literalCount);
  if (literalShape.result != kHuffComplete) return kExtractBadData;
  InflateTable literals{};
  if (!BuildTable(CodeLengths{lengths, literalCount, format.results->literals},
                  literalShape, DeflateLiteralWidth, kLiteralRootBits,
                  TablesOf(e).literals, &literals))
    return kExtractBadData;

  // An incomplete distance code is used as it stands, and all-zero lengths
  // give the empty set, enough for a block of literals only.
  const CodeShape distanceShape = JudgeCode(lengths + literalCount, distanceCount);
  if (distanceShape.result == kHuffBadInput) return kExtractBadData;
  InflateTable distances{};
  if (!BuildTable(CodeLengths{lengths + literalCount, distanceCount, format.results->distances},
                  distanceShape, DeflateDistanceWidth, kDistanceRootBits,
                  TablesOf(e).distances, &distances))
    return kExtractBadData;
  return InflateCodes(e, format.window, literals, distances);
}

int InflateCodes(Engine& e, uint32_t window, const InflateTable& literals, const InflateTable& distances) {
  while (!e.AbortRequested && !e.InputExhausted) {
    if (e.FastDecoding && InflateFastMayRun(e)) {
      const int fast = InflateCodesFast(e, literals, distances);
      if (fast != kInflateFastStopped) return fast;
    }
    const uint32_t code = DecodeCode(e, literals);
    if (code & kPackInvalid) return kExtractBadData;
    if (code & kPackLiteral) {
      if (!PutByte(e, window, static_cast<uint8_t>(code >> 16))) return kExtractWriteError;
      continue;
    }
    if (code & kPackEnd) return kExtractOk;

    const uint32_t length = TakeExtra(e, LengthBase(code), ExtraBits(code));
    const uint32_t far = DecodeCode(e, distances);
    if (far & kPackInvalid) return kExtractBadData;
    const uint32_t distance = TakeExtra(e, DistanceBase(far), ExtraBits(far));
    if (!InflateCopyMatch(e, length, distance)) return kExtractWriteError;
  }
  return FlagResult(e);
}

}  // namespace

int Inflate(Engine& e) { return InflateRun(e, FormatOf(false)); }
int Inflate64(Engine& e) { return InflateRun(e, FormatOf(true)); }

