// explode.h -- decoder for method 6 (implode), all four variants.
#pragma once

#include <cstdint>

#include "engine/huffman.h"

// 0 done, 2 write failed, 3 input ran out, 4 bad trees, 5 aborted.
int Explode();
// Reads one tree description; 0 when exactly `expected` lengths came, else 4.
int ReadExplodeLengths(uint16_t* lengths, int expected);
int ExplodeLit8(HuffmanTable literalTable, HuffmanTable lengthTable, HuffmanTable distanceTable,
                int literalWidth, int lengthWidth, int distanceWidth);
int ExplodeLit4(HuffmanTable literalTable, HuffmanTable lengthTable, HuffmanTable distanceTable,
                int literalWidth, int lengthWidth, int distanceWidth);
int ExplodeNoLit8(HuffmanTable lengthTable, HuffmanTable distanceTable, int lengthWidth,
                  int distanceWidth);
int ExplodeNoLit4(HuffmanTable lengthTable, HuffmanTable distanceTable, int lengthWidth,
                  int distanceWidth);
// The distance width Explode chose for the last entry (7, or 8 above 200000
// compressed bytes); observable for tests.
extern thread_local constinit int ExplodeDistanceWidth;
