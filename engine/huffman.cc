// huffman.cc -- placeholder until the table builder lands.
#include "engine/huffman.h"
int BuildHuffmanTable(const uint16_t*, int, int, const uint16_t*, const uint16_t*, HuffmanTable* table, int16_t* width) { *table = nullptr; *width = 0; return kHuffBadInput; }
void FreeHuffmanTable(HuffmanTable) {}
