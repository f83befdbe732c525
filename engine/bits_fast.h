// bits_fast.h -- the 64-bit bit reader of the decoders' fast loops.
//
// A fast loop runs only while the archive's bytes already in InputBuffer
// cover all it may read, so it never refills the buffer from the archive and
// never takes the zeros given past an entry's range as data. It loads 8
// bytes at a time and, when it stops, hands the engine streams (BitBuffer,
// BitCount, InputPos) back in one of two ways:
// - FastBitsEnd: exactly as the careful loop's NeedBits and DumpBits would
//   have left them. The careful path loads whole bytes, the fewest that cover
//   every NeedBits so far, so its state follows from how far its furthest
//   NeedBits reached past the bits used (`need`), which the loop keeps with
//   FastNeed, FastDrop, FastTake or FastSkip and FastSettleNeed.
// - FastBitsGiveBack: every whole byte not used goes back to the buffer
//   (inflate, whose careful loop then loads them again as it needs them).
//
// The words: load (8 bytes), refill (to 56..63 valid bits), peek (the next
// bits, without using them), drop (use them), need (the careful path's
// request that a drop stands for).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/streams.h"

struct FastBits {
  // Bits loaded from InputBuffer[..pos), next bit in bit 0; the bits at and
  // above the valid ones are 0 or the stream's next bits.
  uint64_t buffer;
  // Valid bits in buffer, in its low 6 bits. A loop that drops whole packed
  // table entries (FastDropEntry) lets the borrows of their upper fields run
  // into the bits above, which nothing reads; every other loop keeps it
  // 0..63.
  uint32_t count;
  // Furthest careful NeedBits past the bits used so far; at most count. Only
  // FastBitsEnd reads it.
  uint32_t need;
  // Next InputBuffer byte to load, as a pointer (one register, no index).
  const uint8_t* next;
  // The engine's InputBuffer: next - input is the byte's index (FastPos).
  const uint8_t* input;
};

// A refill loads 8 bytes at pos (FastPos); every fast loop keeps pos <= FastInputLimit().
constexpr int kFastLoadBytes = 8;
// Valid bits after a refill, at least.
constexpr uint32_t kFastRefillBits = 56;

// The last pos at which a fast item may start when it needs `itemBytes` bytes
// beyond what the careful path holds: that many of the archive's bytes from
// pos on (never the zeros given past the entry's range, InputDataLast), and
// room in InputBuffer for one load.
inline int32_t FastInputLimit(Engine& e, int itemBytes) {
  const int32_t last = e.InputDataLast < e.InputLast ? e.InputDataLast : e.InputLast;
  const int32_t lastValid = last < kInputSize ? last : kInputSize - 1;
  const int32_t byValid = lastValid + 1 - itemBytes;
  const int32_t byRoom = kInputSize - kFastLoadBytes;
  return byValid < byRoom ? byValid : byRoom;
}

// 8 bytes, the first in the low byte.
inline uint64_t FastLoad64(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  } else {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
  }
}

inline FastBits FastBitsBegin(Engine& e) {
  return FastBits{e.BitBuffer, e.BitCount, e.BitCount, e.InputBuffer + e.InputPos, e.InputBuffer};
}

// The index of the next byte to load.
inline int32_t FastPos(const FastBits& reader) { return static_cast<int32_t>(reader.next - reader.input); }

// Whole bytes until 56 to 63 bits are valid.
inline void FastRefill(FastBits& reader) {
  reader.buffer |= FastLoad64(reader.next) << (reader.count & 63);
  reader.next += (~reader.count & 63) >> 3;
  reader.count |= kFastRefillBits;
}

// The next n bits (n < 64), not yet used.
inline uint64_t FastPeek(const FastBits& reader, uint32_t n) { return reader.buffer & ((uint64_t{1} << n) - 1); }

// Stands for NeedBits(n); the bits are already there after a refill.
inline void FastNeed(FastBits& reader, uint32_t n) { reader.need = reader.need > n ? reader.need : n; }

// Uses n bits after a FastNeed that covered them: stands for DumpBits(n).
inline void FastDrop(FastBits& reader, uint32_t n) {
  reader.buffer >>= n;
  reader.count -= n;
  reader.need -= n;
}

// Stands for NeedBits(n) followed by DumpBits(n), a code read whole.
inline void FastTake(FastBits& reader, uint32_t n) {
  reader.need = reader.need > n ? reader.need - n : 0;
  reader.buffer >>= n;
  reader.count -= n;
}

// FastTake for a loop that reads only whole codes: `need` only ever drops,
// by the bits used, so the loop settles it once with FastSettleNeed.
inline void FastSkip(FastBits& reader, uint32_t n) {
  reader.buffer >>= n;
  reader.count -= n;
}
inline void FastSettleNeed(FastBits& reader, uint64_t used) {
  reader.need = reader.need > used ? reader.need - static_cast<uint32_t>(used) : 0;
}

// Drops the bits a packed entry gives in its low 8 bits (at most 63) and
// takes the whole entry off count (see count). `need` is not kept: the loop
// ends with FastBitsGiveBack.
inline void FastDropEntry(FastBits& reader, uint32_t entry) {
  reader.buffer >>= entry & 63;
  reader.count -= entry;
}

// The careful path's bytes end on the byte grid of pos, at the first grid point
// at or past `need`: that gives its BitCount, BitBuffer and InputPos.
inline void FastBitsEnd(Engine& e, const FastBits& reader) {
  const uint32_t held = reader.count - ((reader.count - reader.need) & ~7u);
  e.BitBuffer = static_cast<uint32_t>(reader.buffer) & ((1u << held) - 1);
  e.BitCount = static_cast<uint8_t>(held);
  e.InputPos = static_cast<int16_t>(FastPos(reader) - static_cast<int32_t>((reader.count - held) / 8));
}

// Gives back the whole bytes read ahead, but never more than the loop read
// since it began at `beganAt`: the bytes held then may come from the
// buffer's previous fill. Leaves fewer than 8 bits, or what was held then.
inline void FastBitsGiveBack(Engine& e, FastBits& reader, int32_t beganAt) {
  uint32_t count = reader.count & 63;
  uint32_t back = count >> 3;
  const uint32_t read = static_cast<uint32_t>(FastPos(reader) - beganAt);
  if (back > read) back = read;
  reader.next -= back;
  count -= 8 * back;
  e.InputPos = static_cast<int16_t>(FastPos(reader));
  e.BitCount = static_cast<uint8_t>(count);
  e.BitBuffer = static_cast<uint32_t>(reader.buffer & ((uint64_t{1} << count) - 1));
}

