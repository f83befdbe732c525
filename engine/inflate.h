// inflate.h -- decoder for method 8 (deflate).
#pragma once

#include "engine/huffman.h"

// 0 done, 2 write failed, 3 input ran out, 4 bad data, 5 aborted.
int Inflate();
int InflateBlock(int* lastBlock);
int InflateStored();
int InflateFixed();
int InflateDynamic();
int InflateCodes(HuffmanTable literalTable, HuffmanTable distanceTable, int literalWidth,
                 int distanceWidth);
