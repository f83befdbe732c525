// huffman_fuzz.cc -- BuildHuffmanTable on arbitrary code lengths, then a table
// descent over arbitrary bits checked against a bit-by-bit canonical decoder.
//
// Input: bytes 0..1 the symbol count (1..288), byte 2 the simple count (0..191
// as it stands, 192..255 for 256..319; at most the count), byte 3
// the first-level width wanted (bit 7: no bases / extra bits given), then one
// length per symbol (byte % 18, so 17 is an over-long length), then the bits
// to decode.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/huffman.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Reference {
  // codes[len] maps a code read first-bit-first (as an integer, MSB first) to a symbol.
  std::vector<int> symbolAt[kHuffMaxBits + 1];
  uint32_t firstCode[kHuffMaxBits + 1] = {};
  uint32_t countOf[kHuffMaxBits + 1] = {};
};

// Canonical codes as RFC 1951 3.2.2 assigns them.
void BuildReference(const uint16_t* lengths, int count, Reference* ref) {
  for (int v = 0; v < count; v++)
    if (lengths[v] != 0) ref->countOf[lengths[v]]++;
  uint32_t code = 0;
  for (int l = 1; l <= kHuffMaxBits; l++) {
    code = (code + ref->countOf[l - 1] * (l > 1 ? 1 : 0)) << 1;
    ref->firstCode[l] = code;
  }
  for (int l = 1; l <= kHuffMaxBits; l++) ref->symbolAt[l].clear();
  for (int v = 0; v < count; v++)
    if (lengths[v] != 0) ref->symbolAt[lengths[v]].push_back(v);
}

// Symbol at the bits (first bit in bit 0) and its length; -1 when none matches.
int ReferenceDecode(const Reference& ref, uint32_t bits, int* length) {
  uint32_t code = 0;
  for (int l = 1; l <= kHuffMaxBits; l++) {
    code = (code << 1) | ((bits >> (l - 1)) & 1);
    uint32_t n = ref.countOf[l];
    if (n != 0 && code >= ref.firstCode[l] && code - ref.firstCode[l] < n) {
      *length = l;
      return ref.symbolAt[l][code - ref.firstCode[l]];
    }
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  int count = 1 + (data[0] | (data[1] << 8)) % kHuffMaxSymbols;
  int simpleCount = data[2] < 0xC0 ? data[2] : 256 + (data[2] - 0xC0);
  if (simpleCount > count) simpleCount = count;
  int16_t width = static_cast<int16_t>(data[3] & 0x1F);
  bool noBases = (data[3] & 0x80) != 0;
  if (size < 4 + static_cast<size_t>(count)) return 0;
  uint16_t lengths[kHuffMaxSymbols];
  bool tooLong = false;
  for (int v = 0; v < count; v++) {
    lengths[v] = static_cast<uint16_t>(data[4 + v] % 18);
    tooLong |= lengths[v] > kHuffMaxBits;
  }
  const uint8_t* bits = data + 4 + count;
  size_t bitBytes = size - 4 - count;

  uint16_t bases[kHuffMaxSymbols], extra[kHuffMaxSymbols];
  for (int i = 0; i < kHuffMaxSymbols; i++) {
    bases[i] = static_cast<uint16_t>(3 * i + 1);
    extra[i] = static_cast<uint16_t>(i % 14);
  }

  FuzzResetModules();
  HuffmanTable table = nullptr;
  int16_t gotWidth = width;
  int r = BuildHuffmanTable(TestEngine(), lengths, count, simpleCount, noBases ? nullptr : bases,
                            noBases ? nullptr : extra, &table, &gotWidth);

  // What the lengths make of a code: Kraft sum against 2^16.
  uint64_t kraft = 0;
  int codes = 0, maxLength = 0;
  bool needsBases = false;
  for (int v = 0; v < count && !tooLong; v++) {
    if (lengths[v] == 0) continue;
    kraft += uint64_t{1} << (kHuffMaxBits - lengths[v]);
    codes++;
    if (lengths[v] > maxLength) maxLength = lengths[v];
    needsBases |= v >= simpleCount;
  }
  int expected;
  if (tooLong || kraft > (uint64_t{1} << kHuffMaxBits)) expected = kHuffBadInput;
  else if (codes == 0) expected = kHuffComplete;
  else if (needsBases && noBases) expected = kHuffBadInput;
  else if (kraft == (uint64_t{1} << kHuffMaxBits) || (codes == 1 && maxLength == 1)) expected = kHuffComplete;
  else expected = kHuffIncomplete;
  if (r != expected) FuzzFail("BuildHuffmanTable's result does not fit the lengths");
  if (r == kHuffBadInput || codes == 0) {
    if (r != kHuffBadInput && table != nullptr) FuzzFail("no codes, yet a table");
    if (r == kHuffBadInput && table != nullptr && codes > 0 && !noBases)
      FuzzFail("refused lengths, yet a table");
    return 0;
  }
  if (table == nullptr || gotWidth < 1 || gotWidth > kHuffMaxBits) FuzzFail("no table or a bad width");
  if (HuffmanTableEntries(table) != (1u << gotWidth)) FuzzFail("first-level size is not 2^width");

  Reference ref;
  BuildReference(lengths, count, &ref);

  // Table descent: 16 bits at a time from the remaining bytes, least significant first.
  uint64_t acc = 0;
  int accBits = 0;
  size_t next = 0;
  for (int step = 0; step < 4096; step++) {
    while (accBits <= 40 && next < bitBytes) {
      acc |= uint64_t{bits[next++]} << accBits;
      accBits += 8;
    }
    if (accBits < kHuffMaxBits) break;
    uint32_t window = static_cast<uint32_t>(acc & 0xFFFF);
    const HuffmanEntry* e = &table[window & MaskBits[gotWidth]];
    int used = 0;
    int levels = 0;
    while (e->Operation > kHuffLiteral && e->Operation != kHuffInvalid) {
      if (++levels > kHuffMaxBits) FuzzFail("sub-table links go too deep");
      used += e->Bits;
      int subBits = e->Operation - kHuffLiteral;
      if (e->SubTable == nullptr || HuffmanTableEntries(e->SubTable) != (1u << subBits))
        FuzzFail("a link to a missing or mis-sized sub-table");
      e = &e->SubTable[(window >> used) & MaskBits[subBits]];
    }
    int refLength = 0;
    int symbol = ReferenceDecode(ref, window, &refLength);
    if (symbol < 0) {
      if (e->Operation != kHuffInvalid) FuzzFail("a free pattern decodes as a symbol");
      acc >>= 1;  // walk on, one bit later
      accBits -= 1;
      continue;
    }
    if (e->Operation == kHuffInvalid) FuzzFail("a code decodes as invalid");
    if (used + e->Bits != refLength) FuzzFail("decoded length differs from the canonical code");
    if (symbol < simpleCount) {
      uint8_t op = symbol < 256 ? kHuffLiteral : kHuffEndOfBlock;
      if (e->Operation != op || e->Value != symbol) FuzzFail("simple symbol decoded wrongly");
    } else if (e->Operation != (extra[symbol - simpleCount] & 0xFF) ||
               e->Value != bases[symbol - simpleCount]) {
      FuzzFail("base symbol decoded wrongly");
    }
    acc >>= refLength;
    accBits -= refLength;
  }
  FreeHuffmanTable(TestEngine(), table);
  return 0;
}
