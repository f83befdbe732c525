// bits_fast.h -- the 64-bit bit reader of the decoders' fast loops, which
// leaves the engine streams exactly as NeedBits and DumpBits would have.
//
// A fast loop runs only while the bytes already in InputBuffer cover all it
// may read, so it never refills. It loads 8 bytes at a time; beside its own
// bit count it keeps how far the plain path's furthest NeedBits reached past
// the bits used (`need`). The plain path loads whole bytes, the fewest that
// cover every NeedBits so far, so its BitCount and InputPos follow from
// `need` alone, and FastBitsEnd hands exactly those back.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/streams.h"

struct FastBits {
  uint64_t buffer;  // bits loaded from InputBuffer[..pos), next bit in bit 0; bits at and
                    // above `count` are 0 or the stream's next bits
  uint32_t count;   // valid bits in buffer
  uint32_t need;    // furthest plain NeedBits past the bits used so far; at most count
  uint32_t pos;     // next InputBuffer byte to load
};

// A refill reads 8 bytes at pos; every fast loop keeps pos <= FastInputLimit().
constexpr int kFastLoadBytes = 8;

// The last pos at which a fast item may start when it needs `itemBytes` bytes
// beyond what the plain path holds: that many valid bytes from pos on, and
// room in InputBuffer for one load.
inline int32_t FastInputLimit(int itemBytes) {
  const int32_t lastValid = InputLast < kInputSize ? InputLast : kInputSize - 1;
  const int32_t byValid = lastValid + 1 - itemBytes;
  const int32_t byRoom = kInputSize - kFastLoadBytes;
  return byValid < byRoom ? byValid : byRoom;
}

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

inline FastBits FastBitsBegin() {
  return FastBits{BitBuffer, BitCount, BitCount, static_cast<uint32_t>(InputPos)};
}

// Whole bytes until 56 to 63 bits are valid.
inline void FastRefill(FastBits& s) {
  s.buffer |= FastLoad64(InputBuffer + s.pos) << s.count;
  s.pos += (63 - s.count) >> 3;
  s.count |= 56;
}

// Stands for NeedBits(n); the bits are already there after a refill.
inline void FastNeed(FastBits& s, uint32_t n) { s.need = s.need > n ? s.need : n; }

inline void FastDrop(FastBits& s, uint32_t n) {
  s.buffer >>= n;
  s.count -= n;
  s.need -= n;
}

// Stands for NeedBits(n) followed by DumpBits(n), a code read whole.
inline void FastTake(FastBits& s, uint32_t n) {
  s.need = s.need > n ? s.need - n : 0;
  s.buffer >>= n;
  s.count -= n;
}

// FastTake for a loop that reads only whole codes: `need` only ever drops,
// by the bits used, so the loop settles it once with FastSettleNeed.
inline void FastSkip(FastBits& s, uint32_t n) {
  s.buffer >>= n;
  s.count -= n;
}
inline void FastSettleNeed(FastBits& s, uint64_t used) {
  s.need = s.need > used ? s.need - static_cast<uint32_t>(used) : 0;
}

// The plain path's bytes end on the byte grid of pos, at the first grid point
// at or past `need`: that gives its BitCount, BitBuffer and InputPos.
inline void FastBitsEnd(const FastBits& s) {
  const uint32_t held = s.count - ((s.count - s.need) & ~7u);
  BitBuffer = static_cast<uint32_t>(s.buffer) & ((1u << held) - 1);
  BitCount = static_cast<uint8_t>(held);
  InputPos = static_cast<int16_t>(s.pos - (s.count - held) / 8);
}
