// inflate.cc -- method 8: decodes deflate data (RFC 1951) through the engine's window.
//
// Blocks are decoded one after another into Window, which doubles as the
// 32768-byte dictionary for copies; a full window goes to FlushWindow and the
// rest once after the final block. Tables are built per block and released
// on every way out of it. This is the careful decoder: every step is checked
// in the order the format gives it. While FastDecoding is on, the loop heads
// hand over to the fast loops of inflate_fast.cc where they are safe.
#include "engine/inflate.h"

#include <cstring>

#include "engine/streams.h"

namespace {

// ---- Format constants (RFC 1951, 3.2.5 to 3.2.7) ----

constexpr int kLiteralCodes = 288;      // literal/length symbols 0..287, 286/287 invalid
constexpr int kDistanceCodes = 32;      // distance symbols 0..31, 30/31 invalid
constexpr int kCodeLengthCodes = 19;    // code-length alphabet 0..18
constexpr int kFirstLengthSymbol = 257; // symbols below are literals (0..255) and end of block
constexpr int kFixedDistanceCodes = 30; // a fixed block gives codes to distance symbols 0..29 only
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
constexpr int kCodeLengthWidth = 7;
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

// Code-length symbols: 0..15 are lengths, then three repeats.
constexpr uint16_t kRepeatPrevious = 16;  // 3..6 copies of the previous length, 2 extra bits
constexpr uint16_t kRepeatZeroShort = 17; // 3..10 zeros, 3 extra bits
constexpr uint16_t kRepeatZeroLong = 18;  // 11..138 zeros, 7 extra bits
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

// The longest match (symbol 285) and the farthest distance (symbol 29 with
// all 13 extra bits) both fit the 16-bit copy counters; the farthest
// distance is exactly the window.
constexpr uint32_t kMaxMatch = 258;
static_assert(DeflateLengthBase[285 - kFirstLengthSymbol] == kMaxMatch);
static_assert(DeflateLengthBase[284 - kFirstLengthSymbol] + (1u << 5) - 1 == kMaxMatch);
static_assert(DeflateDistanceBase[29] + (1u << DeflateDistanceExtra[29]) - 1 == kWindowSize);
static_assert(kWindowSize == 0x8000, "copy indexes wrap with & 0x7FFF");
constexpr uint16_t kWindowMask = kWindowSize - 1;

// Fixed code lengths (RFC 1951, 3.2.6).
constexpr uint16_t FixedLiteralLength(int symbol) {
  return symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
}
constexpr uint16_t kFixedDistanceLength = 5;

// Puts one byte at WindowPos and flushes a full window. False when the flush failed.
inline bool PutByte(uint8_t b) {
  Window[WindowPos] = b;
  WindowPos = static_cast<uint16_t>(WindowPos + 1);
  if (WindowPos == kWindowSize) return InflateFlushFullWindow();
  return true;
}

// Decodes one code with `table` on the bits of BitBuffer, dropping its bits.
// Null for an invalid code (a free pattern, a symbol marked invalid, or any
// code of the empty set).
const HuffmanEntry* DecodeCode(HuffmanTable table, int width, uint16_t mask) {
  if (table == nullptr) return nullptr;
  NeedBits(width);
  const HuffmanEntry* entry = &table[BitBuffer & mask];
  while (entry->Operation > kHuffLiteral) {
    if (entry->Operation == kHuffInvalid) return nullptr;
    DumpBits(entry->Bits);
    const int bits = entry->Operation - kHuffLiteral;
    NeedBits(bits);
    entry = &entry->SubTable[BitBuffer & MaskBits[bits]];
  }
  DumpBits(entry->Bits);
  return entry;
}

// Takes `bits` extra bits and adds them to `base`.
inline uint16_t TakeExtra(uint16_t base, int bits) {
  NeedBits(bits);
  const uint16_t value = static_cast<uint16_t>(base + (BitBuffer & MaskBits[bits]));
  DumpBits(bits);
  return value;
}

// The result when a decoding loop stopped on a flag.
int FlagResult() { return AbortRequested ? kExtractAborted : kExtractReadError; }

}  // namespace

bool InflateWindowFull = false;

bool InflateFlushFullWindow() {
  if (!FlushWindow(kWindowSize)) return false;
  WindowPos = 0;
  InflateWindowFull = true;
  return true;
}

// Copies `length` bytes from `distance` bytes back, in chunks that end where
// the source or the destination reaches the end of the window. False when a
// flush failed.
bool InflateCopyMatch(uint16_t length, uint16_t distance) {
  uint16_t remaining = length;
  if (!InflateWindowFull && distance > WindowPos) {
    // The first distance - WindowPos source bytes lie before the entry's
    // first byte, where the window holds no output: they read as zeros.
    // The rest starts at its first byte, as an ordinary copy.
    uint16_t zeros = static_cast<uint16_t>(distance - WindowPos);
    if (zeros > remaining) zeros = remaining;
    std::memset(Window + WindowPos, 0, zeros);
    WindowPos = static_cast<uint16_t>(WindowPos + zeros);
    remaining = static_cast<uint16_t>(remaining - zeros);
    if (WindowPos == kWindowSize && !InflateFlushFullWindow()) return false;
  }
  uint16_t source = static_cast<uint16_t>(WindowPos - distance);
  while (remaining > 0) {
    source &= kWindowMask;
    const uint16_t far = source > WindowPos ? source : WindowPos;
    uint16_t chunk = static_cast<uint16_t>(kWindowSize - far);
    if (chunk > remaining) chunk = remaining;
    remaining = static_cast<uint16_t>(remaining - chunk);
    if (static_cast<uint16_t>(WindowPos - source) >= chunk) {
      // Apart, or the source ahead of the destination: one move.
      std::memmove(Window + WindowPos, Window + source, chunk);
    } else {
      // The source less than chunk bytes behind (or on) the destination:
      // forward, byte by byte, so that bytes just written are copied again.
      for (uint16_t n = 0; n < chunk; n++) Window[WindowPos + n] = Window[source + n];
    }
    WindowPos = static_cast<uint16_t>(WindowPos + chunk);
    source = static_cast<uint16_t>(source + chunk);
    if (WindowPos == kWindowSize && !InflateFlushFullWindow()) return false;
  }
  return true;
}

int Inflate() {
  InputPos = 0;
  InputLast = -1;
  WindowPos = 0;
  InflateWindowFull = false;
  BitCount = 0;
  BitBuffer = 0;
  int lastBlock = 0;
  do {
    const int result = InflateBlock(&lastBlock);
    if (result != kExtractOk) return result;
  } while (lastBlock == 0);
  return FlushWindow(WindowPos) ? kExtractOk : kExtractWriteError;
}

int InflateBlock(int* lastBlock) {
  NeedBits(1);
  *lastBlock = static_cast<int>(BitBuffer & 1);
  DumpBits(1);
  NeedBits(2);
  const uint32_t type = BitBuffer & 3;
  DumpBits(2);
  switch (type) {
    case kBlockStored: return InflateStored();
    case kBlockFixed: return InflateFixed();
    case kBlockDynamic: return InflateDynamic();
    default: return kExtractBadData;
  }
}

int InflateStored() {
  DumpBits(BitCount % 8);
  NeedBits(16);
  uint16_t length = static_cast<uint16_t>(BitBuffer & 0xFFFF);
  DumpBits(16);
  NeedBits(16);
  if (length != static_cast<uint16_t>(~BitBuffer & 0xFFFF)) return kExtractBadData;
  DumpBits(16);
  while (length > 0 && !AbortRequested && !InputExhausted) {
    if (FastDecoding) {
      const int fast = InflateStoredFast(&length);
      if (fast != kInflateFastStopped) return fast;
      if (length == 0) break;
    }
    length--;
    NeedBits(8);
    if (!PutByte(static_cast<uint8_t>(BitBuffer & 0xFF))) return kExtractWriteError;
    DumpBits(8);
  }
  if (AbortRequested || InputExhausted) return FlagResult();
  return kExtractOk;
}

namespace {

// The fixed codes' tables: built by the first fixed block and kept (as their
// packed form is) until InflateReset.
struct FixedTables {
  HuffmanTable literals;
  HuffmanTable distances;
  int16_t literalWidth;
  int16_t distanceWidth;
};
FixedTables g_fixed{};

// Builds g_fixed; false only if the builder refused a fixed code (it cannot).
bool BuildFixedTables() {
  uint16_t lengths[kLiteralCodes];
  for (int v = 0; v < kLiteralCodes; v++) lengths[v] = FixedLiteralLength(v);
  HuffmanTable literals = nullptr;
  int16_t literalWidth = kFixedLiteralWidth;
  const int literalResult =
      BuildHuffmanTable(lengths, kLiteralCodes, kFirstLengthSymbol, DeflateLengthBase,
                        DeflateLengthExtra, &literals, &literalWidth);
  if (literalResult != kHuffComplete) {  // cannot happen: the fixed code is complete
    if (literalResult == kHuffIncomplete) FreeHuffmanTable(literals);
    return false;
  }

  for (int v = 0; v < kFixedDistanceCodes; v++) lengths[v] = kFixedDistanceLength;
  HuffmanTable distances = nullptr;
  int16_t distanceWidth = kFixedDistanceWidth;
  // Result 1: the patterns of symbols 30 and 31 are free and decode as invalid.
  const int distanceResult = BuildHuffmanTable(lengths, kFixedDistanceCodes, 0, DeflateDistanceBase,
                                               DeflateDistanceExtra, &distances, &distanceWidth);
  if (distanceResult == kHuffBadInput) {  // cannot happen either
    FreeHuffmanTable(literals);
    return false;
  }
  g_fixed = FixedTables{literals, distances, literalWidth, distanceWidth};
  return true;
}

}  // namespace

int InflateFixed() {
  if (g_fixed.literals == nullptr && !BuildFixedTables()) return kExtractBadData;
  if (FastDecoding) {
    uint16_t fixed[kLiteralCodes + kFixedDistanceCodes];
    for (int v = 0; v < kLiteralCodes; v++) fixed[v] = FixedLiteralLength(v);
    for (int v = 0; v < kFixedDistanceCodes; v++) fixed[kLiteralCodes + v] = kFixedDistanceLength;
    InflatePackBlock({fixed, kLiteralCodes, kFirstLengthSymbol, DeflateLengthBase, DeflateLengthExtra},
                     {fixed + kLiteralCodes, kFixedDistanceCodes, 0, DeflateDistanceBase, DeflateDistanceExtra},
                     true, g_fixed.literals, g_fixed.distances);
  }
  const int result = InflateCodes(g_fixed.literals, g_fixed.distances, g_fixed.literalWidth,
                                  g_fixed.distanceWidth);
  if (FastDecoding) InflateUnpackBlock();
  return result;
}

void InflateReset() {
  FreeHuffmanTable(g_fixed.literals);
  FreeHuffmanTable(g_fixed.distances);
  g_fixed = FixedTables{};
  InflateFastReset();
}

int InflateDynamic() {
  NeedBits(kLiteralCountBits);
  const int literalCount = kLiteralCountBase + static_cast<int>(BitBuffer & MaskBits[kLiteralCountBits]);
  DumpBits(kLiteralCountBits);
  NeedBits(kDistanceCountBits);
  const int distanceCount =
      kDistanceCountBase + static_cast<int>(BitBuffer & MaskBits[kDistanceCountBits]);
  DumpBits(kDistanceCountBits);
  NeedBits(kCodeLengthCountBits);
  const int codeLengthCount =
      kCodeLengthCountBase + static_cast<int>(BitBuffer & MaskBits[kCodeLengthCountBits]);
  DumpBits(kCodeLengthCountBits);

  uint16_t lengths[kLengthListSize] = {};
  for (int j = 0; j < codeLengthCount; j++) {
    NeedBits(kCodeLengthLengthBits);
    lengths[DeflateCodeLengthOrder[j]] = static_cast<uint16_t>(BitBuffer & MaskBits[kCodeLengthLengthBits]);
    DumpBits(kCodeLengthLengthBits);
  }

  HuffmanTable codeLengths = nullptr;
  int16_t codeLengthWidth = kCodeLengthWidth;
  const int codeLengthResult = BuildHuffmanTable(lengths, kCodeLengthCodes, kCodeLengthCodes, nullptr,
                                                 nullptr, &codeLengths, &codeLengthWidth);
  if (codeLengthResult != kHuffComplete) {
    if (codeLengthResult == kHuffIncomplete) FreeHuffmanTable(codeLengths);
    return kExtractBadData;
  }
  if (codeLengths == nullptr) return kExtractBadData;  // no code-length code at all

  // The literal/length and distance lengths, as one sequence. The width is
  // the longest code-length code, so one lookup decodes every symbol.
  const int total = literalCount + distanceCount;
  const uint16_t codeLengthMask = MaskBits[codeLengthWidth];
  uint16_t previous = 0;
  int filled = 0;
  while (filled < total) {
    NeedBits(codeLengthWidth);
    const HuffmanEntry& entry = codeLengths[BitBuffer & codeLengthMask];
    // Only a single 1-bit code-length code leaves a free pattern (result 0);
    // meeting it is the incomplete code's fault.
    if (entry.Operation == kHuffInvalid) {
      FreeHuffmanTable(codeLengths);
      return kExtractBadData;
    }
    DumpBits(entry.Bits);
    const uint16_t symbol = entry.Value;
    if (symbol < kRepeatPrevious) {
      lengths[filled++] = symbol;
      previous = symbol;
      continue;
    }
    int repeat;
    uint16_t value;
    if (symbol == kRepeatPrevious) {
      repeat = TakeExtra(3, 2);
      value = previous;
    } else if (symbol == kRepeatZeroShort) {
      repeat = TakeExtra(3, 3);
      value = 0;
      previous = 0;
    } else {  // kRepeatZeroLong: the table holds no symbol above it
      repeat = TakeExtra(11, 7);
      value = 0;
      previous = 0;
    }
    if (filled + repeat > total) {
      FreeHuffmanTable(codeLengths);
      return kExtractBadData;
    }
    for (int n = 0; n < repeat; n++) lengths[filled++] = value;
  }
  FreeHuffmanTable(codeLengths);

  HuffmanTable literals = nullptr;
  int16_t literalWidth = DeflateLiteralWidth;
  const int literalResult = BuildHuffmanTable(lengths, literalCount, kFirstLengthSymbol, DeflateLengthBase,
                                              DeflateLengthExtra, &literals, &literalWidth);
  if (literalResult != kHuffComplete) {  // an incomplete literal/length code is refused
    if (literalResult == kHuffIncomplete) FreeHuffmanTable(literals);
    return kExtractBadData;
  }

  // An incomplete distance code is used as it stands, and all-zero lengths
  // give the empty set, enough for a block of literals only.
  HuffmanTable distances = nullptr;
  int16_t distanceWidth = DeflateDistanceWidth;
  const int distanceResult = BuildHuffmanTable(lengths + literalCount, distanceCount, 0, DeflateDistanceBase,
                                               DeflateDistanceExtra, &distances, &distanceWidth);
  if (distanceResult == kHuffBadInput) {
    FreeHuffmanTable(literals);
    return kExtractBadData;
  }

  if (FastDecoding) {
    InflatePackBlock({lengths, literalCount, kFirstLengthSymbol, DeflateLengthBase, DeflateLengthExtra},
                     {lengths + literalCount, distanceCount, 0, DeflateDistanceBase, DeflateDistanceExtra},
                     false, literals, distances);
  }
  const int result = InflateCodes(literals, distances, literalWidth, distanceWidth);
  if (FastDecoding) InflateUnpackBlock();
  FreeHuffmanTable(literals);
  FreeHuffmanTable(distances);
  return result;
}

int InflateCodes(HuffmanTable literalTable, HuffmanTable distanceTable, int literalWidth,
                 int distanceWidth) {
  const uint16_t literalMask = MaskBits[literalWidth];
  const uint16_t distanceMask = MaskBits[distanceWidth];
  while (!AbortRequested && !InputExhausted) {
    if (FastDecoding) {
      const int fast = InflateCodesFast(literalTable, distanceTable);
      if (fast != kInflateFastStopped) return fast;
    }
    const HuffmanEntry* code = DecodeCode(literalTable, literalWidth, literalMask);
    if (code == nullptr) return kExtractBadData;
    if (code->Operation == kHuffLiteral) {
      if (!PutByte(static_cast<uint8_t>(code->Value & 0xFF))) return kExtractWriteError;
      continue;
    }
    if (code->Operation == kHuffEndOfBlock) return kExtractOk;

    const uint16_t length = TakeExtra(code->Value, code->Operation);
    const HuffmanEntry* far = DecodeCode(distanceTable, distanceWidth, distanceMask);
    if (far == nullptr) return kExtractBadData;
    const uint16_t distance = TakeExtra(far->Value, far->Operation);
    if (!InflateCopyMatch(length, distance)) return kExtractWriteError;
  }
  return FlagResult();
}
