// huffman.cc -- builds and releases the multi-level decoding tables of inflate and explode.
//
// The codes are canonical (RFC 1951, 3.2.2). Codes are entered in canonical
// order while a stack of open tables follows the code's prefix: a code no
// longer than the top table's reach goes into it (replicated over the index
// bits it does not use), a longer one opens a sub-table one level down and
// links it from the table above. The free bit patterns of an incomplete code
// are entered as dummy codes after the real ones and decode as invalid.
#include "engine/huffman.h"

#include <cstddef>
#include <cstring>

#include "platform/platform.h"

namespace {

// Code lengths run from 1 to kHuffMaxBits; 0 means "no code".
constexpr int kLengthSlots = kHuffMaxBits + 1;
// Every level adds at least one index bit, so no walk goes deeper than this.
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

// Takes a zeroed block for a table of 2^bits entries and writes its header.
HuffmanEntry* TakeTable(int bits) {
  uint32_t entries = 1u << bits;
  auto* block = static_cast<HuffmanEntry*>(AllocBlock(BlockBytes(entries)));
  std::memset(static_cast<void*>(block), 0, BlockBytes(entries));
  block[0].Value = static_cast<uint16_t>(entries - 1);
  block[0].SubTable = nullptr;
  return block + 1;
}

// The next code of length k after `code`, counting with the bit order
// reversed (the code's first bit is bit 0): from bit k-1 down, clear set bits
// until a clear one is met, and set that one. All ones wraps to 0.
uint32_t NextReversedCode(uint32_t code, int k) {
  uint32_t bit = 1u << (k - 1);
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

int BuildHuffmanTable(const uint16_t* lengths, int count, int simpleCount,
                      const uint16_t* bases, const uint16_t* extraBits,
                      HuffmanTable* table, int16_t* width) {
  // 1. The end-of-block length: sub-tables end where its code ends.
  const int endLength = count > kFirstNonLiteral ? lengths[kFirstNonLiteral] : kHuffMaxBits;

  // 2. Count the lengths.
  int c[kLengthSlots] = {};
  for (int v = 0; v < count; v++) {
    if (lengths[v] > kHuffMaxBits) {
      *table = nullptr;
      *width = 0;
      return kHuffBadInput;
    }
    c[lengths[v]]++;
  }

  // 3. No symbol has a code: the empty set.
  if (c[0] == count) {
    *table = nullptr;
    *width = 0;
    return kHuffComplete;
  }

  // 4. Clamp the first-level width to the lengths present.
  int kmin = 1;
  while (c[kmin] == 0) kmin++;
  int kmax = kHuffMaxBits;
  while (c[kmax] == 0) kmax--;
  if (*width < kmin) *width = static_cast<int16_t>(kmin);
  if (*width > kmax) *width = static_cast<int16_t>(kmax);
  const int firstBits = *width;

  // 5. Over-subscription check; y ends as the free patterns of length kmax.
  // Pattern counts reach 2^16, so they are kept in 32 bits.
  int32_t y = int32_t{1} << kmin;
  for (int l = kmin; l < kmax; l++) {
    y -= c[l];
    if (y < 0) return kHuffBadInput;
    y *= 2;
  }
  y -= c[kmax];
  if (y < 0) return kHuffBadInput;
  const int32_t dummies = y;
  c[kmax] += dummies;  // the free patterns become dummy codes of length kmax

  // 6. Symbols with a code, by length and then by symbol number.
  int symbols[kHuffMaxSymbols];
  int realCodes = 0;
  {
    int offset[kLengthSlots];
    int next = 0;
    for (int l = 1; l <= kHuffMaxBits; l++) {
      offset[l] = next;
      next += (l == kmax) ? c[l] - dummies : c[l];
    }
    realCodes = next;
    for (int v = 0; v < count; v++) {
      if (lengths[v] != 0) symbols[offset[lengths[v]]++] = v;
    }
  }

  // 7. Enter the codes in canonical order.
  Level stack[kMaxLevels];
  int top = -1;               // index of the top level; -1 before the first table
  HuffmanEntry* lastBlock = nullptr;  // header of the block taken last, for chaining
  HuffmanEntry* first = nullptr;
  uint32_t code = 0;          // current code, first bit in bit 0
  int listed = 0;             // codes entered so far, dummy codes included

  for (int k = kmin; k <= kmax; k++) {
    for (int a = c[k]; a > 0; a--) {
      // 7.1 Open tables until the top one reaches k bits.
      while (k > (top < 0 ? 0 : stack[top].depth + stack[top].bits)) {
        const int w = top < 0 ? 0 : stack[top].depth + stack[top].bits;
        int z = kmax - w;
        if (z > firstBits) z = firstBits;
        int j = k - w;
        // Too few codes of length k for a (k-w)-bit table: try wider tables,
        // up to z bits, while the longer codes still fill them.
        int32_t f = int32_t{1} << j;
        if (f > a + 1) {
          f -= a + 1;
          j++;
          for (int l = k + 1; j < z; l++) {
            f *= 2;
            if (f <= c[l]) break;
            f -= c[l];
            j++;
          }
        }
        if (w < endLength && w + j > endLength) j = endLength - w;
        if (w == 0) j = firstBits;

        HuffmanEntry* fresh = TakeTable(j);
        if (first == nullptr) {
          first = fresh;
        } else {
          lastBlock->SubTable = fresh;
        }
        lastBlock = HeaderOf(fresh);

        if (top >= 0) {
          const Level& above = stack[top];
          const uint32_t prefix = code & ((1u << w) - 1);
          HuffmanEntry& link = above.table[prefix >> above.depth];
          link.Operation = static_cast<uint8_t>(kHuffLiteral + j);
          link.Bits = static_cast<uint8_t>(above.bits);
          link.SubTable = fresh;
        }
        top++;
        stack[top] = Level{fresh, w, j, code};
      }

      // 7.2 The code's entry.
      const Level& level = stack[top];
      HuffmanEntry entry{};
      entry.Bits = static_cast<uint8_t>(k - level.depth);
      entry.SubTable = nullptr;
      if (listed >= realCodes) {
        entry.Operation = kHuffInvalid;
      } else {
        const int v = symbols[listed];
        if (v < simpleCount) {
          entry.Operation = v < kFirstNonLiteral ? kHuffLiteral : kHuffEndOfBlock;
          entry.Value = static_cast<uint16_t>(v);
        } else if (bases == nullptr || extraBits == nullptr) {
          FreeHuffmanTable(first);
          *table = nullptr;
          return kHuffBadInput;
        } else {
          entry.Operation = static_cast<uint8_t>(extraBits[v - simpleCount] & 0xFF);
          entry.Value = bases[v - simpleCount];
        }
      }
      listed++;

      // 7.3 Replicate it over the index bits beyond its own.
      const uint32_t entries = 1u << level.bits;
      const uint32_t step = 1u << (k - level.depth);
      for (uint32_t n = code >> level.depth; n < entries; n += step) level.table[n] = entry;

      // 7.4, 7.5 Next code; close the tables whose prefix it has left.
      code = NextReversedCode(code, k);
      while (top > 0 && (code & ((1u << stack[top].depth) - 1)) != stack[top].opened) top--;
    }
  }

  *table = first;
  // 8. A single 1-bit code counts as complete: its free pattern is invalid.
  return (dummies != 0 && kmax != 1) ? kHuffIncomplete : kHuffComplete;
}

void FreeHuffmanTable(HuffmanTable table) {
  while (table != nullptr) {
    HuffmanEntry* header = HeaderOf(table);
    HuffmanEntry* next = header->SubTable;
    FreeBlock(header, BlockBytes(HuffmanTableEntries(table)));
    table = next;
  }
}
