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




static_assert(kUnshrinkPrefixOffset + 2 * kShrinkCodeCount == kUnshrinkSuffixOffset);
static_assert(kUnshrinkSuffixOffset + kShrinkCodeCount == kUnshrinkStackOffset);
static_assert(kUnshrinkStackOffset + kUnshrinkStackTop + 1 == kUnshrinkOutOffset);
static_assert(kUnshrinkOutOffset + kUnshrinkOutSize == kWindowSize);

namespace {

constexpr int16_t kUnreferenced = static_cast<int16_t>(0x8000);  // PartialClear's mark


inline int ReadCode(Engine& e, int size) {
  NeedBits(e, size);
  int code = static_cast<int>(e.BitBuffer & MaskBits[size]);
  DumpBits(e, size);
  return code;
}

// Writes the string of dictionary code `code` (above 256) and sets `first` to
// its first byte: kExtractOk, kExtractBadData (UnshrinkWalk) or
// kExtractWriteError.
int WriteString(Engine& e, int code, int previous, uint8_t& first) {
  int pos;
  if (UnshrinkWalk(e, code, previous, e.UnshrinkFreeHead, pos, first) != kExtractOk) return kExtractBadData;
  if (!UnshrinkPutByte(e, first)) return kExtractWriteError;
  const uint8_t* const stack = UnshrinkStack(e);
  for (int i = pos + 1; i <= kUnshrinkStackTop; i++) {
    if (!UnshrinkPutByte(e, stack[i])) return kExtractWriteError;
  }
  return kExtractOk;
}

}  // namespace

bool UnshrinkFlush(Engine& e) { return WriteOutput(e, UnshrinkOutBuffer(e), e.UnshrinkOutCount); }

bool UnshrinkPutByte(Engine& e, uint8_t b) {
  UnshrinkOutBuffer(e)[e.UnshrinkOutCount++] = b;
  if (e.UnshrinkOutCount < kUnshrinkOutSize) return true;
  bool ok = UnshrinkFlush(e);
  e.UnshrinkOutCount = 0;
  return ok;
}

// Only codes 257..last (all in use: every code below the head is) take part,
// both as candidates and as references. A code referred to from there but
// lying above `last` is left alone: marking or unmarking it would turn a free
// entry (negative link) into a bogus prefix and break the free list.
void PartialClear(Engine& e) {
  const int last = e.UnshrinkFreeHead - 1;  // head -1 gives -2: nothing takes part
  for (int code = kShrinkFirstCode; code <= last; code++) {
    UnshrinkSetPrefix(e, code, static_cast<int16_t>(UnshrinkPrefix(e, code) | kUnreferenced));
  }
  for (int code = kShrinkFirstCode; code <= last; code++) {
    int prefix = UnshrinkPrefix(e, code) & 0x7FFF;
    if (prefix > kShrinkControlCode && prefix <= last) UnshrinkSetPrefix(e, prefix, static_cast<int16_t>(UnshrinkPrefix(e, prefix) & 0x7FFF));
  }
  int16_t head = -1;
  int lastFreed = 0;
  for (int code = kShrinkFirstCode; code <= last; code++) {
    if ((UnshrinkPrefix(e, code) & static_cast<int16_t>(0xC000)) == 0) continue;
    if (lastFreed != 0) {
      UnshrinkSetPrefix(e, lastFreed, static_cast<int16_t>(-code));
    } else {
      head = static_cast<int16_t>(code);
    }
    lastFreed = code;
  }
  // The freed codes go ahead of the former list, which began at last + 1.
  if (lastFreed != 0) UnshrinkSetPrefix(e, lastFreed, static_cast<int16_t>(-(last + 1)));
  e.UnshrinkFreeHead = head;
}

namespace {

// The codes after the first, up to the end of the loop: 0 when it ended
// (by the budget, the input or an abort), else the careful loop's 2 or 4.
int DecodeCodes(Engine& e, int& previous, uint8_t& first) {
  int codeSize = kShrinkMinCodeSize;
  // 64 bits: 8 * CompressedSize overflows 32 from 2^28 bytes on; a size no
  // archive reaches (2^60 and beyond) counts as an endless budget.
  constexpr uint64_t kEndlessBytes = uint64_t{1} << 60;
  int64_t budget = e.CompressedSize >= kEndlessBytes ? INT64_MAX
                                                   : 8 * static_cast<int64_t>(e.CompressedSize) - kShrinkMinCodeSize;

  // The loop ends when the budget is spent or the input ran out (a code read
  // from stale bytes is not used); the CRC comparison then judges the output.
  while (!e.AbortRequested && !e.InputExhausted && budget >= codeSize) {
    if (e.FastDecoding) {
      int r = UnshrinkFastCodes(e, codeSize, previous, first, budget);
      if (r != kExtractOk) return r;
      if (budget < codeSize) break;
    }
    int code = ReadCode(e, codeSize);
    budget -= codeSize;
    if (e.InputExhausted) break;

    if (code == kShrinkControlCode) {
      int control = ReadCode(e, codeSize);
      budget -= codeSize;
      if (e.InputExhausted) break;
      if (control == 1) {
        if (++codeSize > kShrinkMaxCodeSize) return kExtractBadData;
      } else if (control == 2) {
        if (e.FastDecoding) {
          UnshrinkFastPartialClear(e);
        } else {
          PartialClear(e);
        }
      } else {
        return kExtractBadData;
      }
      continue;
    }

    if (e.FastDecoding) {
      int r = UnshrinkFastCode(e, code, previous, first);
      if (r != kExtractOk) return r;
      continue;
    }

    if (code < kShrinkControlCode) {
      first = static_cast<uint8_t>(code);
      if (!UnshrinkPutByte(e, first)) return kExtractWriteError;
    } else {
      int r = WriteString(e, code, previous, first);
      if (r != kExtractOk) return r;
    }

    if (e.UnshrinkFreeHead >= kShrinkFirstCode && e.UnshrinkFreeHead <= kShrinkLastCode) {
      int defined = e.UnshrinkFreeHead;
      // Free entries hold -(next) with next in 258..8193, so the head stays valid.
      e.UnshrinkFreeHead = static_cast<int16_t>(-UnshrinkPrefix(e, defined));
      UnshrinkSetPrefix(e, defined, static_cast<int16_t>(previous));
      UnshrinkSuffix(e, defined) = first;
    }
    previous = code;
  }
  return kExtractOk;
}

}  // namespace

int Unshrink(Engine& e) {
  if (e.CompressedSize == kUnknownSize) return kExtractUnsupported;
  // An empty file shrinks to no bytes at all; reading a first code would
  // invent a byte from stale input.
  if (e.CompressedSize == 0) return kExtractOk;

  e.InputPos = 0;
  e.InputLast = -1;
  e.BitBuffer = 0;
  e.BitCount = 0;
  std::memset(e.Window, 0, kWindowSize);
  uint8_t* const prefix = e.Window + kUnshrinkPrefixOffset;  // held: stores through it alias Window
  for (int c = kShrinkFirstCode; c <= kShrinkLastCode; c++) {
    const int16_t link = static_cast<int16_t>(-(c + 1));
    std::memcpy(prefix + 2 * (c - kShrinkFirstCode), &link, 2);
  }
  e.UnshrinkFreeHead = kShrinkFirstCode;
  e.UnshrinkOutCount = 0;

  // The first code is a byte; it defines nothing.
  int previous = ReadCode(e, kShrinkMinCodeSize);
  uint8_t first = static_cast<uint8_t>(previous & 0xFF);
  if (!UnshrinkPutByte(e, first)) return kExtractWriteError;
  const bool fast = e.FastDecoding;
  if (fast) UnshrinkFastBegin(e, previous);

  const int r = DecodeCodes(e, previous, first);
  if (fast) UnshrinkFastEnd(e);
  if (r != kExtractOk) return r;
  if (e.AbortRequested) return kExtractAborted;
  return UnshrinkFlush(e) ? kExtractOk : kExtractWriteError;
}

void UnshrinkReset(Engine& e) {
  e.UnshrinkFreeHead = kShrinkFirstCode;
  e.UnshrinkOutCount = 0;
  UnshrinkFastReset(e);
}

