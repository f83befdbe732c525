// unshrink.h -- decoder for method 1 (shrink: dynamic LZW, 9..13-bit codes).
#pragma once

#include <cstdint>

// Layout of the decoder's tables inside the 32768-byte Window.
constexpr int kShrinkFirstCode = 257;   // lowest dictionary code
constexpr int kShrinkLastCode = 8192;   // highest dictionary code (never read: 13 bits give 8191)
constexpr int kShrinkCodeCount = kShrinkLastCode - kShrinkFirstCode + 1;  // 7936
constexpr int16_t kShrinkEndOfList = 8193;  // free-list end mark
constexpr uint32_t kUnshrinkPrefixOffset = 0;      // int16 per code, 15872 bytes
constexpr uint32_t kUnshrinkSuffixOffset = 15872;  // one byte per code, 7936 bytes
constexpr uint32_t kUnshrinkStackOffset = 23808;   // positions 0..8192, filled downwards
constexpr int kUnshrinkStackTop = 8192;            // stack position when empty
constexpr uint32_t kUnshrinkOutOffset = 32001;     // output buffer: the rest of the Window
constexpr uint16_t kUnshrinkOutSize = 767;

// 0 done, 2 write failed, 4 bad data, 5 aborted, 6 unknown size. Never 3.
int Unshrink();
// Appends b to the output buffer, flushing it when full; false when that flush failed.
bool UnshrinkPutByte(uint8_t b);
// Writes the waiting bytes and folds them into RunningCrc; false on a short or failed write.
bool UnshrinkFlush();
// Frees every code 257..UnshrinkFreeHead-1 that no other such code extends.
void PartialClear();
// Clears the module state (tests, fuzzers).
void UnshrinkReset();

// First code of the free list: 257..8192, 8193 when exhausted, -1 when a
// partial clearing freed nothing (no code is added any more).
extern thread_local constinit int16_t UnshrinkFreeHead;
// Bytes waiting in the output buffer, 0..766 between calls.
extern thread_local constinit uint16_t UnshrinkOutCount;
