// huffman.h -- decoding tables for the prefix codes of inflate and explode.
//
// A table set is a first-level table indexed by the next `width` input bits
// (first code bit in bit 0) plus sub-tables for longer codes, each table in
// one block whose first entry is a header that chains the blocks.
#pragma once

#include <cstdint>
#include "engine/engine.h"

struct HuffmanEntry {
  uint8_t Operation;  // <15: base + this many extra bits; 15 end of block; 16 literal;
                      // 17..31: link to a sub-table of Operation-16 bits; 99 invalid
  uint8_t Bits;       // input bits to drop for this entry
  uint16_t Value;     // symbol (15, 16) or base value (<15)
  HuffmanEntry* SubTable;  // link target; in a header, the next block of the set
};

// Handle: entry 0 of the first-level table; nullptr is the empty set.
using HuffmanTable = HuffmanEntry*;

constexpr uint8_t kHuffEndOfBlock = 15;
constexpr uint8_t kHuffLiteral = 16;
constexpr uint8_t kHuffInvalid = 99;
constexpr int kHuffMaxBits = 16;
static_assert(kHuffmanSpareLists == kHuffMaxBits + 1);
constexpr int kHuffMaxSymbols = 288;

enum HuffmanResult : int {
  kHuffComplete = 0,    // complete code (or one 1-bit code, or no code at all)
  kHuffIncomplete = 1,  // built in full; unused patterns decode as invalid
  kHuffBadInput = 2,    // length > 16, over-subscribed, or missing lists; nothing allocated
};

// The index bits of a sub-table opened `reach` bits deep for the codes of
// `length` bits, `left` of them still to enter: the fewest that hold them,
// wider while the longer codes (`counts`, by length) still fill it, up to
// `widest` bits; a table that starts before the end-of-block code's
// `endLength` stops there. The inflate tables follow the same widths.
inline int SubTableBits(const int* counts, int length, int left, int reach, int widest,
                        int endLength) {
  int bits = length - reach;
  // Pattern counts reach 2^16, so they are kept in 32 bits.
  int32_t patterns = int32_t{1} << bits;
  if (patterns > left + 1) {
    patterns -= left + 1;
    bits++;
    for (int longer = length + 1; bits < widest; longer++) {
      patterns *= 2;
      if (patterns <= counts[longer]) break;
      patterns -= counts[longer];
      bits++;
    }
  }
  if (reach < endLength && reach + bits > endLength) bits = endLength - reach;
  return bits;
}

// lengths[0..count): code lengths 0..16. Symbols below simpleCount stand for
// themselves; the others take Value/Operation from bases/extraBits[v - simpleCount].
// width: in, the first-level index bits wanted; out, the bits it got.
int BuildHuffmanTable(Engine& e, const uint16_t* lengths, int count, int simpleCount,
                      const uint16_t* bases, const uint16_t* extraBits,
                      HuffmanTable* table, int16_t* width);
// Releases every block of the set (kept in the engine for its next sets);
// nullptr releases nothing.
void FreeHuffmanTable(Engine& e, HuffmanTable table);
// Gives the kept blocks back to the allocator (EngineReset).
void HuffmanReset(Engine& e);
// Number of entries (2^index bits) of the table whose entry 0 is `table`, as
// its header records it; FreeHuffmanTable and tests read it.
uint32_t HuffmanTableEntries(const HuffmanEntry* table);

