// inflate_fast.cc -- the fast inner loops of methods 8 and 9.
//
// They run only while the bytes already in InputBuffer guarantee that no
// refill can happen: flags change only in FillInput, so within this bound
// the careful loop's flag tests are no-ops and both loops take the same
// steps. Output goes to the history ring as in the careful loop; a step may
// write past the half in hand, and the half is flushed right after that
// step, with the same bytes the careful loop flushes in the middle of it
// (nothing the careful loop would do before its flush is left out: a step's
// output comes after the step's codes are known to be valid). The careful
// loop picks up wherever these stop.
//
// The code loop keeps a 64-bit bit buffer of its own, refilled branch-free
// once per step. At its exit the whole bytes it read ahead go back to
// InputPos, so every later bit request meets the buffer end exactly where
// the careful loop alone would have met it.
//
// It reads the same packed tables as the careful loop (inflate.h), built
// once per block; one loop serves both formats: the window is the ring's,
// and Deflate64's long lengths (symbol 285) are left to the careful loop.
#include <cstdint>
#include <cstring>

#include "engine/bits_fast.h"
#include "engine/copy_fast.h"
#include "engine/inflate.h"
#include "engine/streams.h"

namespace {

// The bits of one step, at most: a literal/length code and its extra bits
// (15 + 5; the 16 extra bits of a long length leave the loop first) and a
// distance code and its extra bits (15 + 14, Deflate64's; deflate's 13), or
// three literals of the first level (3 x 11). Every careful request for the
// step's codes ends within them: a request reaches at most 15 bits past the
// start of its code, and a code's extra bits are asked for exactly.
constexpr uint32_t kStepBits = 15 + 5 + 15 + 14;
static_assert(3 * kLiteralRootBits <= kStepBits);
// After the refill that starts a step, at least kFastRefillBits are valid,
// so the bits it uses lie more than 7 bits before the load position: in the
// bytes before pos.
static_assert(kStepBits + 7 <= kFastRefillBits);
// Bits the steps take without a refill in between, each followed by the next
// code's first-level lookup: three literals (33 + 11), a length and a
// distance of the first level (20 + 8 + 14 + 11). A distance from a
// sub-table refills after its first level.
static_assert(3 * kLiteralRootBits + kLiteralRootBits <= kFastRefillBits);
static_assert(15 + 5 + kDistanceRootBits + 14 + kLiteralRootBits <= kFastRefillBits);
static_assert(15 + 14 + kLiteralRootBits <= kFastRefillBits);
// How far past a step's start pos its loads read: the refill before a
// sub-table distance (at pos) moves pos at most 3 bytes (36 or more bits
// still valid), the refill at the step's end loads 8 bytes from there.
constexpr int32_t kStepLoadReach = 3 + kFastLoadBytes;
static_assert(kInputSize + kInputSlop >= kInputSize + kStepLoadReach, "InputBuffer's slop holds the loads");

// The last pos, after a refill, at which a step may start: every bit it may
// use, and every careful request for it, in the archive's bytes (never the
// zeros given past the entry's range); its loads in InputBuffer.
inline int32_t StepLimit(const Engine& e) {
  const int32_t last = e.InputDataLast < e.InputLast ? e.InputDataLast : e.InputLast;
  const int32_t lastValid = last < kInputSize ? last : kInputSize - 1;
  const int32_t byRoom = kInputSize + kInputSlop - kStepLoadReach;
  return lastValid + 1 < byRoom ? lastValid + 1 : byRoom;
}

// A length's or distance's extra bits, from the buffer as it was before its
// entry was dropped: the entry's low byte counts the code's and the extra
// bits (at most 31), its second byte the code's, below the extra bits.
inline uint32_t ExtraOf(uint64_t before, uint32_t entry) {
  const uint32_t used = entry & 0xFF;
  return static_cast<uint32_t>((before & ((uint64_t{1} << used) - 1)) >> ((entry >> 8) & 0xFF));
}

}  // namespace

bool InflateFastMayRun(const Engine& e) {
  // The refill at the loop's head moves pos at most 7 bytes.
  return e.InputPos + 8 <= StepLimit(e);
}

namespace {


// Entry condition of a step, and its arithmetic:
// - Input: at the step's start pos <= StepLimit (kStepBits above); with the
//   slop of InputBuffer the loads stay in it.
// - Output: a step writes at most 258 bytes and a copy stores up to
//   kCopyMatchWordsSlop past them, from below the half's end: into the other
//   half or the ring's tail, both history more than a window back (or the
//   tail), which the flush after the step takes in order.
// - Copies: the source is distance bytes back in the ring, before the
//   block's start wrapped to its upper half; one that runs over the ring's
//   end goes to the careful copy, and so does, until a whole window was
//   written, any source in the upper half (before the entry's first byte:
//   the careful copy gives the zeros) or past the lower half's end.
// The loop is compiled once per window size and once more for processors
// with BMI2 (shifts by a register without the count register, and bzhi).
template <uint32_t kWindow>
__attribute__((always_inline)) inline int CodesFast(Engine& e, const InflateTable& literalTable,
                                                    const InflateTable& distanceTable, int32_t posLimit) {
  constexpr size_t kRing = 2 * static_cast<size_t>(kWindow);
  static_assert(kHistoryTail >= kFastMatchMax + kCopyMatchWordsSlop + 8, "the tail holds a step's overrun");
  uint8_t* const base = InflateHistoryOf(e).base;
  uint8_t* op = e.Window + e.WindowPos;
  uint8_t* halfEnd = e.Window + kWindow;
  // Sources from this offset on go to the careful copy.
  size_t sourceEnd = e.InflateWindowFull ? kRing : kWindow;

  const uint32_t* const literals = literalTable.entries;
  const uint32_t* const distances = distanceTable.entries;
  FastBits reader = FastBitsBegin(e);
  const int32_t beganAt = FastPos(reader);
  int result = kInflateFastStopped;

  FastRefill(reader);
  // The next code's first-level entry, looked up as soon as its bits are
  // there, so that the lookup overlaps other work.
  uint32_t entry = literals[FastPeek(reader, kLiteralRootBits)];

  const uint8_t* const nextLimit = e.InputBuffer + posLimit;
  while (reader.next <= nextLimit) {
    if (entry & kPackLiteral) {
      // Up to three literals of the first level (3 x 11 bits) before the
      // refill, the next lookup's 11 bits still there.
      FastDropEntry(reader, entry);
      uint32_t literal = entry >> 16;
      entry = literals[FastPeek(reader, kLiteralRootBits)];
      *op++ = static_cast<uint8_t>(literal);
      if (entry & kPackLiteral) {
        FastDropEntry(reader, entry);
        literal = entry >> 16;
        entry = literals[FastPeek(reader, kLiteralRootBits)];
        *op++ = static_cast<uint8_t>(literal);
        if (entry & kPackLiteral) {
          FastDropEntry(reader, entry);
          literal = entry >> 16;
          entry = literals[FastPeek(reader, kLiteralRootBits)];
          *op++ = static_cast<uint8_t>(literal);
        }
      }
      FastRefill(reader);
    } else {
      if (entry & (kPackLink | kPackEnd | kPackInvalid | kPackLong)) {
        const FastBits atCode = reader;
        if (entry & kPackLink) {
          FastDropEntry(reader, entry);
          entry = literals[(entry >> 16) + FastPeek(reader, PackField(entry, 8, 0xF))];
        }
        if (entry & kPackLiteral) {
          FastDropEntry(reader, entry);
          *op++ = static_cast<uint8_t>(entry >> 16);
          entry = literals[FastPeek(reader, kLiteralRootBits)];
          FastRefill(reader);
          goto stepped;
        }
        if (entry & (kPackEnd | kPackInvalid | kPackLong)) {
          if (entry & kPackEnd) {
            FastDropEntry(reader, entry);
            result = kExtractOk;
          } else {
            // An invalid code is refused where it starts; a long length is
            // the careful loop's, from its code on.
            reader = atCode;
            if (entry & kPackInvalid) result = kExtractBadData;
          }
          break;
        }
      }
      {
        // A length: its base and extra bits, then the distance.
        uint64_t before = reader.buffer;
        FastDropEntry(reader, entry);
        const uint32_t length = (entry >> 16) + ExtraOf(before, entry);
        entry = distances[FastPeek(reader, kDistanceRootBits)];
        if (entry & (kPackLink | kPackInvalid)) {
          if (entry & kPackInvalid) {
            result = kExtractBadData;
            break;
          }
          FastRefill(reader);
          FastDropEntry(reader, entry);
          entry = distances[(entry >> 16) + FastPeek(reader, PackField(entry, 8, 0xF))];
          if (entry & kPackInvalid) {
            result = kExtractBadData;
            break;
          }
        }
        before = reader.buffer;
        FastDropEntry(reader, entry);
        const uint32_t distance = (entry >> 16) + ExtraOf(before, entry);
        entry = literals[FastPeek(reader, kLiteralRootBits)];
        FastRefill(reader);

        const size_t at = static_cast<size_t>(op - base);
        size_t from = at - distance;
        if (at < distance) from += kRing;  // the ring's upper half
        if (from + length > sourceEnd) {
          // The careful copy, which flushes a half it fills.
          e.WindowPos = static_cast<uint32_t>(op - e.Window);
          const bool copied = InflateCopyMatch(e, length, distance);
          op = e.Window + e.WindowPos;
          if (!copied) {
            result = kExtractWriteError;
            break;
          }
          halfEnd = e.Window + kWindow;
          if (e.InflateWindowFull) sourceEnd = kRing;
          continue;
        }
        CopyMatchWords(op, base + from, distance, length);
        op += length;
      }
    }
  stepped:
    if (op >= halfEnd) {
      e.WindowPos = static_cast<uint32_t>(op - e.Window);
      const bool flushed = InflateFlushFullWindow(e);
      op = e.Window + e.WindowPos;
      if (!flushed) {
        result = kExtractWriteError;
        break;
      }
      halfEnd = e.Window + kWindow;
      sourceEnd = kRing;
    }
  }

  FastBitsGiveBack(e, reader, beganAt);
  e.WindowPos = static_cast<uint32_t>(op - e.Window);
  return result;
}

template <uint32_t kWindow>
int CodesFastPlain(Engine& e, const InflateTable& literals, const InflateTable& distances, int32_t posLimit) {
  return CodesFast<kWindow>(e, literals, distances, posLimit);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DEZIP_INFLATE_BMI2 1
template <uint32_t kWindow>
__attribute__((target("bmi2"))) int CodesFastBmi2(Engine& e, const InflateTable& literals,
                                                  const InflateTable& distances, int32_t posLimit) {
  return CodesFast<kWindow>(e, literals, distances, posLimit);
}
// Asked at every call, as the CRC's carry-less multiply is: a load and a test.
bool CpuHasBmi2() { return __builtin_cpu_supports("bmi2"); }
#endif

}  // namespace

int InflateCodesFast(Engine& e, const InflateTable& literals, const InflateTable& distances) {
  const int32_t posLimit = StepLimit(e);
  if (e.InputPos > posLimit) return kInflateFastStopped;
  const bool wide = InflateHistoryOf(e).window != kWindowSize;
#ifdef DEZIP_INFLATE_BMI2
  if (CpuHasBmi2())
    return wide ? CodesFastBmi2<2 * kWindowSize>(e, literals, distances, posLimit)
                : CodesFastBmi2<kWindowSize>(e, literals, distances, posLimit);
#endif
  return wide ? CodesFastPlain<2 * kWindowSize>(e, literals, distances, posLimit)
              : CodesFastPlain<kWindowSize>(e, literals, distances, posLimit);
}

// Entry condition of a step: one load from where it starts, after which at
// least 56 bits are held: three code-length symbols, each a code of at most 7
// bits and at most 7 extra bits, take at most 42 of them, and the careful
// loop's requests for the same symbols end within those bits; so no refill.
// This loop tests no flag, as the careful one does not.
int InflateCodeLengthsFast(Engine& e, const uint32_t* table, uint16_t* lengths, int total, int* filled,
                           uint16_t* previous) {
  static_assert(3 * (kCodeLengthWidth + 7) <= kFastRefillBits);
  const int32_t posLimit = FastInputLimit(e, kFastLoadBytes);
  if (e.InputPos > posLimit) return kInflateFastStopped;
  FastBits reader = FastBitsBegin(e);
  const int32_t beganAt = FastPos(reader);
  const uint8_t* const nextLimit = e.InputBuffer + posLimit;
  int n = *filled;
  uint16_t last = *previous;
  int result = kInflateFastStopped;
  while (n < total && reader.next <= nextLimit) {
    FastRefill(reader);
    for (int k = 0; k < 3 && n < total; k++) {
      // Entries repeat over the bits beyond their code, so the bits past the
      // careful loop's request change nothing.
      const uint32_t entry = table[FastPeek(reader, kCodeLengthWidth)];
      if (entry & kPackInvalid) {
        result = kExtractBadData;
        goto done;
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
        goto done;
      }
      if (repeat <= 10) {
        // Ten values whatever the count: n + 10 <= total + 7, within the slop.
        static_assert(kCodeLengthsSlop >= 10 - 3);
        for (int j = 0; j < 10; j++) lengths[n + j] = value;
      } else {
        for (int j = 0; j < repeat; j++) lengths[n + j] = value;
      }
      n += repeat;
    }
  }
done:
  FastBitsGiveBack(e, reader, beganAt);
  *filled = n;
  *previous = last;
  return result;
}

int InflateStoredFast(Engine& e, uint16_t* length) {
  // Whole input bytes go straight to the ring while the bit buffer is empty
  // and the input buffer holds them (the archive's, not the zeros past the
  // range); the flush comes at the same byte as in the careful loop.
  const uint32_t window = InflateHistoryOf(e).window;
  const int16_t last = e.InputDataLast < e.InputLast ? e.InputDataLast : e.InputLast;
  while (*length > 0 && e.BitCount == 0 && e.InputPos <= last) {
    unsigned chunk = static_cast<unsigned>(last - e.InputPos + 1);
    if (chunk > *length) chunk = *length;
    if (chunk > window - e.WindowPos) chunk = window - e.WindowPos;
    std::memcpy(e.Window + e.WindowPos, e.InputBuffer + e.InputPos, chunk);
    e.InputPos = static_cast<int16_t>(e.InputPos + chunk);
    *length = static_cast<uint16_t>(*length - chunk);
    e.WindowPos += chunk;
    if (e.WindowPos == window && !InflateFlushFullWindow(e)) return kExtractWriteError;
  }
  return kInflateFastStopped;
}
