// unshrink.h -- decoder for method 1 (shrink: dynamic LZW, 9..13-bit codes).
#pragma once

#include <cstdint>

// 0 done, 2 write failed, 4 bad data, 5 aborted, 6 unknown size. Never 3.
int Unshrink();
bool UnshrinkPutByte(uint8_t b);
bool UnshrinkFlush();
void PartialClear();
