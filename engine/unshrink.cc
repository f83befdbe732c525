// unshrink.cc -- the shrink (method 1) decoder, its output buffer and partial clearing.
//
// Dynamic LZW: codes 0..255 are bytes, 256 introduces a control code (1: one
// more bit per code, 2: partial clearing), 257..8192 are dictionary codes
// given out from a free list. Every table lives in the Window; strings are
// built backwards on a stack and written through a 767-byte buffer.
#include "engine/unshrink.h"

#include <cstring>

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
        PartialClear();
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
