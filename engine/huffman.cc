// huffman.cc -- builds and releases the multi-level decoding tables of inflate and explode.
//
// The codes are canonical (RFC 1951, 3.2.2). Codes are entered in canonical
// order while a stack of open tables follows the code's prefix: a code no
// longer than the top table's reach goes into it (replicated over the index
// bits it does not use), a longer one opens a sub-table one level down and
// links it from the table above. The free bit patterns of an incomplete code
// are entered as dummy codes after the real ones and decode as invalid.
#include "engine/huffman.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "platform/platform.h"

namespace {

// Code lengths run from 1 to kHuffMaxBits; 0 means "no code".
constexpr int kLengthSlots = kHuffMaxBits + 1;
// Every level adds at least one index bit, so no descent goes deeper than this.
constexpr int kMaxLevels = kHuffMaxBits;
// A table of j index bits has at most 2^16 entries, one more than Value holds.
constexpr uint32_t kMaxTableEntries = 1u << kHuffMaxBits;
static_assert(kMaxTableEntries - 1 == UINT16_MAX, "the header's count-1 must fit Value");
// Symbols below this are literals (Operation 16); from it on, simple symbols end the block.
constexpr int kFirstNonLiteral = 256;
// Lookups need Operation 16 + j to stay within the link range 17..31 for sub-tables.
static_assert(kHuffLiteral + kHuffMaxBits - 1 < kHuffInvalid, "link operations collide with 99");

// The header entry sits just before entry 0 of every table. It records the
// table's entry count as count - 1 in Value: the count is a power of two up
// to 2^16 (a 16-bit first-level table), which Value cannot hold, while
// count - 1 always fits and never collides, since every table has >= 2 entries
// (a one-entry table would index 0 bits, which no level does).
HuffmanEntry* HeaderOf(HuffmanEntry* table) { return table - 1; }

size_t BlockBytes(uint32_t entries) { return (static_cast<size_t>(entries) + 1) * sizeof(HuffmanEntry); }

// Released blocks are kept in Engine::HuffmanSpare by index bits, each
// header's SubTable linking the next: explode builds three sets per entry, a
// few dozen blocks, and taking them from the allocator every time cost more
// than filling them. At most the blocks of the sets alive at once are kept.

// Takes a zeroed block for a table of 2^bits entries and writes its header.
HuffmanEntry* TakeTable(Engine& e, int bits) {
  uint32_t entries = 1u << bits;
  HuffmanEntry* block = e.HuffmanSpare[bits];
  if (block != nullptr) e.HuffmanSpare[bits] = block->SubTable;
  else block = static_cast<HuffmanEntry*>(AllocBlock(BlockBytes(entries)));
  std::memset(static_cast<void*>(block), 0, BlockBytes(entries));
  block[0].Value = static_cast<uint16_t>(entries - 1);
  block[0].SubTable = nullptr;
  return block + 1;
}

// The next code of `length` bits after `code`, counting with the bit order
// reversed (the code's first bit is bit 0): from bit length-1 down, clear set bits
// until a clear one is met, and set that one. All ones wraps to 0.
uint32_t NextReversedCode(uint32_t code, int length) {
  uint32_t bit = 1u << (length - 1);
  while (code & bit) {
    code ^= bit;
    bit >>= 1;
  }
  return code | bit;  // bit is 0 once every bit was set, leaving code 0
}

// One open table on the builder's stack.
struct Level {
  HuffmanEntry* table;  // entry 0 of the table
  int depth;            // code bits already dropped when this table is indexed
  int bits;             // this table's index bits
  uint32_t opened;      // code value (reversed) when the table was opened
};

}  // namespace

uint32_t HuffmanTableEntries(const HuffmanEntry* table) {
  return static_cast<uint32_t>((table - 1)->Value) + 1;
}

int BuildHuffmanTable(Engine& e, const uint16_t* lengths, int count, int simpleCount,
                      const uint16_t* bases, const uint16_t* extraBits,
                      HuffmanTable* table, int16_t* width) {
  // 1. The end-of-block length: sub-tables end where its code ends.
  const int endLength = count > kFirstNonLiteral ? lengths[kFirstNonLiteral] : kHuffMaxBits;

  // 2. Count the lengths.
  int counts[kLengthSlots] = {};
  for (int symbol = 0; symbol < count; symbol++) {
    if (lengths[symbol] > kHuffMaxBits) {
      *table = nullptr;
      *width = 0;
      return kHuffBadInput;
    }
    counts[lengths[symbol]]++;
  }

  // 3. No symbol has a code: the empty set.
  if (counts[0] == count) {
    *table = nullptr;
    *width = 0;
    return kHuffComplete;
  }

  // 4. Clamp the first-level width to the lengths present.
  int shortest = 1;
  while (counts[shortest] == 0) shortest++;
  int longest = kHuffMaxBits;
  while (counts[longest] == 0) longest--;
  if (*width < shortest) *width = static_cast<int16_t>(shortest);
  if (*width > longest) *width = static_cast<int16_t>(longest);
  const int firstBits = *width;

  // 5. Over-subscription check; freePatterns ends as the free patterns of
  // length `longest`.
  // Pattern counts reach 2^16, so they are kept in 32 bits.
  int32_t freePatterns = int32_t{1} << shortest;
  for (int len = shortest; len < longest; len++) {
    freePatterns -= counts[len];
    if (freePatterns < 0) return kHuffBadInput;
    freePatterns *= 2;
  }
  freePatterns -= counts[longest];
  if (freePatterns < 0) return kHuffBadInput;
  const int32_t dummies = freePatterns;
  counts[longest] += dummies;  // the free patterns become dummy codes of length longest

  // 6. Symbols with a code, by length and then by symbol number.
  int symbols[kHuffMaxSymbols];
  int realCodes = 0;
  {
    int offset[kLengthSlots];
    int next = 0;
    for (int len = 1; len <= kHuffMaxBits; len++) {
      offset[len] = next;
      next += (len == longest) ? counts[len] - dummies : counts[len];
    }
    realCodes = next;
    for (int symbol = 0; symbol < count; symbol++) {
      if (lengths[symbol] != 0) symbols[offset[lengths[symbol]]++] = symbol;
    }
  }

  // 7. Enter the codes in canonical order.
  Level stack[kMaxLevels];
  int top = -1;               // index of the top level; -1 before the first table
  HuffmanEntry* lastBlock = nullptr;  // header of the block taken last, for chaining
  HuffmanEntry* first = nullptr;
  uint32_t code = 0;          // current code, first bit in bit 0
  int listed = 0;             // codes entered so far, dummy codes included

  for (int length = shortest; length <= longest; length++) {
    for (int left = counts[length]; left > 0; left--) {
      // 7.1 Open tables until the top one reaches `length` bits; `reach` is
      // what the tables below the new one cover, `left` the codes of this
      // length still to enter.
      while (length > (top < 0 ? 0 : stack[top].depth + stack[top].bits)) {
        const int reach = top < 0 ? 0 : stack[top].depth + stack[top].bits;
        int widest = longest - reach;
        if (widest > firstBits) widest = firstBits;
        int bits = SubTableBits(counts, length, left, reach, widest, endLength);
        if (reach == 0) bits = firstBits;

        HuffmanEntry* fresh = TakeTable(e, bits);
        if (first == nullptr) {
          first = fresh;
        } else {
          lastBlock->SubTable = fresh;
        }
        lastBlock = HeaderOf(fresh);

        if (top >= 0) {
          const Level& above = stack[top];
          const uint32_t prefix = code & ((1u << reach) - 1);
          HuffmanEntry& link = above.table[prefix >> above.depth];
          link.Operation = static_cast<uint8_t>(kHuffLiteral + bits);
          link.Bits = static_cast<uint8_t>(above.bits);
          link.SubTable = fresh;
        }
        top++;
        stack[top] = Level{fresh, reach, bits, code};
      }

      // 7.2 The code's entry.
      const Level& level = stack[top];
      HuffmanEntry entry{};
      entry.Bits = static_cast<uint8_t>(length - level.depth);
      entry.SubTable = nullptr;
      if (listed >= realCodes) {
        entry.Operation = kHuffInvalid;
      } else {
        const int symbol = symbols[listed];
        if (symbol < simpleCount) {
          entry.Operation = symbol < kFirstNonLiteral ? kHuffLiteral : kHuffEndOfBlock;
          entry.Value = static_cast<uint16_t>(symbol);
        } else if (bases == nullptr || extraBits == nullptr) {
          FreeHuffmanTable(e, first);
          *table = nullptr;
          return kHuffBadInput;
        } else {
          entry.Operation = static_cast<uint8_t>(extraBits[symbol - simpleCount] & 0xFF);
          entry.Value = bases[symbol - simpleCount];
        }
      }
      listed++;

      // 7.3 Replicate it over the index bits beyond its own.
      const uint32_t entries = 1u << level.bits;
      const uint32_t step = 1u << (length - level.depth);
      for (uint32_t n = code >> level.depth; n < entries; n += step) level.table[n] = entry;

      // 7.4, 7.5 Next code; close the tables whose prefix it has left.
      code = NextReversedCode(code, length);
      while (top > 0 && (code & ((1u << stack[top].depth) - 1)) != stack[top].opened) top--;
    }
  }

  *table = first;
  // 8. A single 1-bit code counts as complete: its free pattern is invalid.
  return (dummies != 0 && longest != 1) ? kHuffIncomplete : kHuffComplete;
}

void FreeHuffmanTable(Engine& e, HuffmanTable table) {
  while (table != nullptr) {
    HuffmanEntry* header = HeaderOf(table);
    HuffmanEntry* next = header->SubTable;
    const int bits = std::countr_zero(HuffmanTableEntries(table));
    header->SubTable = e.HuffmanSpare[bits];
    e.HuffmanSpare[bits] = header;
    table = next;
  }
}

void HuffmanReset(Engine& e) {
  for (int bits = 0; bits <= kHuffMaxBits; bits++) {
    while (e.HuffmanSpare[bits] != nullptr) {
      HuffmanEntry* block = e.HuffmanSpare[bits];
      e.HuffmanSpare[bits] = block->SubTable;
      FreeBlock(block, BlockBytes(1u << bits));
    }
  }
}

