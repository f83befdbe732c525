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
#include <bit>
#include <cstring>

#include "engine/extract.h"
#include "engine/inflate.h"
#include "engine/streams.h"

namespace {

constexpr unsigned kMaxMatch = 258;
constexpr unsigned kWindowMask = kWindowSize - 1;
// Bytes a step may need past the byte cursor: one 8-byte load. A step takes
// at most 15 + 5 + 15 + 13 = 48 bits, which the 56 bits after a refill hold,
// and the careful loop's requests for the same step end within those 8 bytes.
constexpr int kLoadBytes = 8;
// A step writes at most kMaxMatch bytes; the window must keep room for one
// more byte after it, since reaching the end of the window means a flush.
constexpr unsigned kLastFastStart = kWindowSize - kMaxMatch - 1;

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline uint64_t LowMask(unsigned n) { return (uint64_t{1} << n) - 1; }

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// Copies `length` bytes from `distance` back to `out`, with the careful
// loop's semantics (byte by byte forward where source and destination
// overlap), when distance <= out: the source lies below the destination.
inline void CopyBehind(uint8_t* out, unsigned distance, unsigned length) {
  const uint8_t* from = out - distance;
  if (distance >= 8) {
    // Every 8-byte load reads bytes already written (distance >= 8).
    unsigned n = 0;
    for (; n + 8 <= length; n += 8) std::memcpy(out + n, from + n, 8);
    if (n == length) return;
    if (length >= 8) {
      // The last 8 bytes again, ending exactly at the end: no byte past it
      // is touched (those bytes may still be referenced as the far past).
      std::memcpy(out + length - 8, from + length - 8, 8);
    } else if (length >= 4) {
      // 4..7 bytes, both loads from before the destination (distance >= 8).
      const uint32_t head = Load32(from);
      const uint32_t tail = Load32(from + length - 4);
      Store32(out, head);
      Store32(out + length - 4, tail);
    } else {
      out[0] = from[0];
      out[1] = from[1];
      out[2] = from[2];
    }
    return;
  }
  if (distance == 1) {
    std::memset(out, from[0], length);
    return;
  }
  for (unsigned n = 0; n < length; n++) out[n] = from[n];
}

// The careful chunked copy for a source that wraps around the window end,
// without its flush (the caller keeps the room).
void CopyWrapped(unsigned out, unsigned distance, unsigned length) {
  unsigned source = (out - distance) & kWindowMask;
  unsigned remaining = length;
  while (remaining > 0) {
    source &= kWindowMask;
    const unsigned far = source > out ? source : out;
    unsigned chunk = kWindowSize - far;
    if (chunk > remaining) chunk = remaining;
    remaining -= chunk;
    if (((out - source) & 0xFFFF) >= chunk) {
      std::memmove(Window + out, Window + source, chunk);
    } else {
      for (unsigned n = 0; n < chunk; n++) Window[out + n] = Window[source + n];
    }
    out += chunk;
    source += chunk;
  }
}

}  // namespace

int InflateCodesFast(HuffmanTable literalTable, HuffmanTable distanceTable, int literalWidth,
                     int distanceWidth) {
  if (literalTable == nullptr) return kInflateFastStopped;
  const int end = InputLast + 1;  // InputBuffer[InputPos, end) is unread
  if (end - InputPos < kLoadBytes || WindowPos > kLastFastStart) return kInflateFastStopped;

  const uint8_t* const entryIn = InputBuffer + InputPos;
  const uint8_t* in = entryIn;
  const uint8_t* const inLimit = InputBuffer + (end - kLoadBytes);
  uint64_t bits = BitBuffer;
  unsigned count = BitCount;
  uint8_t* const window = Window;
  uint8_t* op = window + WindowPos;
  uint8_t* const opLimit = window + kLastFastStart;
  const uint64_t literalMask = MaskBits[literalWidth];
  const uint64_t distanceMask = MaskBits[distanceWidth];
  int result = kInflateFastStopped;

  while (in <= inLimit && op <= opLimit) {
    // At least 56 valid bits; the bits above `count` are not yet counted.
    bits |= Load64(in) << count;
    in += (63 - count) >> 3;
    count |= 56;

    const HuffmanEntry* entry = &literalTable[bits & literalMask];
    while (entry->Operation > kHuffLiteral) {
      if (entry->Operation == kHuffInvalid) {
        result = kExtractBadData;
        goto done;
      }
      bits >>= entry->Bits;
      count -= entry->Bits;
      entry = &entry->SubTable[bits & LowMask(entry->Operation - kHuffLiteral)];
    }
    bits >>= entry->Bits;
    count -= entry->Bits;
    if (entry->Operation == kHuffLiteral) {
      *op++ = static_cast<uint8_t>(entry->Value);
      // A second literal needs no refill: at least 56 - 15 bits are left.
      entry = &literalTable[bits & literalMask];
      if (entry->Operation == kHuffLiteral) {
        bits >>= entry->Bits;
        count -= entry->Bits;
        *op++ = static_cast<uint8_t>(entry->Value);
      }
      continue;
    }
    if (entry->Operation == kHuffEndOfBlock) {
      result = kExtractOk;
      goto done;
    }
    const unsigned length = static_cast<uint16_t>(entry->Value + (bits & LowMask(entry->Operation)));
    bits >>= entry->Operation;
    count -= entry->Operation;

    if (distanceTable == nullptr) {
      result = kExtractBadData;
      goto done;
    }
    entry = &distanceTable[bits & distanceMask];
    while (entry->Operation > kHuffLiteral) {
      if (entry->Operation == kHuffInvalid) {
        result = kExtractBadData;
        goto done;
      }
      bits >>= entry->Bits;
      count -= entry->Bits;
      entry = &entry->SubTable[bits & LowMask(entry->Operation - kHuffLiteral)];
    }
    bits >>= entry->Bits;
    count -= entry->Bits;
    const unsigned distance = static_cast<uint16_t>(entry->Value + (bits & LowMask(entry->Operation)));
    bits >>= entry->Operation;
    count -= entry->Operation;

    if (distance <= static_cast<unsigned>(op - window)) {
      CopyBehind(op, distance, length);
    } else {
      CopyWrapped(static_cast<unsigned>(op - window), distance, length);
    }
    op += length;
  }

done:
  {
    // Give back the whole bytes read ahead, but never more than this call
    // read: the bytes held at entry may come from the buffer's previous fill.
    unsigned back = count >> 3;
    if (back > static_cast<unsigned>(in - entryIn)) back = static_cast<unsigned>(in - entryIn);
    in -= back;
    count -= 8 * back;
    InputPos = static_cast<int16_t>(in - InputBuffer);
    BitCount = static_cast<uint8_t>(count);
    BitBuffer = static_cast<uint32_t>(bits & ((uint64_t{1} << count) - 1));
    WindowPos = static_cast<uint16_t>(op - window);
  }
  return result;
}

int InflateStoredFast(uint16_t* length) {
  // Whole input bytes go straight to the window while the bit buffer is
  // empty and the input buffer holds them; the flush comes at the same byte
  // as in the careful loop.
  while (*length > 0 && BitCount == 0 && InputPos <= InputLast) {
    unsigned chunk = static_cast<unsigned>(InputLast - InputPos + 1);
    if (chunk > *length) chunk = *length;
    if (chunk > kWindowSize - WindowPos) chunk = kWindowSize - WindowPos;
    std::memcpy(Window + WindowPos, InputBuffer + InputPos, chunk);
    InputPos = static_cast<int16_t>(InputPos + chunk);
    *length = static_cast<uint16_t>(*length - chunk);
    WindowPos = static_cast<uint16_t>(WindowPos + chunk);
    if (WindowPos == kWindowSize) {
      if (!FlushWindow(kWindowSize)) return kExtractWriteError;
      WindowPos = 0;
    }
  }
  return kInflateFastStopped;
}
