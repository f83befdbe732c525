// unshrink.cc -- the shrink (method 1) decoder's careful loop, its output
// buffer and partial clearing.
//
// Dynamic LZW: codes 0..255 are bytes, 256 introduces a control code (1: one
// more bit per code, 2: partial clearing), 257..8192 are dictionary codes
// given out from a free list. Every table lives in the Window; strings are
// built backwards on a stack and written through a 767-byte buffer. While
// FastDecoding is on, the loop's head hands over to the fast loop of
// unshrink_fast.cc where it is safe.
#include "engine/unshrink.h"

#include <cstring>

#include "engine/streams.h"
#include "engine/instance.h"

ENGINE_BEGIN

ENGINE_THREAD constinit int16_t UnshrinkFreeHead = kShrinkFirstCode;
ENGINE_THREAD constinit uint16_t UnshrinkOutCount = 0;

static_assert(kUnshrinkPrefixOffset + 2 * kShrinkCodeCount == kUnshrinkSuffixOffset);
static_assert(kUnshrinkSuffixOffset + kShrinkCodeCount == kUnshrinkStackOffset);
static_assert(kUnshrinkStackOffset + kUnshrinkStackTop + 1 == kUnshrinkOutOffset);
static_assert(kUnshrinkOutOffset + kUnshrinkOutSize == kWindowSize);

namespace {

constexpr int16_t kUnreferenced = static_cast<int16_t>(0x8000);  // PartialClear's mark


inline int ReadCode(int size) {
  NeedBits(size);
  int code = static_cast<int>(BitBuffer & MaskBits[size]);
  DumpBits(size);
  return code;
}

// Writes the string of dictionary code `code` (above 256) and sets `first` to
// its first byte: kExtractOk, kExtractBadData (UnshrinkWalk) or
// kExtractWriteError.
int WriteString(int code, int previous, uint8_t& first) {
  int pos;
  if (UnshrinkWalk(code, previous, UnshrinkFreeHead, pos, first) != kExtractOk) return kExtractBadData;
  if (!UnshrinkPutByte(first)) return kExtractWriteError;
  const uint8_t* const stack = UnshrinkStack();
  for (int i = pos + 1; i <= kUnshrinkStackTop; i++) {
    if (!UnshrinkPutByte(stack[i])) return kExtractWriteError;
  }
  return kExtractOk;
}

}  // namespace

bool UnshrinkFlush() { return WriteOutput(UnshrinkOutBuffer(), UnshrinkOutCount); }

bool UnshrinkPutByte(uint8_t b) {
  UnshrinkOutBuffer()[UnshrinkOutCount++] = b;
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
  for (int code = kShrinkFirstCode; code <= last; code++) {
    UnshrinkSetPrefix(code, static_cast<int16_t>(UnshrinkPrefix(code) | kUnreferenced));
  }
  for (int code = kShrinkFirstCode; code <= last; code++) {
    int prefix = UnshrinkPrefix(code) & 0x7FFF;
    if (prefix > kShrinkControlCode && prefix <= last) UnshrinkSetPrefix(prefix, static_cast<int16_t>(UnshrinkPrefix(prefix) & 0x7FFF));
  }
  int16_t head = -1;
  int lastFreed = 0;
  for (int code = kShrinkFirstCode; code <= last; code++) {
    if ((UnshrinkPrefix(code) & static_cast<int16_t>(0xC000)) == 0) continue;
    if (lastFreed != 0) {
      UnshrinkSetPrefix(lastFreed, static_cast<int16_t>(-code));
    } else {
      head = static_cast<int16_t>(code);
    }
    lastFreed = code;
  }
  // The freed codes go ahead of the former list, which began at last + 1.
  if (lastFreed != 0) UnshrinkSetPrefix(lastFreed, static_cast<int16_t>(-(last + 1)));
  UnshrinkFreeHead = head;
}

namespace {

// The codes after the first, up to the end of the loop: 0 when it ended
// (by the budget, the input or an abort), else the careful loop's 2 or 4.
int DecodeCodes(int& previous, uint8_t& first) {
  int codeSize = kShrinkMinCodeSize;
  // 64 bits: 8 * CompressedSize overflows 32 from 2^28 bytes on; a size no
  // archive reaches (2^60 and beyond) counts as an endless budget.
  constexpr uint64_t kEndlessBytes = uint64_t{1} << 60;
  int64_t budget = CompressedSize >= kEndlessBytes ? INT64_MAX
                                                   : 8 * static_cast<int64_t>(CompressedSize) - kShrinkMinCodeSize;

  // The loop ends when the budget is spent or the input ran out (a code read
  // from stale bytes is not used); the CRC comparison then judges the output.
  while (!AbortRequested && !InputExhausted && budget >= codeSize) {
    if (FastDecoding) {
      int r = UnshrinkFastCodes(codeSize, previous, first, budget);
      if (r != kExtractOk) return r;
      if (budget < codeSize) break;
    }
    int code = ReadCode(codeSize);
    budget -= codeSize;
    if (InputExhausted) break;

    if (code == kShrinkControlCode) {
      int control = ReadCode(codeSize);
      budget -= codeSize;
      if (InputExhausted) break;
      if (control == 1) {
        if (++codeSize > kShrinkMaxCodeSize) return kExtractBadData;
      } else if (control == 2) {
        if (FastDecoding) {
          UnshrinkFastPartialClear();
        } else {
          PartialClear();
        }
      } else {
        return kExtractBadData;
      }
      continue;
    }

    if (FastDecoding) {
      int r = UnshrinkFastCode(code, previous, first);
      if (r != kExtractOk) return r;
      continue;
    }

    if (code < kShrinkControlCode) {
      first = static_cast<uint8_t>(code);
      if (!UnshrinkPutByte(first)) return kExtractWriteError;
    } else {
      int r = WriteString(code, previous, first);
      if (r != kExtractOk) return r;
    }

    if (UnshrinkFreeHead >= kShrinkFirstCode && UnshrinkFreeHead <= kShrinkLastCode) {
      int defined = UnshrinkFreeHead;
      // Free entries hold -(next) with next in 258..8193, so the head stays valid.
      UnshrinkFreeHead = static_cast<int16_t>(-UnshrinkPrefix(defined));
      UnshrinkSetPrefix(defined, static_cast<int16_t>(previous));
      UnshrinkSuffix(defined) = first;
    }
    previous = code;
  }
  return kExtractOk;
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
  uint8_t* const prefix = Window + kUnshrinkPrefixOffset;  // held: stores through it alias Window
  for (int c = kShrinkFirstCode; c <= kShrinkLastCode; c++) {
    const int16_t link = static_cast<int16_t>(-(c + 1));
    std::memcpy(prefix + 2 * (c - kShrinkFirstCode), &link, 2);
  }
  UnshrinkFreeHead = kShrinkFirstCode;
  UnshrinkOutCount = 0;

  // The first code is a byte; it defines nothing.
  int previous = ReadCode(kShrinkMinCodeSize);
  uint8_t first = static_cast<uint8_t>(previous & 0xFF);
  if (!UnshrinkPutByte(first)) return kExtractWriteError;
  const bool fast = FastDecoding;
  if (fast) UnshrinkFastBegin(previous);

  const int r = DecodeCodes(previous, first);
  if (fast) UnshrinkFastEnd();
  if (r != kExtractOk) return r;
  if (AbortRequested) return kExtractAborted;
  return UnshrinkFlush() ? kExtractOk : kExtractWriteError;
}

void UnshrinkReset() {
  UnshrinkFreeHead = kShrinkFirstCode;
  UnshrinkOutCount = 0;
  UnshrinkFastReset();
}

ENGINE_END
