// unshrink.h -- decoder for method 1 (shrink: dynamic LZW, 9..13-bit codes):
// the careful loop (unshrink.cc) and the fast loop (unshrink_fast.cc).
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/engine.h"
#include "engine/results.h"
#include "engine/streams.h"



// Codes and their sizes.
constexpr int kShrinkControlCode = 256;  // introduces a control code: 1 wider codes, 2 partial clearing
constexpr int kShrinkFirstCode = 257;   // lowest dictionary code
constexpr int kShrinkLastCode = 8192;   // highest dictionary code (never read: 13 bits give 8191)
constexpr int kShrinkCodeCount = kShrinkLastCode - kShrinkFirstCode + 1;  // 7936
constexpr int16_t kShrinkEndOfList = 8193;  // free-list end mark
constexpr int kShrinkMinCodeSize = 9;
constexpr int kShrinkMaxCodeSize = 13;

// Layout of the decoder's tables inside the 32768-byte Window.
constexpr uint32_t kUnshrinkPrefixOffset = 0;      // int16 per code, 15872 bytes
constexpr uint32_t kUnshrinkSuffixOffset = 15872;  // one byte per code, 7936 bytes
constexpr uint32_t kUnshrinkStackOffset = 23808;   // positions 0..8192, filled downwards
constexpr int kUnshrinkStackTop = 8192;            // stack position when empty
constexpr uint32_t kUnshrinkOutOffset = 32001;     // output buffer: the rest of the Window
constexpr uint16_t kUnshrinkOutSize = 767;

// kExtractOk, kExtractWriteError (a flush failed), kExtractBadData,
// kExtractAborted, kExtractUnsupported (the size is unknown). Never
// kExtractReadError: input that runs out ends the codes, and the CRC judges.
int Unshrink(Engine& e);
// Appends b to the output buffer, flushing it when full; false when that flush failed.
bool UnshrinkPutByte(Engine& e, uint8_t b);
// Writes the waiting bytes and folds them into RunningCrc; false on a short or failed write.
bool UnshrinkFlush(Engine& e);
// Frees every code 257..UnshrinkFreeHead-1 that no other such code extends.
void PartialClear(Engine& e);
// Clears the engine's state of this decoder, the fast loop's too (EngineReset calls it).
void UnshrinkReset(Engine& e);

// The engine's Unshrink fields: UnshrinkFreeHead, the first code of the
// free list (257..8192, 8193 when exhausted, -1 when a partial clearing freed
// nothing: no code is added any more), and UnshrinkOutCount, the bytes
// waiting in the output buffer (0..766 between calls).

// ---- What both loops read: the tables and the walk of a chain ----

// Table access for dictionary codes 257..8192 only; callers check the range.
// A code in use holds its prefix code (0..8191), a free one -(next free code).
// memcpy keeps the 16-bit entries free of alignment and aliasing concerns.
inline int16_t UnshrinkPrefix(Engine& e, int code) {
  int16_t v;
  std::memcpy(&v, e.Window + kUnshrinkPrefixOffset + 2 * (code - kShrinkFirstCode), 2);
  return v;
}
inline void UnshrinkSetPrefix(Engine& e, int code, int16_t v) {
  std::memcpy(e.Window + kUnshrinkPrefixOffset + 2 * (code - kShrinkFirstCode), &v, 2);
}
inline uint8_t& UnshrinkSuffix(Engine& e, int code) { return e.Window[kUnshrinkSuffixOffset + (code - kShrinkFirstCode)]; }
inline uint8_t* UnshrinkStack(Engine& e) { return e.Window + kUnshrinkStackOffset; }
inline uint8_t* UnshrinkOutBuffer(Engine& e) { return e.Window + kUnshrinkOutOffset; }

// Walks the string of dictionary code `code` (above 256) onto the stack:
// kExtractOk with its bytes after the first at stack[pos + 1 .. top] and
// `first` (on entry the previous string's first byte) set to its first byte,
// else kExtractBadData with `first` as it was.
// A code still free is the string of `previous` followed by that string's
// first byte (the encoder sent the code it was about to define). Inside the
// chain the same holds for the free head `head`, the code this turn defines
// as exactly that string (after a partial clearing a code in use may extend
// it); any other free code there is bad data, as are a value outside
// 0..8192 and a walk that would push more than the stack's 8193 positions
// (how a looping chain ends, also one through the free head): every step
// pushes, so the stack bound ends every walk within 8193 steps.
inline int UnshrinkWalk(Engine& e, int code, int previous, int head, int& pos, uint8_t& first) {
  uint8_t* const stack = UnshrinkStack(e);
  pos = kUnshrinkStackTop;  // a push stores at pos, then lowers it
  int cur = code;
  if (UnshrinkPrefix(e, cur) < 0) {
    stack[pos--] = first;
    cur = previous;
  }
  while (cur > kShrinkControlCode) {
    if (cur > kShrinkLastCode || pos < 0) return kExtractBadData;
    const int16_t link = UnshrinkPrefix(e, cur);
    if (link >= 0) {
      stack[pos--] = UnshrinkSuffix(e, cur);
      cur = link;
    } else if (cur == head) {
      stack[pos--] = first;
      cur = previous;
    } else {
      return kExtractBadData;  // a free code inside a chain that this turn does not define
    }
  }
  first = static_cast<uint8_t>(cur & 0xFF);
  return kExtractOk;
}

// ---- The fast loop (unshrink_fast.cc) ----
// Taken while FastDecoding is on: the same tables, results and output bytes
// as the careful loop.

// Called right after the first code's byte went into the output buffer.
void UnshrinkFastBegin(Engine& e, int firstCode);
// Leaves the output buffer and UnshrinkOutCount as the careful loop would.
void UnshrinkFastEnd(Engine& e);
// Runs codes while the input in hand allows no refill, moving the code
// size, the previous code, its string's first byte and the bit budget on as
// the careful loop would. kExtractOk to go on with the careful loop (or to
// end, when the budget is spent), else the careful loop's result at the
// same code: kExtractWriteError or kExtractBadData.
int UnshrinkFastCodes(Engine& e, int& codeSize, int& previous, uint8_t& first, int64_t& budget);
// One code (not the control code) that the careful loop read: kExtractOk,
// kExtractWriteError or kExtractBadData.
int UnshrinkFastCode(Engine& e, int code, int& previous, uint8_t& first);
// PartialClear, keeping the fast loop's tables.
void UnshrinkFastPartialClear(Engine& e);
// Clears the fast loop's state between runs.
void UnshrinkFastReset(Engine& e);

