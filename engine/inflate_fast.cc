// inflate_fast.cc -- the fast inner loops of method 8.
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
// It reads the same packed tables as the careful loop (inflate.h), built
// once per block.
#include <cstring>

#include "engine/bits_fast.h"
#include "engine/copy_fast.h"
#include "engine/inflate.h"
#include "engine/streams.h"

namespace {

constexpr unsigned kMaxMatch = 258;
// The code loop's entry condition (see InflateCodesFast): two loads per
// step, and room in the window for a whole match, the bytes a copy stores
// past it, and one more byte.
constexpr int kFastStepBytes = 2 * kFastLoadBytes;
constexpr unsigned kCopyOver = 16;
constexpr unsigned kLastFastStart = kWindowSize - kMaxMatch - 1 - kCopyOver;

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
int InflateCodesFast(Engine& e, const InflateTable& literalTable, const InflateTable& distanceTable) {
  const int32_t posLimit = FastInputLimit(e, kFastStepBytes);
  if (e.InputPos > posLimit || e.WindowPos > kLastFastStart) return kInflateFastStopped;

  FastBits reader = FastBitsBegin(e);
  const uint32_t beganAt = reader.pos;
  uint8_t* const window = e.Window;
  uint8_t* op = window + e.WindowPos;
  uint8_t* const opLimit = window + kLastFastStart;
  const uint32_t* const literals = literalTable.entries;
  const uint32_t* const distances = distanceTable.entries;
  int result = kInflateFastStopped;

  FastRefill(reader);
  // The next code's first-level entry, looked up as soon as its bits are
  // there (at least 11 valid bits), so that the lookup overlaps other work.
  uint32_t entry = literals[FastPeek(reader, kLiteralRootBits)];

  while (static_cast<int32_t>(reader.pos) <= posLimit && op <= opLimit) {
    FastRefill(reader);
    if (entry & kPackLink) {
      FastDropEntry(reader, entry);
      entry = literals[(entry >> 16) + FastPeek(reader, PackField(entry, 8, 0xF))];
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
        (entry >> 16) + static_cast<unsigned>(FastPeek(reader, entry & 63) >> PackField(entry, 8, 0xF));
    FastDropEntry(reader, entry);

    // At least 36 bits are left: the distance's first-level bits are there
    // before the refill, which then makes room for the whole distance and
    // the next code's lookup.
    entry = distances[FastPeek(reader, kDistanceRootBits)];
    FastRefill(reader);
    if (entry & kPackLink) {
      FastDropEntry(reader, entry);
      entry = distances[(entry >> 16) + FastPeek(reader, PackField(entry, 8, 0xF))];
    }
    if (entry & kPackInvalid) {
      result = kExtractBadData;
      break;
    }
    const unsigned distance =
        (entry >> 16) + static_cast<unsigned>(FastPeek(reader, entry & 63) >> PackField(entry, 8, 0xF));
    FastDropEntry(reader, entry);

    entry = literals[FastPeek(reader, kLiteralRootBits)];  // at least 56 - 28 bits are left
    const unsigned position = static_cast<unsigned>(op - window);
    if (distance <= position) {
      if (distance >= 16) {
        CopyFar(op, op - distance, length);
      } else {
        CopyNear(op, distance, length);
      }
    } else if (!e.InflateWindowFull) {
      // Reaches before the entry's first byte: the careful copy gives the
      // zeros, and cannot flush here.
      e.WindowPos = static_cast<uint16_t>(position);
      InflateCopyMatch(e, static_cast<uint16_t>(length), static_cast<uint16_t>(distance));
    } else if (kWindowSize - distance + ((length + 15) & ~15u) <= kWindowSize - position) {
      // The source lies ahead, in what is left of the previous window turn,
      // and ends (with the rounding of the 16-byte steps) before its end.
      CopyFar(op, op + (kWindowSize - distance), length);
    } else {
      // The source wraps around the window's end: the careful copy, which
      // cannot flush here.
      e.WindowPos = static_cast<uint16_t>(position);
      InflateCopyMatch(e, static_cast<uint16_t>(length), static_cast<uint16_t>(distance));
    }
    op += length;
  }

  FastBitsGiveBack(e, reader, beganAt);
  e.WindowPos = static_cast<uint16_t>(op - window);
  return result;
}

// Entry condition of a step: one load from where it starts, which holds the
// step's code (at most 7 bits) and extra bits (at most 7); the careful
// loop's requests for the same step end within those bytes, so no refill.
// This loop tests no flag, as the careful one does not.
int InflateCodeLengthsFast(Engine& e, const uint32_t* table, uint16_t* lengths, int total, int* filled,
                           uint16_t* previous) {
  const int32_t posLimit = FastInputLimit(e, kFastLoadBytes);
  if (e.InputPos > posLimit) return kInflateFastStopped;
  FastBits reader = FastBitsBegin(e);
  const uint32_t beganAt = reader.pos;
  int n = *filled;
  uint16_t last = *previous;
  int result = kInflateFastStopped;
  while (n < total && static_cast<int32_t>(reader.pos) <= posLimit) {
    FastRefill(reader);
    // Entries repeat over the bits beyond their code, so the bits past the
    // careful loop's request change nothing.
    const uint32_t entry = table[FastPeek(reader, kCodeLengthWidth)];
    if (entry & kPackInvalid) {
      result = kExtractBadData;
      break;
    }
    FastSkip(reader, entry & 63);
    const uint16_t symbol = static_cast<uint16_t>(entry >> 16);
    if (symbol < kRepeatPrevious) {
      lengths[n++] = symbol;
      last = symbol;
      continue;
    }
    int repeat;
    uint16_t value = 0;
    if (symbol == kRepeatPrevious) {
      repeat = 3 + static_cast<int>(FastPeek(reader, 2));
      FastSkip(reader, 2);
      value = last;
    } else if (symbol == kRepeatZeroShort) {
      repeat = 3 + static_cast<int>(FastPeek(reader, 3));
      FastSkip(reader, 3);
      last = 0;
    } else {
      repeat = 11 + static_cast<int>(FastPeek(reader, 7));
      FastSkip(reader, 7);
      last = 0;
    }
    if (n + repeat > total) {
      result = kExtractBadData;
      break;
    }
    for (int k = 0; k < repeat; k++) lengths[n++] = value;
  }
  FastBitsGiveBack(e, reader, beganAt);
  *filled = n;
  *previous = last;
  return result;
}

int InflateStoredFast(Engine& e, uint16_t* length) {
  // Whole input bytes go straight to the window while the bit buffer is
  // empty and the input buffer holds them (the archive's, not the zeros past
  // the range); the flush comes at the same byte as in the careful loop.
  const int16_t last = e.InputDataLast < e.InputLast ? e.InputDataLast : e.InputLast;
  while (*length > 0 && e.BitCount == 0 && e.InputPos <= last) {
    unsigned chunk = static_cast<unsigned>(last - e.InputPos + 1);
    if (chunk > *length) chunk = *length;
    if (chunk > kWindowSize - e.WindowPos) chunk = kWindowSize - e.WindowPos;
    std::memcpy(e.Window + e.WindowPos, e.InputBuffer + e.InputPos, chunk);
    e.InputPos = static_cast<int16_t>(e.InputPos + chunk);
    *length = static_cast<uint16_t>(*length - chunk);
    e.WindowPos = static_cast<uint16_t>(e.WindowPos + chunk);
    if (e.WindowPos == kWindowSize && !InflateFlushFullWindow(e)) return kExtractWriteError;
  }
  return kInflateFastStopped;
}

