// explode.cc -- decoder for method 6 (implode), the careful loop:
// run-length coded Shannon-Fano trees, then literals and (distance, length)
// matches over a 4K or 8K dictionary, written through the 32768-byte Window.
// Every step is checked in the order the format gives it. While
// FastDecoding is on, the loop's head hands over to the fast loop of
// explode_fast.cc where it is safe.
#include "engine/explode.h"

#include <cstring>

#include "engine/streams.h"



namespace {

// First-level lookup widths handed to the table builder.
constexpr int16_t kLiteralWidth = 9;
constexpr int16_t kLengthWidth = 7;
constexpr int16_t kDistanceWidthSmall = 7;  // also ExplodeDistanceWidth before any entry
constexpr int16_t kDistanceWidthLarge = 8;
// Entries compressed to more than this many bytes get the wider distance table.
constexpr int32_t kLargeEntryBytes = 200000;

constexpr int kLiteralSymbols = 256;

// A description byte: low nibble = bit length - 1, high nibble = repeat - 1.
constexpr int kDescriptionLengthMask = 15;
constexpr int kDescriptionRepeatShift = 4;

constexpr uint32_t kWindowMask = kWindowSize - 1;
static_assert((kWindowSize & kWindowMask) == 0, "window size must be a power of two");

struct ImplodeTables {
  uint16_t LengthBase2[kExplodeLengthSymbols];    // 2 + i: no literal tree
  uint16_t LengthBase3[kExplodeLengthSymbols];    // 3 + i: with a literal tree
  uint16_t LengthExtra[kExplodeLengthSymbols];    // 0, and 8 for symbol 63; also the distance tree's
  uint16_t DistanceBase4K[kExplodeDistanceSymbols];  // 1 + 64 i
  uint16_t DistanceBase8K[kExplodeDistanceSymbols];  // 1 + 128 i
};

constexpr ImplodeTables MakeImplodeTables() {
  ImplodeTables t{};
  for (int i = 0; i < kExplodeLengthSymbols; i++) {
    t.LengthBase2[i] = static_cast<uint16_t>(2 + i);
    t.LengthBase3[i] = static_cast<uint16_t>(3 + i);
    t.LengthExtra[i] = i == kExplodeLengthSymbols - 1 ? kExplodeLengthExtraBits : 0;
    t.DistanceBase4K[i] = static_cast<uint16_t>(1 + (i << kExplodeLowBits4K));
    t.DistanceBase8K[i] = static_cast<uint16_t>(1 + (i << kExplodeLowBits8K));
  }
  return t;
}

constexpr ImplodeTables kImplode = MakeImplodeTables();
static_assert(kImplode.LengthBase3[63] == ExplodeLongLengthBase(true) &&
              kImplode.LengthBase2[63] == ExplodeLongLengthBase(false));
static_assert(kImplode.DistanceBase4K[63] == 4033 && kImplode.DistanceBase8K[63] == 8065);

const uint16_t* const ImplodeLengthBase2 = kImplode.LengthBase2;
const uint16_t* const ImplodeLengthBase3 = kImplode.LengthBase3;
const uint16_t* const ImplodeLengthExtra = kImplode.LengthExtra;
const uint16_t* const ImplodeDistanceBase4K = kImplode.DistanceBase4K;
const uint16_t* const ImplodeDistanceBase8K = kImplode.DistanceBase8K;

// Imploded codes are the complements of the canonical codes the builder
// assigns, so every index is taken from the inverted bit buffer. The tables
// come from complete codes only, so the descent never meets an invalid entry.
inline const HuffmanEntry* DecodeComplemented(Engine& e, HuffmanTable table, int width, uint32_t mask) {
  NeedBits(e, width);
  const HuffmanEntry* entry = &table[~e.BitBuffer & mask];
  while (entry->Operation > kHuffLiteral) {
    DumpBits(e, entry->Bits);
    int more = entry->Operation - kHuffLiteral;
    NeedBits(e, more);
    entry = &entry->SubTable[~e.BitBuffer & MaskBits[more]];
  }
  DumpBits(e, entry->Bits);
  return entry;
}

}  // namespace


namespace {

// The decoding loop of one variant. kLiteralTree: literals are coded with the
// literal table (else 8 raw bits); kLowBits: raw low distance bits (6 for 4K,
// 7 for 8K). The length and distance bases are already in the tables.
template <bool kLiteralTree, int kLowBits>
int ExplodeLoop(Engine& e, HuffmanTable literalTable, HuffmanTable lengthTable, HuffmanTable distanceTable,
                int literalWidth, int lengthWidth, int distanceWidth) {
  const uint32_t literalMask = kLiteralTree ? MaskBits[literalWidth] : 0;
  const uint32_t lengthMask = MaskBits[lengthWidth];
  const uint32_t distanceMask = MaskBits[distanceWidth];
  const uint32_t lowMask = MaskBits[kLowBits];

  e.BitBuffer = 0;
  e.BitCount = 0;
  uint32_t position = 0;     // next write index into Window, 0..32767
  bool freshWindow = true;   // nothing before position 0 has been written yet
  // 64 bits: a ZIP64 entry may hold more than 2^31 bytes; no size reaches 2^63.
  int64_t remaining = e.UncompressedSize > kUnknownSize ? static_cast<int64_t>(kUnknownSize)
                                                      : static_cast<int64_t>(e.UncompressedSize);

  if (e.FastDecoding) {
    ExplodePackTables(e, kLiteralTree ? literalTable : nullptr, literalWidth, lengthTable, lengthWidth,
                      distanceTable, distanceWidth);
  }

  while (remaining > 0 && !e.AbortRequested && !e.InputExhausted) {
    if (e.FastDecoding) {
      // Neither flag can change inside: only a refill sets them.
      ExplodeFast<kLiteralTree, kLowBits>(e, position, remaining, freshWindow);
      if (remaining <= 0) break;
    }
    NeedBits(e, 1);
    uint32_t isLiteral = e.BitBuffer & 1;
    DumpBits(e, 1);
    if (isLiteral) {
      if constexpr (kLiteralTree) {
        const HuffmanEntry* literal = DecodeComplemented(e, literalTable, literalWidth, literalMask);
        e.Window[position++] = static_cast<uint8_t>(literal->Value);
      } else {
        NeedBits(e, 8);
        e.Window[position++] = static_cast<uint8_t>(e.BitBuffer);
        DumpBits(e, 8);
      }
      remaining--;
      if (position == kWindowSize && !ExplodeWindowFull(e, position, freshWindow)) return kExtractWriteError;
      continue;
    }

    NeedBits(e, kLowBits);
    uint32_t low = e.BitBuffer & lowMask;
    DumpBits(e, kLowBits);
    const HuffmanEntry* distanceCode = DecodeComplemented(e, distanceTable, distanceWidth, distanceMask);
    uint32_t source = (position - low - distanceCode->Value) & 0xFFFF;
    const HuffmanEntry* lengthCode = DecodeComplemented(e, lengthTable, lengthWidth, lengthMask);
    uint32_t length = lengthCode->Value;
    if (lengthCode->Operation != 0) {
      NeedBits(e, kExplodeLengthExtraBits);
      length += e.BitBuffer & 0xFF;
      DumpBits(e, kExplodeLengthExtraBits);
    }
    // The match is copied whole, also when it runs past UncompressedSize.
    remaining -= length;
    if (!ExplodeCopyMatch(e, position, source, length, freshWindow)) return kExtractWriteError;
  }

  if (e.AbortRequested) return kExtractAborted;
  if (!FlushWindow(e, position)) return kExtractWriteError;
  if (e.InputExhausted) return kExtractReadError;
  return kExtractOk;
}

// Reads one tree description and builds its table. On success *table owns
// the new set; on failure nothing of this tree stays allocated.
int ReadTree(Engine& e, uint16_t* lengths, int count, int simpleCount, const uint16_t* bases,
             const uint16_t* extraBits, HuffmanTable* table, int16_t* width) {
  if (ReadExplodeLengths(e, lengths, count) != 0) return kExtractBadData;
  HuffmanTable built = nullptr;
  int result = BuildHuffmanTable(e, lengths, count, simpleCount, bases, extraBits, &built, width);
  if (result == kHuffComplete) {
    *table = built;
    return 0;
  }
  // Only an incomplete code leaves a set behind; an over-subscribed one leaves none.
  if (result == kHuffIncomplete) FreeHuffmanTable(e, built);
  return kExtractBadData;
}

}  // namespace

int ReadExplodeLengths(Engine& e, uint16_t* lengths, int expected) {
  uint8_t lastIndex;
  ReadInputByte(e, lastIndex);
  int produced = 0;
  for (int i = 0; i <= lastIndex; i++) {
    uint8_t description;
    ReadInputByte(e, description);
    uint16_t bitLength = static_cast<uint16_t>((description & kDescriptionLengthMask) + 1);
    int repeat = (description >> kDescriptionRepeatShift) + 1;
    if (produced + repeat > expected) return kExtractBadData;
    for (int k = 0; k < repeat; k++) lengths[produced++] = bitLength;
  }
  return produced == expected ? 0 : kExtractBadData;
}

int ExplodeLit8(Engine& e, HuffmanTable literalTable, HuffmanTable lengthTable, HuffmanTable distanceTable,
                int literalWidth, int lengthWidth, int distanceWidth) {
  return ExplodeLoop<true, kExplodeLowBits8K>(e, literalTable, lengthTable, distanceTable, literalWidth,
                                       lengthWidth, distanceWidth);
}

int ExplodeLit4(Engine& e, HuffmanTable literalTable, HuffmanTable lengthTable, HuffmanTable distanceTable,
                int literalWidth, int lengthWidth, int distanceWidth) {
  return ExplodeLoop<true, kExplodeLowBits4K>(e, literalTable, lengthTable, distanceTable, literalWidth,
                                       lengthWidth, distanceWidth);
}

int ExplodeNoLit8(Engine& e, HuffmanTable lengthTable, HuffmanTable distanceTable, int lengthWidth,
                  int distanceWidth) {
  return ExplodeLoop<false, kExplodeLowBits8K>(e, nullptr, lengthTable, distanceTable, 0, lengthWidth,
                                        distanceWidth);
}

int ExplodeNoLit4(Engine& e, HuffmanTable lengthTable, HuffmanTable distanceTable, int lengthWidth,
                  int distanceWidth) {
  return ExplodeLoop<false, kExplodeLowBits4K>(e, nullptr, lengthTable, distanceTable, 0, lengthWidth,
                                        distanceWidth);
}

int Explode(Engine& e) {
  constexpr uint16_t kFlagDictionary8K = 2;
  constexpr uint16_t kFlagLiteralTree = 4;

  e.InputPos = 0;
  e.InputLast = -1;

  int16_t literalWidth = kLiteralWidth;
  int16_t lengthWidth = kLengthWidth;
  // Compared on the whole 64-bit size (the width shapes the table, not the output).
  int16_t distanceWidth = e.CompressedSize > static_cast<uint64_t>(kLargeEntryBytes)
                              ? kDistanceWidthLarge
                              : kDistanceWidthSmall;
  e.ExplodeDistanceWidth = distanceWidth;

  const bool literalTree = (e.EntryFlags & kFlagLiteralTree) != 0;
  const bool dictionary8K = (e.EntryFlags & kFlagDictionary8K) != 0;
  const uint16_t* lengthBases = literalTree ? ImplodeLengthBase3 : ImplodeLengthBase2;
  const uint16_t* distanceBases = dictionary8K ? ImplodeDistanceBase8K : ImplodeDistanceBase4K;

  uint16_t lengths[kLiteralSymbols];
  HuffmanTable literalTable = nullptr;
  HuffmanTable lengthTable = nullptr;
  HuffmanTable distanceTable = nullptr;

  int result = 0;
  if (literalTree) {
    result = ReadTree(e, lengths, kLiteralSymbols, kLiteralSymbols, nullptr, nullptr, &literalTable,
                      &literalWidth);
  }
  if (result == 0) {
    result = ReadTree(e, lengths, kExplodeLengthSymbols, 0, lengthBases, ImplodeLengthExtra, &lengthTable,
                      &lengthWidth);
  }
  if (result == 0) {
    result = ReadTree(e, lengths, kExplodeDistanceSymbols, 0, distanceBases, ImplodeLengthExtra,
                      &distanceTable, &distanceWidth);
  }
  if (result == 0) {
    // An input that ran out while the trees were read stops the loop before its first item.
    if (literalTree) {
      result = dictionary8K ? ExplodeLit8(e, literalTable, lengthTable, distanceTable, literalWidth,
                                          lengthWidth, distanceWidth)
                            : ExplodeLit4(e, literalTable, lengthTable, distanceTable, literalWidth,
                                          lengthWidth, distanceWidth);
    } else {
      result = dictionary8K ? ExplodeNoLit8(e, lengthTable, distanceTable, lengthWidth, distanceWidth)
                            : ExplodeNoLit4(e, lengthTable, distanceTable, lengthWidth, distanceWidth);
    }
  }

  FreeHuffmanTable(e, literalTable);
  FreeHuffmanTable(e, lengthTable);
  FreeHuffmanTable(e, distanceTable);
  return result;
}

void ExplodeReset(Engine& e) {
  e.ExplodeDistanceWidth = kDistanceWidthSmall;
  ExplodeFastReset(e);
}

