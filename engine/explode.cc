// explode.cc -- decoder for method 6 (implode): run-length coded Shannon-Fano
// trees, then literals and (distance, length) matches over a 4K or 8K
// dictionary, written through the 32768-byte Window.
#include "engine/explode.h"

#include <cstring>

#include "engine/bits_fast.h"
#include "engine/extract.h"
#include "engine/streams.h"

int ExplodeDistanceWidth = 7;

namespace {

// First-level lookup widths handed to the table builder.
constexpr int16_t kLiteralWidth = 9;
constexpr int16_t kLengthWidth = 7;
constexpr int16_t kDistanceWidthSmall = 7;
constexpr int16_t kDistanceWidthLarge = 8;
// Entries compressed to more than this many bytes get the wider distance table.
constexpr int32_t kLargeEntryBytes = 200000;

constexpr int kLiteralSymbols = 256;
constexpr int kLengthSymbols = 64;
constexpr int kDistanceSymbols = 64;
// Raw low distance bits sent before the distance code: 4096 = 64 codes * 2^6,
// 8192 = 64 codes * 2^7.
constexpr int kLowBits4K = 6;
constexpr int kLowBits8K = 7;
// Length symbol 63 is followed by one raw byte added to its base.
constexpr int kLengthExtraBits = 8;

// A description byte: low nibble = bit length - 1, high nibble = repeat - 1.
constexpr int kDescriptionLengthMask = 15;
constexpr int kDescriptionRepeatShift = 4;

constexpr uint32_t kWindowMask = kWindowSize - 1;
static_assert((kWindowSize & kWindowMask) == 0, "window size must be a power of two");

struct ImplodeTables {
  uint16_t LengthBase2[kLengthSymbols];    // 2 + i: no literal tree
  uint16_t LengthBase3[kLengthSymbols];    // 3 + i: with a literal tree
  uint16_t LengthExtra[kLengthSymbols];    // 0, and 8 for symbol 63; also the distance tree's
  uint16_t DistanceBase4K[kDistanceSymbols];  // 1 + 64 i
  uint16_t DistanceBase8K[kDistanceSymbols];  // 1 + 128 i
};

constexpr ImplodeTables MakeImplodeTables() {
  ImplodeTables t{};
  for (int i = 0; i < kLengthSymbols; i++) {
    t.LengthBase2[i] = static_cast<uint16_t>(2 + i);
    t.LengthBase3[i] = static_cast<uint16_t>(3 + i);
    t.LengthExtra[i] = i == kLengthSymbols - 1 ? kLengthExtraBits : 0;
    t.DistanceBase4K[i] = static_cast<uint16_t>(1 + (i << kLowBits4K));
    t.DistanceBase8K[i] = static_cast<uint16_t>(1 + (i << kLowBits8K));
  }
  return t;
}

constexpr ImplodeTables kImplode = MakeImplodeTables();
static_assert(kImplode.LengthBase3[63] == 66 && kImplode.LengthBase2[63] == 65);
static_assert(kImplode.DistanceBase4K[63] == 4033 && kImplode.DistanceBase8K[63] == 8065);

const uint16_t* const ImplodeLengthBase2 = kImplode.LengthBase2;
const uint16_t* const ImplodeLengthBase3 = kImplode.LengthBase3;
const uint16_t* const ImplodeLengthExtra = kImplode.LengthExtra;
const uint16_t* const ImplodeDistanceBase4K = kImplode.DistanceBase4K;
const uint16_t* const ImplodeDistanceBase8K = kImplode.DistanceBase8K;

// Imploded codes are the complements of the canonical codes the builder
// assigns, so every index is taken from the inverted bit buffer. The tables
// come from complete codes only, so the walk never meets an invalid entry.
inline const HuffmanEntry* DecodeComplemented(HuffmanTable table, int width, uint32_t mask) {
  NeedBits(width);
  const HuffmanEntry* e = &table[~BitBuffer & mask];
  while (e->Operation > kHuffLiteral) {
    DumpBits(e->Bits);
    int more = e->Operation - kHuffLiteral;
    NeedBits(more);
    e = &e->SubTable[~BitBuffer & MaskBits[more]];
  }
  DumpBits(e->Bits);
  return e;
}

// Writes the full window out; false when the write failed.
inline bool WindowFull(uint32_t& position, bool& freshWindow) {
  if (!FlushWindow(kWindowSize)) return false;
  position = 0;
  freshWindow = false;
  return true;
}

// Copies one match of `length` bytes from `source` (a 16-bit position) in
// chunks that stop at the window's end, flushing the window when the output
// reaches it. False when that flush failed.
inline bool CopyMatch(uint32_t& position, uint32_t source, uint32_t length, bool& freshWindow) {
  while (length > 0) {
    source &= kWindowMask;
    uint32_t chunk = kWindowSize - (source > position ? source : position);
    if (chunk > length) chunk = length;
    if (freshWindow && position <= source) {
      // The source lies before the first output byte: it reads as zeros.
      std::memset(Window + position, 0, chunk);
    } else if (((position - source) & 0xFFFF) >= chunk) {
      std::memmove(Window + position, Window + source, chunk);
    } else {
      // Overlapping: byte by byte, so the copy repeats what it just wrote.
      for (uint32_t k = 0; k < chunk; k++) Window[position + k] = Window[source + k];
    }
    position += chunk;
    source += chunk;
    length -= chunk;
    if (position == kWindowSize && !WindowFull(position, freshWindow)) return false;
  }
  return true;
}

// ---- The fast loop.
//
// It runs items for as long as the bytes already in InputBuffer and the room
// left in Window guarantee that the plain loop would neither refill the input
// nor flush the window within them; the flags cannot change there, so the
// plain loop's tests at the head of each item are no-ops. Its bit reader
// (bits_fast.h) leaves the streams as the plain loop would have.
//
// Entry condition of an item, and its arithmetic:
// - Bits: an item takes at most 1 + 7 + 16 + 16 + 8 = 48 bits (flag, low
//   distance bits, distance code, length code, extra length byte), and no
//   NeedBits of the plain path reaches further than 48 bits past the item's
//   start (its NeedBits(16) comes at most 16 bits into a 16-bit code). The
//   reader holds at least 48 bits at the item's head (a refill leaves 56 to
//   63), so it covers the item, and the plain path, which loads whole bytes,
//   never loads more than the reader has. The reader loads 8 bytes at its pos,
//   which stays at least 8 bytes short of InputLast's end: no refill.
// - Window: a match is at most 321 bytes and the wide copy writes up to 31
//   bytes past its end, so a match item starting at position <= 32768 - 354
//   stays short of the window's end: no flush. A literal item starting below
//   32767 leaves the window's last byte unwritten. The bytes written past a
//   match lie more than 32768 - 32 behind the output, out of every distance's
//   reach (8192 at most), and are written again before a flush covers them.
constexpr int kFastItemBytes = 8;
constexpr uint32_t kFastItemBits = 48;
constexpr uint32_t kFastRefillBits = 56;
constexpr uint32_t kLongestMatch = 321;
constexpr uint32_t kCopyOverrun = 32;
constexpr uint32_t kFastWindowLimit = kWindowSize - kLongestMatch - kCopyOverrun - 1;
constexpr uint32_t kFastLiteralStop = kWindowSize - 1;
static_assert(kFastItemBits == 1 + kLowBits8K + 16 + 16 + kLengthExtraBits, "one item's bits");
static_assert(kFastItemBits <= kFastRefillBits, "a refill covers an item");
static_assert(kWindowSize - kCopyOverrun > (kDistanceSymbols << kLowBits8K),
              "the bytes a copy writes past its match lie out of every distance's reach");

// The builder's walk, for codes the packed tables leave out. The mask comes
// from the width off the bit buffer's dependency chain, which leaves
// registers for the buffer itself.
inline const HuffmanEntry* FastDecode(FastBits& s, HuffmanTable table, uint32_t width) {
  FastNeed(s, width);
  const HuffmanEntry* e = &table[~s.buffer & ((uint64_t{1} << width) - 1)];
  while (e->Operation > kHuffLiteral) {
    FastDrop(s, e->Bits);
    uint32_t more = e->Operation - kHuffLiteral;
    FastNeed(s, more);
    e = &e->SubTable[~s.buffer & MaskBits[more]];
  }
  FastDrop(s, e->Bits);
  return e;
}

// ---- Packed first-level tables of the fast loop.
//
// Made from the builder's set once it was accepted, so they decode exactly
// the codes it decodes: indexed by the next input bits as they stand (the
// complement is taken when the table is filled), one entry per index, codes
// longer than the index bits left to the builder's walk. Fixed index bits
// keep the masks out of the loop's registers.
struct PackedCode {
  uint8_t bits;    // code length; 0: longer than the table's index bits
  uint8_t reach;   // furthest bit past the code's start that the walk's NeedBits asks for
  uint16_t value;  // the builder entry's Value
};
static_assert(sizeof(PackedCode) == 4);

template <uint32_t kBits>
struct PackedTable {
  static constexpr uint32_t kMask = (1u << kBits) - 1;
  PackedCode codes[1u << kBits];
  HuffmanTable set;  // the builder's set, for the longer codes
  uint32_t width;    // its first-level width
};

PackedTable<10> g_packedLiteral;
PackedTable<9> g_packedLength;
PackedTable<9> g_packedDistance;

// The packed entry for the input bits `raw` (kBits of them valid): the
// builder's walk over those bits, 0 when the code is longer than kBits.
// `lead` bits come before each code (the literal's flag).
template <uint32_t kBits>
uint32_t PackedWord(const PackedTable<kBits>& t, uint32_t raw, uint32_t lead) {
  const uint32_t mask = (1u << t.width) - 1;
  const HuffmanEntry* e = &t.set[~raw & mask];
  uint32_t depth = 0;
  uint32_t reach = t.width;
  while (e->Operation > kHuffLiteral) {
    depth += e->Bits;
    const uint32_t more = e->Operation - kHuffLiteral;
    if (depth + more > kBits) return 0;
    reach = reach > depth + more ? reach : depth + more;
    e = &e->SubTable[(~raw >> depth) & ((1u << more) - 1)];
  }
  const uint32_t length = depth + e->Bits;
  if (length > kBits) return 0;
  const PackedCode c{static_cast<uint8_t>(lead + length), static_cast<uint8_t>(lead + reach),
                     e->Value};
  uint32_t word;
  std::memcpy(&word, &c, sizeof word);
  return word;
}

// The builder's first-level width is the asked one (9 at most) or, when every
// code is longer, the shortest code length, which a complete code of 64 or
// 256 symbols keeps at 6 or 8: every packed table covers its first level.
template <uint32_t kBits>
void Pack(PackedTable<kBits>& out, HuffmanTable set, int width, uint32_t lead) {
  static_assert(kBits >= 9);
  out.set = set;
  out.width = static_cast<uint32_t>(width);
  // The first level's codes, then copies of them up to kBits (the bits above
  // a code do not change it), then the longer codes through their sub-tables.
  const uint32_t span = 1u << out.width;
  for (uint32_t raw = 0; raw < span; raw++) {
    const HuffmanEntry& e = set[~raw & (span - 1)];
    const PackedCode c{static_cast<uint8_t>(e.Operation > kHuffLiteral ? 0 : lead + e.Bits),
                       static_cast<uint8_t>(lead + out.width), e.Value};
    std::memcpy(&out.codes[raw], &c, sizeof c);
  }
  for (uint32_t filled = span; filled < (1u << kBits); filled *= 2)
    std::memcpy(&out.codes[filled], &out.codes[0], filled * sizeof(PackedCode));
  for (uint32_t raw = 0; raw < span; raw++) {
    if (set[~raw & (span - 1)].Operation <= kHuffLiteral) continue;
    for (uint32_t j = raw; j < (1u << kBits); j += span) {
      const uint32_t word = PackedWord(out, j, lead);
      std::memcpy(&out.codes[j], &word, sizeof word);
    }
  }
}

// One code through its packed table, or the builder's walk when it is longer.
template <uint32_t kBits>
inline uint32_t FastDecodePacked(FastBits& s, const PackedTable<kBits>& t) {
  const PackedCode c = t.codes[s.buffer & PackedTable<kBits>::kMask];
  if (c.bits == 0) [[unlikely]]
    return FastDecode(s, t.set, t.width)->Value;
  FastNeed(s, c.reach);
  FastDrop(s, c.bits);
  return c.value;
}

inline void Copy8(uint8_t* to, const uint8_t* from) {
  uint64_t v;
  std::memcpy(&v, from, 8);
  std::memcpy(to, &v, 8);
}

// Copies a match whose source lies in this window cycle before `out`
// (distance 1..position), which the window limit keeps short of the end.
inline void FastCopy(uint8_t* out, uint32_t distance, uint32_t length) {
  const uint8_t* from = out - distance;
  if (distance >= 8) {
    // Each 8-byte load lies wholly before the bytes it is about to write.
    // Most matches are short: 32 bytes first, the rest in a loop.
    Copy8(out, from);
    Copy8(out + 8, from + 8);
    Copy8(out + 16, from + 16);
    Copy8(out + 24, from + 24);
    if (length > 32) {
      uint8_t* const end = out + length;
      out += 32;
      from += 32;
      do {
        Copy8(out, from);
        out += 8;
        from += 8;
      } while (out < end);
    }
  } else if (distance == 1) {
    std::memset(out, out[-1], length);
  } else {
    for (uint32_t k = 0; k < length; k++) out[k] = from[k];
  }
}

// A literal item through the literal table, its flag bit included: the
// packed literal entries count that bit in their bits and reach, and the
// table is indexed by the bits above it (the byte offset of entry i is 4 i,
// which the flag-cleared mask gives as 2 (buffer & (mask << 1))).
inline uint32_t FastLiteral(FastBits& s) {
  constexpr uint64_t kIndexMask = uint64_t{PackedTable<10>::kMask} << 1;
  PackedCode c;
  const uint8_t* const codes = reinterpret_cast<const uint8_t*>(g_packedLiteral.codes);
  std::memcpy(&c, codes + ((s.buffer & kIndexMask) << 1), sizeof c);
  if (c.bits == 0) [[unlikely]] {
    FastNeed(s, 1);
    FastDrop(s, 1);
    return FastDecode(s, g_packedLiteral.set, g_packedLiteral.width)->Value;
  }
  FastNeed(s, c.reach);
  FastDrop(s, c.bits);
  return c.value;
}

// Kept out of line: alone, its state fits the registers. The tables are the
// packed ones the loop made for this entry.
template <bool kLiteralTree, int kLowBits>
[[gnu::noinline]] void ExplodeFast(uint32_t& position, int64_t& remaining, bool& freshWindow) {
  constexpr uint32_t lowMask = (1u << kLowBits) - 1;
  constexpr uint32_t kLongLengthBase = kLiteralTree ? kImplode.LengthBase3[kLengthSymbols - 1]
                                                    : kImplode.LengthBase2[kLengthSymbols - 1];
  // Literal items that one refill covers: 1 + 16 bits each coded, 1 + 8 raw.
  constexpr uint32_t kLiteralsPerRefill = kFastRefillBits / (kLiteralTree ? 17 : 9);
  const int32_t posLimit = FastInputLimit(kFastItemBytes);
  if (InputPos > posLimit || position >= kFastLiteralStop || remaining <= 0) return;
  // The bytes the items may add: short of the window's last byte (a literal
  // item then cannot fill it) and no more than remain, which fall by exactly
  // what the output gains. A step starts only with room for a whole run of
  // literals, so the run needs no test of its own; a match item also needs to
  // start at or below kFastWindowLimit.
  const uint32_t room = remaining < kFastLiteralStop - position ? static_cast<uint32_t>(remaining)
                                                               : kFastLiteralStop - position;
  if (room < kLiteralsPerRefill) return;

  FastBits s = FastBitsBegin();
  uint8_t* const window = Window;
  uint8_t* out = window + position;
  uint8_t* const start = out;
  uint8_t* const stop = out + (room - (kLiteralsPerRefill - 1));
  uint8_t* const matchLimit = window + kFastWindowLimit;
  do {
    // Every step starts with 56 to 63 bits: one match item or a few literal ones.
    FastRefill(s);
    if (s.buffer & 1) {
#pragma GCC unroll 8
      for (uint32_t n = 0; n < kLiteralsPerRefill; n++) {
        if constexpr (kLiteralTree) {
          *out++ = static_cast<uint8_t>(FastLiteral(s));
        } else {
          FastNeed(s, 9);
          *out++ = static_cast<uint8_t>(s.buffer >> 1);
          FastDrop(s, 9);
        }
        if (!(s.buffer & 1)) break;
      }
      continue;
    }
    if (out > matchLimit) break;
    // The flag and the low distance bits: NeedBits(1), DumpBits(1),
    // NeedBits(kLowBits) and DumpBits(kLowBits) reach as far as one
    // NeedBits(1 + kLowBits).
    FastNeed(s, 1 + kLowBits);
    uint32_t low = static_cast<uint32_t>(s.buffer >> 1) & lowMask;
    FastDrop(s, 1 + kLowBits);
    uint32_t distance = low + FastDecodePacked(s, g_packedDistance);
    uint32_t length = FastDecodePacked(s, g_packedLength);
    // Only the last length symbol has extra bits, and only it has the largest base.
    if (length == kLongLengthBase) [[unlikely]] {
      FastNeed(s, kLengthExtraBits);
      length += static_cast<uint32_t>(s.buffer) & 0xFF;
      FastDrop(s, kLengthExtraBits);
    }
    const uint32_t pos = static_cast<uint32_t>(out - window);
    if (distance <= pos) {
      FastCopy(out, distance, length);
      out += length;
    } else {
      // Reaches back across the window's start (or before the output's
      // first byte): the plain chunked copy, which cannot flush here.
      uint32_t next = pos;
      CopyMatch(next, (pos - distance) & 0xFFFF, length, freshWindow);
      out = window + next;
    }
  } while (out < stop && static_cast<int32_t>(s.pos) <= posLimit);

  position = static_cast<uint32_t>(out - window);
  remaining -= out - start;
  FastBitsEnd(s);
}

// The decoding loop of one variant. kLiteralTree: literals are coded with the
// literal table (else 8 raw bits); kLowBits: raw low distance bits (6 for 4K,
// 7 for 8K). The length and distance bases are already in the tables.
template <bool kLiteralTree, int kLowBits>
int ExplodeLoop(HuffmanTable literalTable, HuffmanTable lengthTable, HuffmanTable distanceTable,
                int literalWidth, int lengthWidth, int distanceWidth) {
  const uint32_t literalMask = kLiteralTree ? MaskBits[literalWidth] : 0;
  const uint32_t lengthMask = MaskBits[lengthWidth];
  const uint32_t distanceMask = MaskBits[distanceWidth];
  const uint32_t lowMask = MaskBits[kLowBits];

  BitBuffer = 0;
  BitCount = 0;
  uint32_t position = 0;     // next write index into Window, 0..32767
  bool freshWindow = true;   // nothing before position 0 has been written yet
  // 64 bits: a ZIP64 entry may hold more than 2^31 bytes; no size reaches 2^63.
  int64_t remaining = UncompressedSize > kUnknownSize ? static_cast<int64_t>(kUnknownSize)
                                                      : static_cast<int64_t>(UncompressedSize);

  if (FastDecoding) {
    if constexpr (kLiteralTree) Pack(g_packedLiteral, literalTable, literalWidth, 1);
    Pack(g_packedLength, lengthTable, lengthWidth, 0);
    Pack(g_packedDistance, distanceTable, distanceWidth, 0);
  }

  while (remaining > 0 && !AbortRequested && !InputExhausted) {
    if (FastDecoding) {
      // Neither flag can change inside: only a refill sets them.
      ExplodeFast<kLiteralTree, kLowBits>(position, remaining, freshWindow);
      if (remaining <= 0) break;
    }
    NeedBits(1);
    uint32_t isLiteral = BitBuffer & 1;
    DumpBits(1);
    if (isLiteral) {
      if constexpr (kLiteralTree) {
        const HuffmanEntry* e = DecodeComplemented(literalTable, literalWidth, literalMask);
        Window[position++] = static_cast<uint8_t>(e->Value);
      } else {
        NeedBits(8);
        Window[position++] = static_cast<uint8_t>(BitBuffer);
        DumpBits(8);
      }
      remaining--;
      if (position == kWindowSize && !WindowFull(position, freshWindow)) return kExtractWriteError;
      continue;
    }

    NeedBits(kLowBits);
    uint32_t low = BitBuffer & lowMask;
    DumpBits(kLowBits);
    const HuffmanEntry* d = DecodeComplemented(distanceTable, distanceWidth, distanceMask);
    uint32_t source = (position - low - d->Value) & 0xFFFF;
    const HuffmanEntry* l = DecodeComplemented(lengthTable, lengthWidth, lengthMask);
    uint32_t length = l->Value;
    if (l->Operation != 0) {
      NeedBits(kLengthExtraBits);
      length += BitBuffer & 0xFF;
      DumpBits(kLengthExtraBits);
    }
    // The match is copied whole, also when it runs past UncompressedSize.
    remaining -= length;
    if (!CopyMatch(position, source, length, freshWindow)) return kExtractWriteError;
  }

  if (AbortRequested) return kExtractAborted;
  if (!FlushWindow(position)) return kExtractWriteError;
  if (InputExhausted) return kExtractReadError;
  return kExtractOk;
}

// Reads one tree description and builds its table. On success *table owns
// the new set; on failure nothing of this tree stays allocated.
int ReadTree(uint16_t* lengths, int count, int simpleCount, const uint16_t* bases,
             const uint16_t* extraBits, HuffmanTable* table, int16_t* width) {
  if (ReadExplodeLengths(lengths, count) != 0) return kExtractBadData;
  HuffmanTable built = nullptr;
  int result = BuildHuffmanTable(lengths, count, simpleCount, bases, extraBits, &built, width);
  if (result == kHuffComplete) {
    *table = built;
    return 0;
  }
  // Only an incomplete code leaves a set behind; an over-subscribed one leaves none.
  if (result == kHuffIncomplete) FreeHuffmanTable(built);
  return kExtractBadData;
}

}  // namespace

int ReadExplodeLengths(uint16_t* lengths, int expected) {
  uint8_t lastIndex;
  ReadInputByte(lastIndex);
  int produced = 0;
  for (int i = 0; i <= lastIndex; i++) {
    uint8_t b;
    ReadInputByte(b);
    uint16_t bitLength = static_cast<uint16_t>((b & kDescriptionLengthMask) + 1);
    int repeat = (b >> kDescriptionRepeatShift) + 1;
    if (produced + repeat > expected) return kExtractBadData;
    for (int k = 0; k < repeat; k++) lengths[produced++] = bitLength;
  }
  return produced == expected ? 0 : kExtractBadData;
}

int ExplodeLit8(HuffmanTable literalTable, HuffmanTable lengthTable, HuffmanTable distanceTable,
                int literalWidth, int lengthWidth, int distanceWidth) {
  return ExplodeLoop<true, kLowBits8K>(literalTable, lengthTable, distanceTable, literalWidth,
                                       lengthWidth, distanceWidth);
}

int ExplodeLit4(HuffmanTable literalTable, HuffmanTable lengthTable, HuffmanTable distanceTable,
                int literalWidth, int lengthWidth, int distanceWidth) {
  return ExplodeLoop<true, kLowBits4K>(literalTable, lengthTable, distanceTable, literalWidth,
                                       lengthWidth, distanceWidth);
}

int ExplodeNoLit8(HuffmanTable lengthTable, HuffmanTable distanceTable, int lengthWidth,
                  int distanceWidth) {
  return ExplodeLoop<false, kLowBits8K>(nullptr, lengthTable, distanceTable, 0, lengthWidth,
                                        distanceWidth);
}

int ExplodeNoLit4(HuffmanTable lengthTable, HuffmanTable distanceTable, int lengthWidth,
                  int distanceWidth) {
  return ExplodeLoop<false, kLowBits4K>(nullptr, lengthTable, distanceTable, 0, lengthWidth,
                                        distanceWidth);
}

int Explode() {
  constexpr uint16_t kFlagDictionary8K = 2;
  constexpr uint16_t kFlagLiteralTree = 4;

  InputPos = 0;
  InputLast = -1;

  int16_t literalWidth = kLiteralWidth;
  int16_t lengthWidth = kLengthWidth;
  // Compared on the whole 64-bit size (the width shapes the table, not the output).
  int16_t distanceWidth = CompressedSize > static_cast<uint64_t>(kLargeEntryBytes)
                              ? kDistanceWidthLarge
                              : kDistanceWidthSmall;
  ExplodeDistanceWidth = distanceWidth;

  const bool literalTree = (EntryFlags & kFlagLiteralTree) != 0;
  const bool dictionary8K = (EntryFlags & kFlagDictionary8K) != 0;
  const uint16_t* lengthBases = literalTree ? ImplodeLengthBase3 : ImplodeLengthBase2;
  const uint16_t* distanceBases = dictionary8K ? ImplodeDistanceBase8K : ImplodeDistanceBase4K;

  uint16_t lengths[kLiteralSymbols];
  HuffmanTable literalTable = nullptr;
  HuffmanTable lengthTable = nullptr;
  HuffmanTable distanceTable = nullptr;

  int result = 0;
  if (literalTree) {
    result = ReadTree(lengths, kLiteralSymbols, kLiteralSymbols, nullptr, nullptr, &literalTable,
                      &literalWidth);
  }
  if (result == 0) {
    result = ReadTree(lengths, kLengthSymbols, 0, lengthBases, ImplodeLengthExtra, &lengthTable,
                      &lengthWidth);
  }
  if (result == 0) {
    result = ReadTree(lengths, kDistanceSymbols, 0, distanceBases, ImplodeLengthExtra,
                      &distanceTable, &distanceWidth);
  }
  if (result == 0) {
    // An input that ran out while the trees were read stops the loop before its first item.
    if (literalTree) {
      result = dictionary8K ? ExplodeLit8(literalTable, lengthTable, distanceTable, literalWidth,
                                          lengthWidth, distanceWidth)
                            : ExplodeLit4(literalTable, lengthTable, distanceTable, literalWidth,
                                          lengthWidth, distanceWidth);
    } else {
      result = dictionary8K ? ExplodeNoLit8(lengthTable, distanceTable, lengthWidth, distanceWidth)
                            : ExplodeNoLit4(lengthTable, distanceTable, lengthWidth, distanceWidth);
    }
  }

  FreeHuffmanTable(literalTable);
  FreeHuffmanTable(lengthTable);
  FreeHuffmanTable(distanceTable);
  return result;
}
