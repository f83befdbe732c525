// explode_fast.cc -- the fast loop of method 6 and its packed tables.
//
// It runs items for as long as the bytes already in InputBuffer and the room
// left in Window guarantee that the careful loop would neither refill the
// input nor flush the window within them; the flags cannot change there, so
// the careful loop's tests at the head of each item are no-ops. Its bit
// reader (bits_fast.h) leaves the streams as the careful loop would have.
#include <cstring>
#include <new>

#include "engine/bits_fast.h"
#include "engine/copy_fast.h"
#include "engine/explode.h"
#include "engine/streams.h"



namespace {

// The builder's table descent, for codes the packed tables leave out. The mask comes
// from the width off the bit buffer's dependency chain, which leaves
// registers for the buffer itself.
inline const HuffmanEntry* FastDecode(FastBits& reader, HuffmanTable table, uint32_t width) {
  FastNeed(reader, width);
  const HuffmanEntry* entry = &table[~reader.buffer & ((uint64_t{1} << width) - 1)];
  while (entry->Operation > kHuffLiteral) {
    FastDrop(reader, entry->Bits);
    uint32_t more = entry->Operation - kHuffLiteral;
    FastNeed(reader, more);
    entry = &entry->SubTable[~reader.buffer & MaskBits[more]];
  }
  FastDrop(reader, entry->Bits);
  return entry;
}

// ---- Packed first-level tables of the fast loop ----
//
// Made from the builder's set once it was accepted, so they decode exactly
// the codes it decodes: indexed by the next input bits as they stand (the
// complement is taken when the table is filled), one entry per index, codes
// longer than the index bits left to the builder's descent. Fixed index bits
// keep the masks out of the loop's registers.
struct PackedCode {
  uint8_t bits;    // code length; 0: longer than the table's index bits
  uint8_t reach;   // furthest bit past the code's start that the descent's NeedBits asks for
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

}  // namespace

struct ExplodeTables {
  PackedTable<10> literal;
  PackedTable<9> length;
  PackedTable<9> distance;
};

namespace {

// The packed entry for the input bits `raw` (kBits of them valid): the
// builder's descent over those bits, 0 when the code is longer than kBits.
// `lead` bits come before each code (the literal's flag).
template <uint32_t kBits>
uint32_t PackedWord(const PackedTable<kBits>& table, uint32_t raw, uint32_t lead) {
  const uint32_t mask = (1u << table.width) - 1;
  const HuffmanEntry* entry = &table.set[~raw & mask];
  uint32_t depth = 0;
  uint32_t reach = table.width;
  while (entry->Operation > kHuffLiteral) {
    depth += entry->Bits;
    const uint32_t more = entry->Operation - kHuffLiteral;
    if (depth + more > kBits) return 0;
    reach = reach > depth + more ? reach : depth + more;
    entry = &entry->SubTable[(~raw >> depth) & ((1u << more) - 1)];
  }
  const uint32_t length = depth + entry->Bits;
  if (length > kBits) return 0;
  const PackedCode packed{static_cast<uint8_t>(lead + length), static_cast<uint8_t>(lead + reach),
                          entry->Value};
  uint32_t word;
  std::memcpy(&word, &packed, sizeof word);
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
    const HuffmanEntry& entry = set[~raw & (span - 1)];
    const PackedCode packed{
        static_cast<uint8_t>(entry.Operation > kHuffLiteral ? 0 : lead + entry.Bits),
        static_cast<uint8_t>(lead + out.width), entry.Value};
    std::memcpy(&out.codes[raw], &packed, sizeof packed);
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

// One code through its packed table, or the builder's descent when it is longer.
template <uint32_t kBits>
inline uint32_t FastDecodePacked(FastBits& reader, const PackedTable<kBits>& table) {
  const PackedCode packed = table.codes[reader.buffer & PackedTable<kBits>::kMask];
  if (packed.bits == 0) [[unlikely]]
    return FastDecode(reader, table.set, table.width)->Value;
  FastNeed(reader, packed.reach);
  FastDrop(reader, packed.bits);
  return packed.value;
}

// A literal item through the literal table, its flag bit included: the
// packed literal entries count that bit in their bits and reach, and the
// table is indexed by the bits above it (the byte offset of entry i is 4 i,
// which the flag-cleared mask gives as 2 (buffer & (mask << 1))).
inline uint32_t FastLiteral(FastBits& reader, const PackedTable<10>& literals) {
  constexpr uint64_t kIndexMask = uint64_t{PackedTable<10>::kMask} << 1;
  PackedCode packed;
  const uint8_t* const codes = reinterpret_cast<const uint8_t*>(literals.codes);
  std::memcpy(&packed, codes + ((reader.buffer & kIndexMask) << 1), sizeof packed);
  if (packed.bits == 0) [[unlikely]] {
    FastNeed(reader, 1);
    FastDrop(reader, 1);
    return FastDecode(reader, literals.set, literals.width)->Value;
  }
  FastNeed(reader, packed.reach);
  FastDrop(reader, packed.bits);
  return packed.value;
}

// Entry condition of an item, and its arithmetic:
// - Bits: an item takes at most 1 + 7 + 16 + 16 + 8 = 48 bits (flag, low
//   distance bits, distance code, length code, extra length byte), and no
//   NeedBits of the careful path reaches further than 48 bits past the item's
//   start (its NeedBits(16) comes at most 16 bits into a 16-bit code). The
//   reader holds at least 48 bits at the item's head (a refill leaves 56 to
//   63), so it covers the item, and the careful path, which loads whole bytes,
//   never loads more than the reader has. The reader loads 8 bytes at its pos,
//   which stays at least 8 bytes short of the archive's bytes' end in
//   InputBuffer (FastInputLimit): no refill, and none of the zeros past the range.
// - Window: a match is at most 321 bytes and the wide copy writes up to 31
//   bytes past its end, so a match item starting at position <= 32768 - 354
//   stays short of the window's end: no flush. A literal item starting below
//   32767 leaves the window's last byte unwritten. The bytes written past a
//   match lie more than 32768 - 32 behind the output, out of every distance's
//   reach (8192 at most), and are written again before a flush covers them.
constexpr int kFastItemBytes = 8;
constexpr uint32_t kFastItemBits = 48;
constexpr uint32_t kLongestMatch = 321;
constexpr uint32_t kCopyOverrun = kCopyShortFirstSlop + 1;
constexpr uint32_t kFastWindowLimit = kWindowSize - kLongestMatch - kCopyOverrun - 1;
constexpr uint32_t kFastLiteralStop = kWindowSize - 1;
static_assert(kFastItemBits == 1 + kExplodeLowBits8K + 16 + 16 + kExplodeLengthExtraBits, "one item's bits");
static_assert(kFastItemBits <= kFastRefillBits, "a refill covers an item");
static_assert(kWindowSize - kCopyOverrun > (kExplodeDistanceSymbols << kExplodeLowBits8K),
              "the bytes a copy writes past its match lie out of every distance's reach");

// GCC's noipa also keeps the callers' knowledge of the arguments out;
// clang has noinline only.
#if defined(__clang__)
#define DEZIP_NO_IPA [[gnu::noinline]]
#else
#define DEZIP_NO_IPA [[gnu::noipa]]
#endif

// Kept out of line: alone, its state fits the registers. The tables are the
// packed ones ExplodePackTables made for this entry, given as an argument
// the function cannot trace, so that the loads of the decode chain index a
// plain pointer the compiler keeps in a register.
template <bool kLiteralTree, int kLowBits>
DEZIP_NO_IPA void ExplodeFastLoop(Engine& e, uint32_t& position, int64_t& remaining, bool& freshWindow,
                                    const ExplodeTables& tables) {
  constexpr uint32_t lowMask = (1u << kLowBits) - 1;
  constexpr uint32_t kLongLengthBase = ExplodeLongLengthBase(kLiteralTree);
  // Literal items that one refill covers: 1 + 16 bits each coded, 1 + 8 raw.
  constexpr uint32_t kLiteralsPerRefill = kFastRefillBits / (kLiteralTree ? 17 : 9);
  const int32_t posLimit = FastInputLimit(e, kFastItemBytes);
  if (e.InputPos > posLimit || position >= kFastLiteralStop || remaining <= 0) return;
  // The bytes the items may add: short of the window's last byte (a literal
  // item then cannot fill it) and no more than remain, which fall by exactly
  // what the output gains. A step starts only with room for a whole run of
  // literals, so the run needs no test of its own; a match item also needs to
  // start at or below kFastWindowLimit.
  const uint32_t room = remaining < kFastLiteralStop - position ? static_cast<uint32_t>(remaining)
                                                               : kFastLiteralStop - position;
  if (room < kLiteralsPerRefill) return;

  FastBits reader = FastBitsBegin(e);
  uint8_t* const window = e.Window;
  uint8_t* out = window + position;
  uint8_t* const start = out;
  uint8_t* const stop = out + (room - (kLiteralsPerRefill - 1));
  uint8_t* const matchLimit = window + kFastWindowLimit;
  do {
    // Every step starts with 56 to 63 bits: one match item or a few literal ones.
    FastRefill(reader);
    if (reader.buffer & 1) {
#pragma GCC unroll 8
      for (uint32_t n = 0; n < kLiteralsPerRefill; n++) {
        if constexpr (kLiteralTree) {
          *out++ = static_cast<uint8_t>(FastLiteral(reader, tables.literal));
        } else {
          FastNeed(reader, 9);
          *out++ = static_cast<uint8_t>(reader.buffer >> 1);
          FastDrop(reader, 9);
        }
        if (!(reader.buffer & 1)) break;
      }
      continue;
    }
    if (out > matchLimit) break;
    // The flag and the low distance bits: NeedBits(1), DumpBits(1),
    // NeedBits(kLowBits) and DumpBits(kLowBits) reach as far as one
    // NeedBits(1 + kLowBits).
    FastNeed(reader, 1 + kLowBits);
    uint32_t low = static_cast<uint32_t>(reader.buffer >> 1) & lowMask;
    FastDrop(reader, 1 + kLowBits);
    uint32_t distance = low + FastDecodePacked(reader, tables.distance);
    uint32_t length = FastDecodePacked(reader, tables.length);
    // Only the last length symbol has extra bits, and only it has the largest base.
    if (length == kLongLengthBase) [[unlikely]] {
      FastNeed(reader, kExplodeLengthExtraBits);
      length += static_cast<uint32_t>(reader.buffer) & 0xFF;
      FastDrop(reader, kExplodeLengthExtraBits);
    }
    const uint32_t pos = static_cast<uint32_t>(out - window);
    if (distance <= pos) {
      // A source in this window cycle before `out` (distance 1..pos).
      CopyShortFirst(out, distance, length);
      out += length;
    } else {
      // Reaches back across the window's start (or before the output's
      // first byte): the careful chunked copy, which cannot flush here.
      uint32_t next = pos;
      uint32_t source = (pos - distance) & 0xFFFF;
      ExplodeCopyWithin(window, next, source, length, freshWindow);
      out = window + next;
    }
  } while (out < stop && FastPos(reader) <= posLimit);

  position = static_cast<uint32_t>(out - window);
  remaining -= out - start;
  FastBitsEnd(e, reader);
}

}  // namespace

template <bool kLiteralTree, int kLowBits>
void ExplodeFast(Engine& e, uint32_t& position, int64_t& remaining, bool& freshWindow) {
  ExplodeFastLoop<kLiteralTree, kLowBits>(e, position, remaining, freshWindow, *e.Explode);
}

template void ExplodeFast<true, kExplodeLowBits8K>(Engine&, uint32_t&, int64_t&, bool&);
template void ExplodeFast<true, kExplodeLowBits4K>(Engine&, uint32_t&, int64_t&, bool&);
template void ExplodeFast<false, kExplodeLowBits8K>(Engine&, uint32_t&, int64_t&, bool&);
template void ExplodeFast<false, kExplodeLowBits4K>(Engine&, uint32_t&, int64_t&, bool&);

void ExplodePackTables(Engine& e, HuffmanTable literalTable, int literalWidth, HuffmanTable lengthTable,
                       int lengthWidth, HuffmanTable distanceTable, int distanceWidth) {
  if (e.Explode == nullptr) e.Explode = new (AllocBlock(sizeof(ExplodeTables))) ExplodeTables{};
  ExplodeTables& t = *e.Explode;
  if (literalTable != nullptr) Pack(t.literal, literalTable, literalWidth, 1);
  Pack(t.length, lengthTable, lengthWidth, 0);
  Pack(t.distance, distanceTable, distanceWidth, 0);
}

void ExplodeFastReset(Engine& e) {
  if (e.Explode != nullptr) FreeBlock(e.Explode, sizeof(ExplodeTables));
  e.Explode = nullptr;
}

