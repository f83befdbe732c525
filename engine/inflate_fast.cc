// inflate_fast.cc -- the fast inner loops of method 8 and their packed tables.
//
// They run only while the bytes already in InputBuffer and the room left in
// Window guarantee that no refill and no flush can happen: flags change only
// in FillInput and output leaves only through FlushWindow, so within these
// bounds the careful loop's flag tests are no-ops and both loops take the
// same steps. The careful loop picks up wherever these stop.
//
// The code loop keeps a 64-bit bit buffer of its own, refilled eight bytes at
// a time. At its exit the whole bytes it read ahead go back to InputPos, so
// every later bit request meets the buffer end exactly where the careful
// loop alone would have met it.
//
// It decodes with packed tables of its own, made from the same code lengths
// once BuildHuffmanTable has accepted them: 32-bit entries that hold a
// symbol's whole meaning (a literal, or a base with the bits to drop for the
// code and its extra bits together), a first level of up to 11 bits for
// literals/lengths and 8 for distances, and sub-tables for longer codes.
// Every pattern that decodes to no symbol in the block's tables (free
// patterns of an incomplete code, symbols marked invalid) is invalid here.
#include <cstring>

#include "engine/bits_fast.h"
#include "engine/copy_fast.h"
#include "engine/inflate.h"
#include "engine/streams.h"

namespace {

constexpr unsigned kMaxMatch = 258;
constexpr unsigned kWindowMask = kWindowSize - 1;
// The code loop's entry condition (see InflateCodesFast): two loads per
// step, and room in the window for a whole match, the bytes a copy stores
// past it, and one more byte.
constexpr int kFastStepBytes = 2 * kFastLoadBytes;
constexpr unsigned kCopyOver = 16;
constexpr unsigned kLastFastStart = kWindowSize - kMaxMatch - 1 - kCopyOver;

// ---- Packed entries ----
//
// bits 0..7   bits to drop: the code's bits at this level plus its extra
//             bits; in a link, the first level's index bits
// bits 8..11  the code's bits at this level (the extra bits follow them);
//             in a link, the sub-table's index bits
// bits 12..15 kind
// bits 16..31 literal byte, base value, or a link's sub-table offset
constexpr uint32_t kPackLiteral = 1u << 12;
constexpr uint32_t kPackEnd = 1u << 13;
constexpr uint32_t kPackLink = 1u << 14;
constexpr uint32_t kPackInvalid = 1u << 15;
constexpr int kPackMaxLength = 15;  // deflate's code lengths are 0..15
// First-level index bits, whatever the code's longest length: constant masks.
constexpr int kLiteralRootBits = 11;
constexpr int kDistanceRootBits = 8;
// Room for the first level and the sub-tables, with a margin over what the
// codes of 288 and 32 symbols need. A code that would need more is not
// packed, and the careful loop alone decodes its block.
constexpr int kLiteralCapacity = (1 << kLiteralRootBits) + 1024;
constexpr int kDistanceCapacity = (1 << kDistanceRootBits) + 512;
// The fixed codes are at most 9 and 5 bits long: no sub-tables.
constexpr int kFixedLiteralEntries = 1 << kLiteralRootBits;
constexpr int kFixedDistanceEntries = 1 << kDistanceRootBits;

uint32_t g_dynamicLiterals[kLiteralCapacity];
uint32_t g_dynamicDistances[kDistanceCapacity];
uint32_t g_fixedLiterals[kFixedLiteralEntries];
uint32_t g_fixedDistances[kFixedDistanceEntries];
bool g_fixedPacked = false;

// The block the packed tables stand for, by its table handles; not valid
// outside a block whose tables were packed.
struct PackedBlock {
  bool valid;
  HuffmanTable literalHandle;
  HuffmanTable distanceHandle;
  const uint32_t* literals;
  const uint32_t* distances;
};
PackedBlock g_block{};

constexpr uint32_t Field(uint32_t entry, int shift, uint32_t mask) { return (entry >> shift) & mask; }

// The entry of `symbol` without its code bits (added when placed).
uint32_t SymbolEntry(const InflateCodeLengths& code, int symbol) {
  if (symbol < code.simpleCount) return symbol < 256 ? (kPackLiteral | static_cast<uint32_t>(symbol) << 16) : kPackEnd;
  const uint32_t extra = code.extraBits[symbol - code.simpleCount] & 0xFF;
  if (extra == kHuffInvalid) return kPackInvalid;  // a symbol that must not occur
  return extra | static_cast<uint32_t>(code.bases[symbol - code.simpleCount]) << 16;
}

// Packs one code into `table` (`capacity` entries) with a first level of
// `root` bits. False when the code has a length the packed format does not
// take or needs more room; the lengths were accepted by BuildHuffmanTable,
// so they are not over-subscribed. The empty set packs as all invalid.
bool Pack(const InflateCodeLengths& code, int root, uint32_t* table, int capacity) {
  int counts[kPackMaxLength + 1] = {};
  for (int v = 0; v < code.count; v++) {
    if (code.lengths[v] > kPackMaxLength) return false;
    counts[code.lengths[v]]++;
  }
  int longest = kPackMaxLength;
  while (longest > 0 && counts[longest] == 0) longest--;
  const uint32_t rootSize = 1u << root;

  // Symbols by length, then by symbol number: canonical order.
  uint16_t sorted[kHuffMaxSymbols];
  int offset[kPackMaxLength + 2];
  offset[1] = 0;
  for (int l = 1; l <= kPackMaxLength; l++) offset[l + 1] = offset[l] + counts[l];
  {
    int next[kPackMaxLength + 1];
    for (int l = 1; l <= kPackMaxLength; l++) next[l] = offset[l];
    for (int v = 0; v < code.count; v++) {
      if (code.lengths[v] != 0) sorted[next[code.lengths[v]]++] = static_cast<uint16_t>(v);
    }
  }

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
    for (int n = 0; n < counts[l]; n++) {
      uint32_t entry = SymbolEntry(code, sorted[listed++]);
      if (!(entry & kPackInvalid)) entry += static_cast<uint32_t>(l) | static_cast<uint32_t>(l) << 8;
      table[codeValue] = entry;
      // The next code of length l, counting with the bit order reversed.
      uint32_t bit = 1u << (l - 1);
      while (codeValue & bit) {
        codeValue ^= bit;
        bit >>= 1;
      }
      codeValue |= bit;
    }
  }

  // Longer codes: a sub-table per first-level pattern, as wide as the codes
  // that follow under that pattern need.
  int left[kPackMaxLength + 1];
  for (int l = 0; l <= kPackMaxLength; l++) left[l] = counts[l];
  uint32_t next = rootSize;
  uint32_t current = rootSize;  // no first-level pattern opened yet
  uint32_t subStart = 0, subSize = 0;
  for (int l = root + 1; l <= longest; l++) {
    for (int n = 0; n < counts[l]; n++) {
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
      uint32_t bit = 1u << (l - 1);
      while (codeValue & bit) {
        codeValue ^= bit;
        bit >>= 1;
      }
      codeValue |= bit;
    }
  }
  return true;
}

// The copies of copy_fast.h with the bytes they store past the match put
// back as they were: they are the window's far past, which later matches
// may still reach.
static_assert(kCopyChunks16Slop <= kCopyOver && kCopyRepeatSlop <= kCopyOver);

// A source at least 16 bytes behind `out`, or anywhere ahead of it.
inline void CopyFar(uint8_t* out, const uint8_t* from, unsigned length) {
  uint8_t keep[kCopyOver];
  std::memcpy(keep, out + length, kCopyOver);
  CopyChunks16(out, from, length);
  std::memcpy(out + length, keep, kCopyOver);
}

// A source 1 to 15 bytes behind.
inline void CopyNear(uint8_t* out, unsigned distance, unsigned length) {
  if (distance == 1) {
    CopyRepeat(out, distance, length);  // a fill: no slop
    return;
  }
  uint8_t keep[kCopyOver];
  std::memcpy(keep, out + length, kCopyOver);
  CopyRepeat(out, distance, length);
  std::memcpy(out + length, keep, kCopyOver);
}


}  // namespace

void InflatePackBlock(const InflateCodeLengths& literalCode, const InflateCodeLengths& distanceCode,
                      bool fixedCodes, HuffmanTable literalTable, HuffmanTable distanceTable) {
  g_block = PackedBlock{};
  if (fixedCodes) {
    if (!g_fixedPacked) {
      if (!Pack(literalCode, kLiteralRootBits, g_fixedLiterals, kFixedLiteralEntries) ||
          !Pack(distanceCode, kDistanceRootBits, g_fixedDistances, kFixedDistanceEntries))
        return;
      g_fixedPacked = true;
    }
    g_block = PackedBlock{true, literalTable, distanceTable, g_fixedLiterals, g_fixedDistances};
  } else if (Pack(literalCode, kLiteralRootBits, g_dynamicLiterals, kLiteralCapacity) &&
             Pack(distanceCode, kDistanceRootBits, g_dynamicDistances, kDistanceCapacity)) {
    g_block = PackedBlock{true, literalTable, distanceTable, g_dynamicLiterals, g_dynamicDistances};
  }
}

void InflateUnpackBlock() { g_block = PackedBlock{}; }

void InflateFastReset() {
  g_block = PackedBlock{};
  g_fixedPacked = false;
}

// Entry condition of a step, and its arithmetic:
// - Bits: a step takes at most 15 + 5 + 15 + 13 = 48 bits (a literal/length
//   code and its extra bits, a distance code and its extra bits). The refill
//   at its head leaves 56 to 63 bits, which hold the literal/length code, its
//   extra bits and the distance's first-level bits; a second refill before
//   the distance's own bits makes room for the rest and the next code's
//   lookup. A step thus loads at most 2 x 8 bytes from where it starts, and
//   the careful loop's requests for the same step end within them: pos <=
//   FastInputLimit(16), no refill. Three literals in a row take at most
//   3 x 15 = 45 bits and leave 11 for the next lookup.
// - Window: a step writes at most 258 bytes and a copy stores up to 16 past
//   them (put back as they were); reaching the window's end means a flush,
//   so a step starts at or below 32768 - 258 - 16 - 1: no flush.
int InflateCodesFast(HuffmanTable literalTable, HuffmanTable distanceTable) {
  if (!g_block.valid || literalTable != g_block.literalHandle || distanceTable != g_block.distanceHandle)
    return kInflateFastStopped;
  const int32_t posLimit = FastInputLimit(kFastStepBytes);
  if (InputPos > posLimit || WindowPos > kLastFastStart) return kInflateFastStopped;

  FastBits reader = FastBitsBegin();
  const uint32_t beganAt = reader.pos;
  uint8_t* const window = Window;
  uint8_t* op = window + WindowPos;
  uint8_t* const opLimit = window + kLastFastStart;
  const uint32_t* const literals = g_block.literals;
  const uint32_t* const distances = g_block.distances;
  int result = kInflateFastStopped;

  FastRefill(reader);
  // The next code's first-level entry, looked up as soon as its bits are
  // there (at least 11 valid bits), so that the lookup overlaps other work.
  uint32_t entry = literals[FastPeek(reader, kLiteralRootBits)];

  while (static_cast<int32_t>(reader.pos) <= posLimit && op <= opLimit) {
    FastRefill(reader);
    if (entry & kPackLink) {
      FastDropEntry(reader, entry);
      entry = literals[(entry >> 16) + FastPeek(reader, Field(entry, 8, 0xF))];
    }
    if (entry & kPackLiteral) {
      FastDropEntry(reader, entry);
      *op++ = static_cast<uint8_t>(entry >> 16);
      // Two more literals need no refill: at least 56 - 2 * 15 bits are
      // left, more than the careful loop's next request, and then still
      // 11 for the next lookup.
      entry = literals[FastPeek(reader, kLiteralRootBits)];
      if (entry & kPackLiteral) {
        FastDropEntry(reader, entry);
        *op++ = static_cast<uint8_t>(entry >> 16);
        entry = literals[FastPeek(reader, kLiteralRootBits)];
        if (entry & kPackLiteral) {
          FastDropEntry(reader, entry);
          *op++ = static_cast<uint8_t>(entry >> 16);
          entry = literals[FastPeek(reader, kLiteralRootBits)];
        }
      }
      continue;
    }
    if (entry & (kPackEnd | kPackInvalid)) {
      if (entry & kPackInvalid) {
        result = kExtractBadData;
      } else {
        FastDropEntry(reader, entry);
        result = kExtractOk;
      }
      break;
    }
    const unsigned length =
        (entry >> 16) + static_cast<unsigned>(FastPeek(reader, entry & 63) >> Field(entry, 8, 0xF));
    FastDropEntry(reader, entry);

    // At least 36 bits are left: the distance's first-level bits are there
    // before the refill, which then makes room for the whole distance and
    // the next code's lookup.
    entry = distances[FastPeek(reader, kDistanceRootBits)];
    FastRefill(reader);
    if (entry & kPackLink) {
      FastDropEntry(reader, entry);
      entry = distances[(entry >> 16) + FastPeek(reader, Field(entry, 8, 0xF))];
    }
    if (entry & kPackInvalid) {
      result = kExtractBadData;
      break;
    }
    const unsigned distance =
        (entry >> 16) + static_cast<unsigned>(FastPeek(reader, entry & 63) >> Field(entry, 8, 0xF));
    FastDropEntry(reader, entry);

    entry = literals[FastPeek(reader, kLiteralRootBits)];  // at least 56 - 28 bits are left
    const unsigned position = static_cast<unsigned>(op - window);
    if (distance <= position) {
      if (distance >= 16) {
        CopyFar(op, op - distance, length);
      } else {
        CopyNear(op, distance, length);
      }
    } else if (!InflateWindowFull) {
      // Reaches before the entry's first byte: the careful copy gives the
      // zeros, and cannot flush here.
      WindowPos = static_cast<uint16_t>(position);
      InflateCopyMatch(static_cast<uint16_t>(length), static_cast<uint16_t>(distance));
    } else if (kWindowSize - distance + ((length + 15) & ~15u) <= kWindowSize - position) {
      // The source lies ahead, in what is left of the previous window turn,
      // and ends (with the rounding of the 16-byte steps) before its end.
      CopyFar(op, op + (kWindowSize - distance), length);
    } else {
      // The source wraps around the window's end: the careful copy, which
      // cannot flush here.
      WindowPos = static_cast<uint16_t>(position);
      InflateCopyMatch(static_cast<uint16_t>(length), static_cast<uint16_t>(distance));
    }
    op += length;
  }

  FastBitsGiveBack(reader, beganAt);
  WindowPos = static_cast<uint16_t>(op - window);
  return result;
}

int InflateStoredFast(uint16_t* length) {
  // Whole input bytes go straight to the window while the bit buffer is
  // empty and the input buffer holds them; the flush comes at the same byte
  // as in the careful loop.
  while (*length > 0 && BitCount == 0 && InputPos <= InputLast) {
    unsigned chunk = static_cast<unsigned>(InputLast - InputPos + 1);
    if (chunk > *length) chunk = *length;
    if (chunk > kWindowSize - WindowPos) chunk = kWindowSize - WindowPos;
    std::memcpy(Window + WindowPos, InputBuffer + InputPos, chunk);
    InputPos = static_cast<int16_t>(InputPos + chunk);
    *length = static_cast<uint16_t>(*length - chunk);
    WindowPos = static_cast<uint16_t>(WindowPos + chunk);
    if (WindowPos == kWindowSize && !InflateFlushFullWindow()) return kExtractWriteError;
  }
  return kInflateFastStopped;
}
