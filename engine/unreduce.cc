// unreduce.cc -- the reduce (methods 2 to 5) decoder.
//
// Two stages in one pass. The first turns the bit stream into bytes: each
// byte is coded either as 8 raw bits or, where the byte before it has a
// follower set, as an index into that set. The second expands those bytes:
// DLE (144) introduces either a literal 144 (DLE 0) or a copy of 3 or more
// bytes from up to 2^f * 256 bytes back. There is no end code; the declared
// size ends the output, in the middle of a copy if need be. Bits come least
// significant first, as for shrink and implode. The output goes through the
// 32768-byte Window and FlushWindow.
#include "engine/unreduce.h"

#include <cstring>

#include "engine/streams.h"

static_assert(kReduceMaxDistance < kWindowSize, "a copy's source must still be in the Window");

namespace {

constexpr uint32_t kWindowMask = kWindowSize - 1;
constexpr int kCountBits = 6;  // n(j) is sent in 6 bits

// B(n): the bits that write n - 1, and at least 1 (1 and 2: 1; 3-4: 2; 5-8: 3;
// 9-16: 4; 17-32: 5).
constexpr uint8_t IndexBitsOf(int n) {
  uint8_t bits = 1;
  while ((1 << bits) < n) bits++;
  return bits;
}
static_assert(IndexBitsOf(1) == 1 && IndexBitsOf(2) == 1 && IndexBitsOf(3) == 2 && IndexBitsOf(4) == 2 &&
              IndexBitsOf(5) == 3 && IndexBitsOf(16) == 4 && IndexBitsOf(17) == 5 && IndexBitsOf(32) == 5);

// The loop's bit state, kept in locals and loaded from and stored to the
// Engine around the loop. Holds at most 7 + 9 bits between reads.
struct Bits {
  uint64_t buffer = 0;  // next bit in bit 0
  int count = 0;
};

// Makes `b` hold at least n (0..16) bits, one input byte at a time, refilling
// through FillInput (which polls the abort key) when InputBuffer is used up.
inline void Need(Engine& e, Bits& b, int n) {
  while (b.count < n) {
    if (e.InputPos > e.InputLast) FillInput(e);
    b.buffer |= static_cast<uint64_t>(e.InputBuffer[e.InputPos]) << b.count;
    e.InputPos = static_cast<int16_t>(e.InputPos + 1);
    b.count += 8;
  }
}

inline uint32_t Take(Bits& b, int n) {
  const uint32_t v = static_cast<uint32_t>(b.buffer) & ((1u << n) - 1);
  b.buffer >>= n;
  b.count -= n;
  return v;
}

// Reads the 256 follower sets, last byte value first. False on a set of more
// than 32 bytes.
bool ReadFollowerSets(Engine& e, Bits& b, UnreduceTables& t) {
  for (int j = 255; j >= 0; j--) {
    Need(e, b, kCountBits);
    const int n = static_cast<int>(Take(b, kCountBits));
    if (n > kReduceMaxFollowers) return false;
    t.Count[j] = static_cast<uint8_t>(n);
    t.IndexBits[j] = IndexBitsOf(n);
    for (int i = 0; i < n; i++) {
      Need(e, b, 8);
      t.Followers[j][i] = static_cast<uint8_t>(Take(b, 8));
    }
  }
  return true;
}

// The output side: the Window position, the bytes still wanted, and the
// bytes written so far (a copy reaching before the first reads zeros).
struct Output {
  uint32_t position = 0;
  uint64_t remaining = 0;
  uint64_t written = 0;
  bool writeFailed = false;
};

inline void Put(Engine& e, Output& o, uint8_t c) {
  e.Window[o.position++] = c;
  o.remaining--;
  o.written++;
  if (o.position == kWindowSize) {
    if (!FlushWindow(e, kWindowSize)) o.writeFailed = true;
    o.position = 0;
  }
}

// Copies `length` bytes from `distance` back, as far as the declared size
// allows. Bytes before the entry's first read as zeros: the Window's last
// kReduceMaxDistance bytes are cleared before the first output byte, and the
// output overwrites them only after that many bytes were written.
inline void Copy(Engine& e, Output& o, uint32_t length, uint32_t distance) {
  uint64_t n = length < o.remaining ? length : o.remaining;
  while (n > 0) {
    // A run that neither wraps the Window nor overlaps itself goes in one move.
    const uint32_t source = (o.position - distance) & kWindowMask;
    uint32_t chunk = kWindowSize - (source > o.position ? source : o.position);
    if (chunk > n) chunk = static_cast<uint32_t>(n);
    if (chunk <= distance) {
      std::memcpy(e.Window + o.position, e.Window + source, chunk);
    } else {
      for (uint32_t k = 0; k < chunk; k++) e.Window[o.position + k] = e.Window[source + k];
    }
    o.position += chunk;
    o.remaining -= chunk;
    o.written += chunk;
    n -= chunk;
    if (o.position == kWindowSize) {
      if (!FlushWindow(e, kWindowSize)) o.writeFailed = true;
      o.position = 0;
    }
  }
}

}  // namespace

template <int kFactor>
int Unreduce(Engine& e) {
  static_assert(kFactor >= 1 && kFactor <= 4);
  constexpr uint32_t kLengthMask = 0xFFu >> kFactor;  // 0x7F, 0x3F, 0x1F, 0x0F
  constexpr int kHighShift = 8 - kFactor;              // V's distance bits

  if (e.UncompressedSize == kUnknownSize) return kExtractUnsupported;
  if (e.UncompressedSize == 0) return kExtractOk;
  if (e.Unreduce == nullptr) e.Unreduce = new (AllocBlock(sizeof(UnreduceTables))) UnreduceTables{};
  UnreduceTables& t = *e.Unreduce;

  e.InputPos = 0;
  e.InputLast = -1;
  Bits b;
  if (!ReadFollowerSets(e, b, t)) return kExtractBadData;
  std::memset(e.Window + kWindowSize - kReduceMaxDistance, 0, kReduceMaxDistance);

  Output o;
  o.remaining = e.UncompressedSize;
  uint8_t last = 0;
  // The next byte of the first stage; kBadIndex for an index past its set,
  // kStopped once a refill was refused or found the abort key (the flags
  // change only there, and the bytes read after a refused refill are stale).
  constexpr int kBadIndex = -1, kStopped = -2;
  auto next = [&]() -> int {
    const int n = t.Count[last];
    uint32_t c;
    if (n == 0) {
      Need(e, b, 8);
      c = Take(b, 8);
    } else {
      Need(e, b, 1);
      if (Take(b, 1) != 0) {
        Need(e, b, 8);
        c = Take(b, 8);
      } else {
        const int width = t.IndexBits[last];
        Need(e, b, width);
        const uint32_t i = Take(b, width);
        if (e.InputExhausted || e.AbortRequested) return kStopped;
        if (i >= static_cast<uint32_t>(n)) return kBadIndex;
        c = t.Followers[last][i];
      }
    }
    if (e.InputExhausted || e.AbortRequested) return kStopped;
    last = static_cast<uint8_t>(c);
    return static_cast<int>(c);
  };

  // One item per turn: a literal, DLE 0 (a literal DLE) or a copy.
  int c = 0;
  while (o.remaining > 0 && !o.writeFailed) {
    if ((c = next()) < 0) break;
    if (c != kReduceDle) {
      Put(e, o, static_cast<uint8_t>(c));
      continue;
    }
    if ((c = next()) < 0) break;
    if (c == 0) {
      Put(e, o, kReduceDle);
      continue;
    }
    const uint32_t v = static_cast<uint32_t>(c);
    uint32_t length = v & kLengthMask;
    if (length == kLengthMask) {
      if ((c = next()) < 0) break;
      length += static_cast<uint32_t>(c);
    }
    if ((c = next()) < 0) break;
    const uint32_t distance = ((v >> kHighShift) << 8) + static_cast<uint32_t>(c) + 1;
    Copy(e, o, length + 3, distance);
  }

  // Bits the loop read ahead stay unused: the bit buffer is left empty.
  e.BitBuffer = 0;
  e.BitCount = 0;
  if (o.writeFailed) return kExtractWriteError;
  if (e.AbortRequested) return kExtractAborted;
  if (c == kBadIndex) return kExtractBadData;
  if (!FlushWindow(e, o.position)) return kExtractWriteError;
  return e.InputExhausted ? kExtractReadError : kExtractOk;
}

template int Unreduce<1>(Engine& e);
template int Unreduce<2>(Engine& e);
template int Unreduce<3>(Engine& e);
template int Unreduce<4>(Engine& e);

void UnreduceReset(Engine& e) {
  if (e.Unreduce != nullptr) FreeBlock(e.Unreduce, sizeof(UnreduceTables));
  e.Unreduce = nullptr;
}
