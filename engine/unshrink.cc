// unshrink.cc -- the shrink (method 1) decoder, its output buffer and partial clearing.
//
// Dynamic LZW: codes 0..255 are bytes, 256 introduces a control code (1: one
// more bit per code, 2: partial clearing), 257..8192 are dictionary codes
// given out from a free list. Every table lives in the Window; strings are
// built backwards on a stack and written through a 767-byte buffer.
#include "engine/unshrink.h"

#include <cstring>

#include "engine/bits_fast.h"
#include "engine/extract.h"
#include "engine/streams.h"

int16_t UnshrinkFreeHead = kShrinkFirstCode;
uint16_t UnshrinkOutCount = 0;

static_assert(kUnshrinkPrefixOffset + 2 * kShrinkCodeCount == kUnshrinkSuffixOffset);
static_assert(kUnshrinkSuffixOffset + kShrinkCodeCount == kUnshrinkStackOffset);
static_assert(kUnshrinkStackOffset + kUnshrinkStackTop + 1 == kUnshrinkOutOffset);
static_assert(kUnshrinkOutOffset + kUnshrinkOutSize == kWindowSize);

namespace {

constexpr int kControlCode = 256;
constexpr int kMinCodeSize = 9;
constexpr int kMaxCodeSize = 13;
constexpr int16_t kUnreferenced = static_cast<int16_t>(0x8000);  // PartialClear's mark

// Table access for dictionary codes 257..8192 only; callers check the range.
// memcpy keeps the 16-bit entries free of alignment and aliasing concerns.
inline int16_t Prefix(int code) {
  int16_t v;
  std::memcpy(&v, Window + kUnshrinkPrefixOffset + 2 * (code - kShrinkFirstCode), 2);
  return v;
}
inline void SetPrefix(int code, int16_t v) {
  std::memcpy(Window + kUnshrinkPrefixOffset + 2 * (code - kShrinkFirstCode), &v, 2);
}
inline uint8_t& Suffix(int code) { return Window[kUnshrinkSuffixOffset + (code - kShrinkFirstCode)]; }
inline uint8_t* Stack() { return Window + kUnshrinkStackOffset; }
inline uint8_t* OutBuf() { return Window + kUnshrinkOutOffset; }

inline int ReadCode(int size) {
  NeedBits(size);
  int code = static_cast<int>(BitBuffer & MaskBits[size]);
  DumpBits(size);
  return code;
}

// Writes the string of dictionary code `code` (above 256) and sets `first` to
// its first byte. A code still free is the string of `previous` followed by
// that string's first byte (the encoder sent the code it was about to define);
// that substitution happens once, so it cannot loop. The walk itself stops
// with 4 on a chain that reaches a free code or a value outside 0..8192, or
// that would push more than the stack's 8193 positions (how a looping chain
// ends); the stack bound makes it end within 8193 steps.
int WriteString(int code, int previous, uint8_t& first) {
  uint8_t* stack = Stack();
  int pos = kUnshrinkStackTop;  // a push stores at pos, then lowers it
  int cur = code;
  if (Prefix(cur) < 0) {
    stack[pos--] = first;
    cur = previous;
  }
  while (cur > kControlCode) {
    if (cur > kShrinkLastCode) return kExtractBadData;
    int16_t p = Prefix(cur);
    if (p < 0) return kExtractBadData;  // free code inside a chain
    if (pos < 0) return kExtractBadData;  // longer than any valid string: a loop
    stack[pos--] = Suffix(cur);
    cur = p;
  }
  first = static_cast<uint8_t>(cur & 0xFF);
  if (!UnshrinkPutByte(first)) return kExtractWriteError;
  for (int i = pos + 1; i <= kUnshrinkStackTop; i++) {
    if (!UnshrinkPutByte(stack[i])) return kExtractWriteError;
  }
  return kExtractOk;
}

}  // namespace

bool UnshrinkFlush() {
  size_t written = WriteBlock(OutputFile, OutBuf(), UnshrinkOutCount);
  bool ok = written == UnshrinkOutCount;
  if (LastIoError() != 0) ok = false;
  Crc32Update(OutBuf(), UnshrinkOutCount);
  return ok;
}

bool UnshrinkPutByte(uint8_t b) {
  OutBuf()[UnshrinkOutCount++] = b;
  if (UnshrinkOutCount < kUnshrinkOutSize) return true;
  bool ok = UnshrinkFlush();
  UnshrinkOutCount = 0;
  return ok;
}

// Only codes 257..last (all in use: every code below the head is) take part,
// both as candidates and as references. A code referred to from there but
// lying above `last` is left alone: marking or unmarking it would turn a free
// entry (negative link) into a bogus prefix and break the free list.
void PartialClear() {
  const int last = UnshrinkFreeHead - 1;  // head -1 gives -2: nothing takes part
  for (int c = kShrinkFirstCode; c <= last; c++) {
    SetPrefix(c, static_cast<int16_t>(Prefix(c) | kUnreferenced));
  }
  for (int c = kShrinkFirstCode; c <= last; c++) {
    int p = Prefix(c) & 0x7FFF;
    if (p > kControlCode && p <= last) SetPrefix(p, static_cast<int16_t>(Prefix(p) & 0x7FFF));
  }
  int16_t head = -1;
  int lastFreed = 0;
  for (int c = kShrinkFirstCode; c <= last; c++) {
    if ((Prefix(c) & static_cast<int16_t>(0xC000)) == 0) continue;
    if (lastFreed != 0) {
      SetPrefix(lastFreed, static_cast<int16_t>(-c));
    } else {
      head = static_cast<int16_t>(c);
    }
    lastFreed = c;
  }
  // The freed codes go ahead of the former list, which began at last + 1.
  if (lastFreed != 0) SetPrefix(lastFreed, static_cast<int16_t>(-(last + 1)));
  UnshrinkFreeHead = head;
}

namespace {

// ---- Fast paths: the same tables, results and output bytes as the plain
// loop and PartialClear, with their state in registers.

// PartialClear without its per-code branches. Codes referred to are marked in
// a byte array laid over the decode stack (empty between codes, and 8193 >=
// 7936 bytes). A second, straight pass turns the marks into "freed" flags
// and clears bit 15 of every entry, as the marking pass leaves the kept ones. The third links the freed codes, each code writing -c into the entry
// of the last code freed so far (a dummy slot before the first), so that entry
// ends holding the next freed code.
void PartialClearFast() {
  const int last = UnshrinkFreeHead - 1;
  if (last < kShrinkFirstCode) {
    UnshrinkFreeHead = -1;
    return;
  }
  uint8_t* const prefix = Window + kUnshrinkPrefixOffset;  // entry of code c at 2 (c - 257)
  uint8_t* const flags = Stack();  // one byte per code 257..last, then one spare
  // Byte offset from `prefix` of the dummy slot, past the flags and the spare.
  const uint32_t dummy = kUnshrinkStackOffset - kUnshrinkPrefixOffset + kUnshrinkStackTop - 1;
  static_assert(kShrinkCodeCount + 1 <= kUnshrinkStackTop - 1,
                "flags and dummy slot share the stack");
  const uint32_t codes = static_cast<uint32_t>(last - kShrinkFirstCode + 1);
  std::memset(flags, 0, codes + 1);
  for (uint32_t i = 0; i < codes; i++) {
    int16_t v;
    std::memcpy(&v, prefix + 2 * i, 2);
    // p in 257..last marks p; anything else marks the spare byte.
    const uint32_t at = static_cast<uint32_t>(v & 0x7FFF) - kShrinkFirstCode;
    flags[at < codes ? at : codes] = 1;
  }
  for (uint32_t i = 0; i < codes; i++) {
    uint16_t v;
    std::memcpy(&v, prefix + 2 * i, 2);
    flags[i] = static_cast<uint8_t>((flags[i] ^ 1u) | ((v >> 14) & 1u));
    const uint16_t kept = static_cast<uint16_t>(v & 0x7FFF);
    std::memcpy(prefix + 2 * i, &kept, 2);
  }
  uint32_t firstFreed = 0;
  while (firstFreed < codes && flags[firstFreed] == 0) firstFreed++;
  if (firstFreed == codes) {
    UnshrinkFreeHead = -1;
    return;
  }
  uint32_t slot = dummy;
  for (uint32_t i = firstFreed; i < codes; i++) {
    const int16_t link = static_cast<int16_t>(-static_cast<int32_t>(i + kShrinkFirstCode));
    std::memcpy(prefix + slot, &link, 2);
    const uint32_t take = 0u - flags[i];  // all ones for a freed code; no branch
    slot = (slot & ~take) | ((2 * i) & take);
  }
  const int16_t link = static_cast<int16_t>(-(last + 1));
  std::memcpy(prefix + slot, &link, 2);
  UnshrinkFreeHead = static_cast<int16_t>(firstFreed + kShrinkFirstCode);
}

// Fast loop entry condition: a code and the control code after a 256 take at
// most 2 x 13 = 26 bits, and the plain path reads exactly the bits it uses,
// so for one turn of the loop it loads at most 4 bytes past its InputPos. The
// reader holds at least 26 bits at the head of a turn, and with 4 valid bytes
// from its pos on the plain path would not refill: AbortRequested and
// InputExhausted cannot change, and the plain loop's tests of them are no-ops.
// Output goes through UnshrinkOutBuf with the plain loop's 767-byte flushes,
// a failed one ending with 2 where the plain loop ends.
constexpr int kFastCodeBytes = 4;
constexpr uint32_t kFastTurnBits = 2 * kMaxCodeSize;
static_assert(kFastCodeBytes * 8 >= kFastTurnBits, "a code and its control code");
static_assert(kFastTurnBits <= 56, "a refill covers a turn");
// Strings of up to 8 bytes are stored 8 bytes at a time while this much room is left.
constexpr uint32_t kShortString = 8;

// Writes the full output buffer; the count is 0 afterwards either way.
inline bool FastFlushFull(uint32_t& count) {
  UnshrinkOutCount = kUnshrinkOutSize;
  bool ok = UnshrinkFlush();
  count = 0;
  return ok;
}

// Runs codes while the input in hand allows no refill. Gives 0 to go on with
// the plain loop (or to end, when the budget is spent), else the plain
// loop's result at the same code: 2 or 4.
int UnshrinkFast(int& codeSize, int& previousCode, uint8_t& firstByte, int64_t& budget) {
  const int32_t posLimit = FastInputLimit(kFastCodeBytes);
  if (InputPos > posLimit) return kExtractOk;
  // One base for all four areas keeps the registers for the loop's state.
  uint8_t* const w = Window;
  auto prefixAt = [w](int code) -> uint8_t* {
    return w + kUnshrinkPrefixOffset + 2 * (code - kShrinkFirstCode);
  };
  auto prefixOf = [&prefixAt](int code) {
    int16_t v;
    std::memcpy(&v, prefixAt(code), 2);
    return v;
  };
  auto suffixOf = [w](int code) -> uint8_t& {
    return w[kUnshrinkSuffixOffset + (code - kShrinkFirstCode)];
  };
  auto stackAt = [w](int pos) -> uint8_t* { return w + kUnshrinkStackOffset + pos; };
  auto outAt = [w](uint32_t at) -> uint8_t* { return w + kUnshrinkOutOffset + at; };

  uint32_t count = UnshrinkOutCount;
  int head = UnshrinkFreeHead;
  int previous = previousCode;
  uint8_t first = firstByte;
  uint32_t size = static_cast<uint32_t>(codeSize);
  int result = kExtractOk;
  FastBits s = FastBitsBegin();

  while (budget >= size && static_cast<int32_t>(s.pos) <= posLimit) {
    if (s.count < kFastTurnBits) FastRefill(s);
    const uint64_t mask = (uint64_t{1} << size) - 1;
    const int code = static_cast<int>(s.buffer & mask);
    FastTake(s, size);
    budget -= size;

    if (code == kControlCode) {
      const int control = static_cast<int>(s.buffer & mask);
      FastTake(s, size);
      budget -= size;
      if (control == 1) {
        if (++size > kMaxCodeSize) {
          result = kExtractBadData;
          break;
        }
      } else if (control == 2) {
        UnshrinkFreeHead = static_cast<int16_t>(head);
        PartialClearFast();
        head = UnshrinkFreeHead;
      } else {
        result = kExtractBadData;
        break;
      }
      continue;
    }

    // The walk of WriteString, with its stops for damaged chains; a byte
    // code is a string of one byte and takes no step. Beside the stack,
    // `recent` keeps the last 8 bytes pushed, which are the string's first
    // bytes in output order once `first` goes below them: short strings are
    // stored from it, not reloaded from the bytes just pushed (a load across
    // fresh byte stores waits for them).
    int pos = kUnshrinkStackTop;
    int cur = code;
    uint64_t recent = 0;
    if (cur > kControlCode && prefixOf(cur) < 0) {
      *stackAt(pos--) = first;
      recent = first;
      cur = previous;
    }
    // Every code read is at most 8191, so cur starts within the tables; a
    // prefix that is free (negative) or above 8192 stops the walk before it
    // is followed, as the checked walk's two tests do.
    while (cur > kControlCode) {
      const int16_t p = prefixOf(cur);
      if (static_cast<uint16_t>(p) > kShrinkLastCode || pos < 0) break;
      const uint8_t b = suffixOf(cur);
      *stackAt(pos--) = b;
      recent = (recent << 8) | b;
      cur = p;
    }
    if (cur > kControlCode) {
      result = kExtractBadData;
      break;
    }
    first = static_cast<uint8_t>(cur & 0xFF);
    recent = (recent << 8) | first;
    // The string: `first`, then stack[pos + 1 .. top]; its byte j >= 1 is stack[pos + j].
    const uint32_t length = static_cast<uint32_t>(kUnshrinkStackTop - pos) + 1;
    if (count + kShortString < kUnshrinkOutSize && length <= 8) {
      std::memcpy(outAt(count), &recent, 8);  // room for 8 bytes from count on
      count += length;
    } else {
      uint32_t done = 0;
      bool ok = true;
      while (ok && done < length) {
        uint32_t piece = kUnshrinkOutSize - count;
        if (piece > length - done) piece = length - done;
        if (done == 0) {
          *outAt(count) = first;
          std::memcpy(outAt(count + 1), stackAt(pos + 1), piece - 1);
        } else {
          std::memcpy(outAt(count), stackAt(pos + static_cast<int>(done)), piece);
        }
        count += piece;
        done += piece;
        if (count == kUnshrinkOutSize) ok = FastFlushFull(count);
      }
      if (!ok) {
        result = kExtractWriteError;
        break;
      }
    }

    if (head >= kShrinkFirstCode && head <= kShrinkLastCode) {
      const int c = head;
      head = -prefixOf(c);
      const int16_t p = static_cast<int16_t>(previous);
      std::memcpy(prefixAt(c), &p, 2);
      suffixOf(c) = first;
    }
    previous = code;
  }

  codeSize = static_cast<int>(size);
  previousCode = previous;
  firstByte = first;
  UnshrinkOutCount = static_cast<uint16_t>(count);
  UnshrinkFreeHead = static_cast<int16_t>(head);
  FastBitsEnd(s);
  return result;
}

}  // namespace

int Unshrink() {
  if (CompressedSize == kUnknownSize) return kExtractUnsupported;
  // An empty file shrinks to no bytes at all; reading a first code would
  // invent a byte from stale input.
  if (CompressedSize == 0) return kExtractOk;

  InputPos = 0;
  InputLast = -1;
  BitBuffer = 0;
  BitCount = 0;
  std::memset(Window, 0, kWindowSize);
  for (int c = kShrinkFirstCode; c <= kShrinkLastCode; c++) SetPrefix(c, static_cast<int16_t>(-(c + 1)));
  UnshrinkFreeHead = kShrinkFirstCode;
  UnshrinkOutCount = 0;
  int codeSize = kMinCodeSize;

  // The first code is a byte; it defines nothing.
  int previous = ReadCode(codeSize);
  uint8_t first = static_cast<uint8_t>(previous & 0xFF);
  if (!UnshrinkPutByte(first)) return kExtractWriteError;

  // 64 bits: 8 * CompressedSize overflows 32 from 2^28 bytes on.
  int64_t budget = 8 * static_cast<int64_t>(CompressedSize) - kMinCodeSize;

  // The loop ends when the budget is spent or the input ran out (a code read
  // from stale bytes is not used); the CRC comparison then judges the output.
  while (!AbortRequested && !InputExhausted && budget >= codeSize) {
    if (FastDecoding) {
      int r = UnshrinkFast(codeSize, previous, first, budget);
      if (r != kExtractOk) return r;
      if (budget < codeSize) break;
    }
    int code = ReadCode(codeSize);
    budget -= codeSize;
    if (InputExhausted) break;

    if (code == kControlCode) {
      int control = ReadCode(codeSize);
      budget -= codeSize;
      if (InputExhausted) break;
      if (control == 1) {
        if (++codeSize > kMaxCodeSize) return kExtractBadData;
      } else if (control == 2) {
        if (FastDecoding) {
          PartialClearFast();
        } else {
          PartialClear();
        }
      } else {
        return kExtractBadData;
      }
      continue;
    }

    if (code < kControlCode) {
      first = static_cast<uint8_t>(code);
      if (!UnshrinkPutByte(first)) return kExtractWriteError;
    } else {
      int r = WriteString(code, previous, first);
      if (r != kExtractOk) return r;
    }

    if (UnshrinkFreeHead >= kShrinkFirstCode && UnshrinkFreeHead <= kShrinkLastCode) {
      int c = UnshrinkFreeHead;
      // Free entries hold -(next) with next in 258..8193, so the head stays valid.
      UnshrinkFreeHead = static_cast<int16_t>(-Prefix(c));
      SetPrefix(c, static_cast<int16_t>(previous));
      Suffix(c) = first;
    }
    previous = code;
  }

  if (AbortRequested) return kExtractAborted;
  return UnshrinkFlush() ? kExtractOk : kExtractWriteError;
}

void UnshrinkReset() {
  UnshrinkFreeHead = kShrinkFirstCode;
  UnshrinkOutCount = 0;
}
