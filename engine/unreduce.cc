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
//
// One loop that checks every step; it has no fast twin. It keeps its state
// in locals (a store into the Window may alias any field of the Engine) and
// hands it to the out-of-line steps by value: the careful byte-by-byte read
// at the end of InputBuffer, and copies that wrap the Window or meet the
// declared size.
#include "engine/unreduce.h"

#include <cstring>

#include "engine/bits_fast.h"
#include "engine/copy_fast.h"
#include "engine/streams.h"

static_assert(kReduceMaxDistance < kWindowSize, "a copy's source must still be in the Window");

namespace {

constexpr uint32_t kWindowMask = kWindowSize - 1;
constexpr int kCountBits = 6;     // n(j) is sent in 6 bits
constexpr int kMaxByteBits = 9;   // the most one byte of the first stage takes: the flag and 8 raw bits
constexpr int kBadIndex = -1;     // NextByte: an index past its set
constexpr int kStopped = -2;      // NextByte: a refill was refused or found the abort key

// B(n): the bits that write n - 1, and at least 1 (1 and 2: 1; 3-4: 2; 5-8: 3;
// 9-16: 4; 17-32: 5).
constexpr uint8_t IndexBitsOf(int n) {
  uint8_t bits = 1;
  while ((1 << bits) < n) bits++;
  return bits;
}
static_assert(IndexBitsOf(1) == 1 && IndexBitsOf(2) == 1 && IndexBitsOf(3) == 2 && IndexBitsOf(4) == 2 &&
              IndexBitsOf(5) == 3 && IndexBitsOf(16) == 4 && IndexBitsOf(17) == 5 && IndexBitsOf(32) == 5);

// The bit input: bits loaded from InputBuffer[..pos), next bit in bit 0.
struct Input {
  uint64_t bits = 0;
  int count = 0;  // valid bits, 0..63
  int pos = 0;    // next InputBuffer byte
  int last = -1;      // InputLast as FillInput left it
  int dataLast = -1;  // the last of those that is the archive's (InputDataLast), for loads in one go
};

inline void TakeRefill(const Engine& e, Input& in) {
  in.pos = e.InputPos;
  in.last = e.InputLast;
  in.dataLast = e.InputDataLast < e.InputLast ? e.InputDataLast : e.InputLast;
}

inline uint32_t Take(Input& in, int n) {
  const uint32_t v = static_cast<uint32_t>(in.bits) & ((1u << n) - 1);
  in.bits >>= n;
  in.count -= n;
  return v;
}

// Makes `in` hold at least n (1..8) bits, one byte at a time, refilling
// InputBuffer through FillInput (which polls the abort key) only when the
// bits wanted are not all there. False when that refill was refused or found
// the abort key: the bits it gave are stale.
bool NeedCareful(Engine& e, Input& in, int n) {
  bool live = true;
  while (in.count < n) {
    if (in.pos > in.last) {
      e.InputPos = static_cast<int16_t>(in.pos);
      FillInput(e);
      TakeRefill(e, in);
      if (e.InputExhausted || e.AbortRequested) live = false;
    }
    in.bits |= static_cast<uint64_t>(e.InputBuffer[in.pos++]) << in.count;
    in.count += 8;
  }
  return live;
}

// Reads the 256 follower sets, last byte value first: kExtractOk,
// kExtractBadData (a set of more than 32 bytes) or, when the input stopped,
// kExtractReadError.
int ReadFollowerSets(Engine& e, Input& in, UnreduceTables& t) {
  for (int j = 255; j >= 0; j--) {
    if (!NeedCareful(e, in, kCountBits)) return kExtractReadError;
    const int n = static_cast<int>(Take(in, kCountBits));
    if (n > kReduceMaxFollowers) return kExtractBadData;
    t.Count[j] = static_cast<uint8_t>(n);
    t.IndexBits[j] = IndexBitsOf(n);
    for (int i = 0; i < n; i++) {
      if (!NeedCareful(e, in, 8)) return kExtractReadError;
      t.Followers[j][i] = static_cast<uint8_t>(Take(in, 8));
    }
  }
  return kExtractOk;
}

// The next byte of the first stage after `previous`, bit by bit, so that a
// refill comes only for bits the byte takes; kBadIndex or kStopped.
struct Read {
  Input in;
  int byte;
};
[[gnu::noinline]] Read NextByteCareful(Engine& e, Input in, const UnreduceTables& t, int previous) {
  Read r{in, kStopped};
  const int n = t.Count[previous];
  int bits = 8;  // a raw byte; an index takes at most 5
  if (n != 0) {
    if (!NeedCareful(e, r.in, 1)) return r;
    if (Take(r.in, 1) == 0) bits = t.IndexBits[previous];
  }
  if (!NeedCareful(e, r.in, bits)) return r;
  const uint32_t value = Take(r.in, bits);
  r.byte = bits == 8 ? static_cast<int>(value)
           : value < static_cast<uint32_t>(n) ? t.Followers[previous][value] : kBadIndex;
  return r;
}

// The same from bits in hand (at least 9, the most a byte takes); each way
// drops its bits in one shift, and the branches on the flag bit let the
// processor run on into the next byte.
inline int DecodeHeld(Input& in, const UnreduceTables& t, int previous) {
  const int n = t.Count[previous];
  const uint64_t bits = in.bits;
  if (n == 0) {
    in.bits = bits >> 8;
    in.count -= 8;
    return static_cast<int>(bits & 0xFF);
  }
  if (bits & 1) {
    in.bits = bits >> 9;
    in.count -= 9;
    return static_cast<int>((bits >> 1) & 0xFF);
  }
  const int width = t.IndexBits[previous];
  const uint32_t i = static_cast<uint32_t>(bits >> 1) & ((1u << width) - 1);
  in.bits = bits >> (width + 1);
  in.count -= width + 1;
  return i < static_cast<uint32_t>(n) ? t.Followers[previous][i] : kBadIndex;
}

// Loads whole bytes until 56 to 63 bits are held, where InputBuffer holds 8
// more of the archive's bytes; false (nothing loaded) where it does not.
inline bool RefillHeld(Engine& e, Input& in) {
  if (in.pos + 8 > in.dataLast + 1) return false;
  in.bits |= FastLoad64(e.InputBuffer + in.pos) << in.count;
  in.pos += (63 - in.count) >> 3;
  in.count |= 56;
  return true;
}

// The next byte: from bits in hand or loaded in one go, else the careful way.
inline int NextByte(Engine& e, Input& in, const UnreduceTables& t, int previous) {
  if (in.count < kMaxByteBits && !RefillHeld(e, in)) {
    const Read r = NextByteCareful(e, in, t, previous);
    in = r.in;
    return r.byte;
  }
  return DecodeHeld(in, t, previous);
}

// The output: the next Window index and the bytes the declared size still wants.
struct Output {
  uint32_t position = 0;
  uint64_t remaining = 0;
  bool writeFailed = false;  // a flush failed; the loop ends
};

// Copies `length` bytes from `distance` back, as far as the declared size
// allows, flushing the Window when it fills. Bytes before the entry's first
// read as zeros: the Window's last kReduceMaxDistance bytes are cleared
// before the first output byte, and the output overwrites them only after
// that many bytes were written.
[[gnu::noinline]] Output CopyCareful(Engine& e, Output o, uint32_t length, uint32_t distance) {
  uint8_t* const window = e.Window;
  uint32_t n = length < o.remaining ? length : static_cast<uint32_t>(o.remaining);
  while (n > 0) {
    const uint32_t source = (o.position - distance) & kWindowMask;
    uint32_t chunk = kWindowSize - (source > o.position ? source : o.position);
    if (chunk > n) chunk = n;
    if (chunk <= distance) {
      std::memcpy(window + o.position, window + source, chunk);  // neither wraps nor overlaps
    } else {
      for (uint32_t k = 0; k < chunk; k++) window[o.position + k] = window[source + k];
    }
    o.position += chunk;
    o.remaining -= chunk;
    n -= chunk;
    if (o.position == kWindowSize) {
      if (!FlushWindow(e, kWindowSize)) o.writeFailed = true;
      o.position = 0;
    }
  }
  return o;
}

// The same in whole words where the copy neither wraps nor reaches the
// Window's end nor the declared size. The slop lies ahead of the output, in
// bytes written a Window ago (more than every distance back), which the
// output overwrites before the next flush.
inline void Copy(Engine& e, uint8_t* window, Output& o, uint32_t length, uint32_t distance) {
  if (distance <= o.position && length <= o.remaining &&
      o.position + length + kCopyShortFirstSlop < kWindowSize) {
    CopyShortFirst(window + o.position, distance, length);
    o.position += length;
    o.remaining -= length;
    return;
  }
  o = CopyCareful(e, o, length, distance);
}

inline void Put(Engine& e, uint8_t* window, Output& o, uint8_t c) {
  window[o.position++] = c;
  o.remaining--;
  if (o.position == kWindowSize) {
    if (!FlushWindow(e, kWindowSize)) o.writeFailed = true;
    o.position = 0;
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
  const UnreduceTables& t = *e.Unreduce;
  uint8_t* const window = e.Window;

  e.InputPos = 0;
  e.InputLast = -1;
  Input in;
  TakeRefill(e, in);
  int result = ReadFollowerSets(e, in, *e.Unreduce);
  std::memset(window + kWindowSize - kReduceMaxDistance, 0, kReduceMaxDistance);
  Output o;
  o.remaining = e.UncompressedSize;

  // One item per turn: a literal, DLE 0 (a literal DLE) or DLE V [extra
  // length] low-distance, a copy. While the longest item can neither reach
  // the Window's end nor the declared size, items go without a flush test
  // or a count per byte; the rest one by one, checked.
  constexpr uint32_t kMaxItem = kLengthMask + 255 + 3 + kCopyShortFirstSlop;
  int c = 0;  // the last byte of the first stage
  while (result == kExtractOk && o.remaining > 0 && !o.writeFailed) {
    if (o.remaining > kMaxItem && o.position + kMaxItem < kWindowSize) {
      uint32_t at = o.position;
      const uint64_t byRemaining = o.position + (o.remaining - kMaxItem);
      const uint32_t end = byRemaining < kWindowSize - kMaxItem ? static_cast<uint32_t>(byRemaining)
                                                                 : kWindowSize - kMaxItem;
      // One item, its bytes from `next`: false to stop (a bad index or a
      // stopped input).
      auto item = [&](auto&& next) {
        if ((c = next(c)) < 0) return false;
        if (c != kReduceDle) {
          window[at++] = static_cast<uint8_t>(c);
          return true;
        }
        if ((c = next(c)) < 0) return false;
        if (c == 0) {
          window[at++] = kReduceDle;
          return true;
        }
        const uint32_t v = static_cast<uint32_t>(c);
        uint32_t length = v & kLengthMask;
        if (length == kLengthMask) {
          if ((c = next(c)) < 0) return false;
          length += static_cast<uint32_t>(c);
        }
        if ((c = next(c)) < 0) return false;
        length += 3;
        const uint32_t distance = ((v >> kHighShift) << 8) + static_cast<uint32_t>(c) + 1;
        if (distance <= at) {
          CopyShortFirst(window + at, distance, length);
        } else {
          // The source wraps to the Window's end (zeros before the first byte).
          for (uint32_t k = 0; k < length; k++) window[at + k] = window[(at + k - distance) & kWindowMask];
        }
        at += length;
        return true;
      };
      // An item takes at most 4 bytes of 9 bits: with that many in hand (or
      // loaded in one go) its bytes need no test of the input.
      constexpr int kItemBits = 4 * kMaxByteBits;
      while (at < end) {
        const bool held = in.count >= kItemBits || RefillHeld(e, in);
        if (!(held ? item([&](int p) { return DecodeHeld(in, t, p); })
                   : item([&](int p) { return NextByte(e, in, t, p); })))
          break;
      }
      o.remaining -= at - o.position;
      o.position = at;
      if (c < 0) break;
      continue;
    }
    if ((c = NextByte(e, in, t, c)) < 0) break;
    if (c != kReduceDle) {
      Put(e, window, o, static_cast<uint8_t>(c));
      continue;
    }
    if ((c = NextByte(e, in, t, c)) < 0) break;
    if (c == 0) {
      Put(e, window, o, kReduceDle);
      continue;
    }
    const uint32_t v = static_cast<uint32_t>(c);
    uint32_t length = v & kLengthMask;
    if (length == kLengthMask) {
      if ((c = NextByte(e, in, t, c)) < 0) break;
      length += static_cast<uint32_t>(c);
    }
    if ((c = NextByte(e, in, t, c)) < 0) break;
    Copy(e, window, o, length + 3, ((v >> kHighShift) << 8) + static_cast<uint32_t>(c) + 1);
  }

  // The whole bytes read ahead go back to InputBuffer (they are the last
  // in.count / 8 before pos: bits held never reach back past a refill but
  // for fewer than 8), so that they do not count as taken (InputConsumed);
  // the rest of a byte stays in the bit buffer, unused.
  e.InputPos = static_cast<int16_t>(in.pos - in.count / 8);
  e.BitCount = static_cast<uint8_t>(in.count % 8);
  e.BitBuffer = static_cast<uint32_t>(in.bits) & ((1u << e.BitCount) - 1);
  if (o.writeFailed) return kExtractWriteError;
  if (e.AbortRequested) return kExtractAborted;
  if (e.InputExhausted) return kExtractReadError;
  if (result != kExtractOk || c == kBadIndex) return kExtractBadData;
  return FlushWindow(e, o.position) ? kExtractOk : kExtractWriteError;
}

template int Unreduce<1>(Engine& e);
template int Unreduce<2>(Engine& e);
template int Unreduce<3>(Engine& e);
template int Unreduce<4>(Engine& e);

void UnreduceReset(Engine& e) {
  if (e.Unreduce != nullptr) FreeBlock(e.Unreduce, sizeof(UnreduceTables));
  e.Unreduce = nullptr;
}
