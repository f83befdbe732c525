// bitwriter.cc -- the test deflate writer: bits, canonical codes, block pieces.
#include "support/bitwriter.h"

#include <cstdlib>

// Builds deflate streams piece by piece, all bits passing through PutBits into the byte vector of
// one BitWriter. Code lengths become canonical codes in MakePrefixCode, and PutSymbol and PutMatch
// send symbols with those codes. The caller keeps the order: PutBlockHeader first, for a dynamic
// block then PutDynamicHeader, then the symbols, with end-of-block sent like any other symbol. A
// symbol without a code, or a length or distance out of range, aborts the process, whereas header
// fields are just cut to their width.
const int kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

namespace {

const int kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const int kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const int kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                               33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const int kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

void Fail() { std::abort(); }

}  // namespace

void PutBits(BitWriter& w, uint32_t value, int n) {
  for (int i = 0; i < n; i++) {
    // Position 0 means no byte is open, so a new zero byte starts here. Only one bits need setting
    // afterwards, and n = 0 adds nothing.
    if (w.bitPos == 0) w.bytes.push_back(0);
    if ((value >> i) & 1u) w.bytes.back() = static_cast<uint8_t>(w.bytes.back() | (1u << w.bitPos));
    w.bitPos = (w.bitPos + 1) % 8;
  }
}

// The rest of the open byte is already zero, so forgetting the position is enough; at a boundary
// nothing changes.
void AlignToByte(BitWriter& w) { w.bitPos = 0; }

uint64_t BitsWritten(const BitWriter& w) {
  // Two bytes with bitPos 3 give 16 - 5 = 11 bits.
  return w.bytes.size() * 8 - (w.bitPos == 0 ? 0 : 8 - w.bitPos);
}

PrefixCode MakePrefixCode(const std::vector<uint16_t>& lengths) {
  PrefixCode code;
  code.lengths = lengths;
  code.codes.assign(lengths.size(), 0);
  int count[17] = {};
  for (uint16_t l : lengths) {
    // Keeps the index inside count and next. 16 is one more than deflate allows.
    if (l > 16) Fail();
    if (l != 0) count[l]++;
  }
  uint32_t next[17] = {};
  uint32_t c = 0;
  for (int bits = 1; bits <= 16; bits++) {
    // The first code of each length follows the last shorter code, with a zero bit appended.
    // Lengths {2, 1, 3, 3} give first codes 0, 2 and 6, so the symbols get 10, 0, 110 and 111.
    c = (c + count[bits - 1]) << 1;  // count[0] stays 0
    next[bits] = c;
  }
  for (size_t v = 0; v < lengths.size(); v++) {
    // Symbols of equal length take consecutive codes in symbol order; length 0 means no code, and
    // the entry stays 0.
    if (lengths[v] != 0) code.codes[v] = next[lengths[v]]++;
  }
  return code;
}

PrefixCode FixedLiteralCode() {
  std::vector<uint16_t> l(288);
  for (int v = 0; v < 288; v++) l[v] = v < 144 ? 8 : v < 256 ? 9 : v < 280 ? 7 : 8;
  return MakePrefixCode(l);
}

PrefixCode FixedDistanceCode() { return MakePrefixCode(std::vector<uint16_t>(32, 5)); }

std::vector<uint16_t> BalancedLengths(const std::vector<bool>& used) {
  std::vector<int> symbols;
  for (size_t v = 0; v < used.size(); v++)
    if (used[v]) symbols.push_back(static_cast<int>(v));
  // The partner is symbol 1 if 0 is the used one, else symbol 0, and both get one bit.
  if (symbols.size() == 1) symbols.push_back(symbols[0] == 0 ? 1 : 0);
  std::vector<uint16_t> lengths(used.size() < 2 ? 2 : used.size(), 0);
  const int m = static_cast<int>(symbols.size());
  int d = 0;
  while ((1 << d) < m) d++;
  // 2^d - m symbols one level up keep the code complete.
  int shorter = (1 << d) - m;
  // With 5 symbols d is 3 and shorter is 3: the first three get 2 bits, the other two 3 bits, and
  // 3/4 + 2/8 = 1.
  for (int s : symbols) lengths[s] = static_cast<uint16_t>(shorter-- > 0 ? d - 1 : d);
  return lengths;
}

void PutSymbol(BitWriter& w, const PrefixCode& code, int symbol) {
  if (symbol < 0 || symbol >= static_cast<int>(code.lengths.size())) Fail();
  const int len = code.lengths[symbol];
  if (len == 0) Fail();
  // PutBits sends the lowest bit first but a prefix code starts with its highest, so the bits go
  // out one at a time.
  for (int b = len - 1; b >= 0; b--) PutBits(w, (code.codes[symbol] >> b) & 1u, 1);
}

void LengthSymbol(int length, int* symbol, int* extraBits, int* extraValue) {
  if (length < 3 || length > 258) Fail();
  // Scans down to the largest base not above the length: 100 stops at base 99, giving symbol 279
  // with 4 extra bits of value 1.
  int s = 28;
  while (kLengthBase[s] > length) s--;
  // 258 has its own symbol (285), not 284 with all extra bits set.
  *symbol = 257 + s;
  *extraBits = kLengthExtra[s];
  *extraValue = length - kLengthBase[s];
}

void DistanceSymbol(int distance, int* symbol, int* extraBits, int* extraValue) {
  if (distance < 1 || distance > 32768) Fail();
  // The same downward scan; distance 1000 stops at base 769, giving symbol 19 with 8 extra bits of
  // value 231.
  int s = 29;
  while (kDistanceBase[s] > distance) s--;
  *symbol = s;
  *extraBits = kDistanceExtra[s];
  *extraValue = distance - kDistanceBase[s];
}

void PutMatch(BitWriter& w, const PrefixCode& literals, const PrefixCode& distances, int length,
              int distance) {
  int symbol, bits, value;
  LengthSymbol(length, &symbol, &bits, &value);
  PutSymbol(w, literals, symbol);
  PutBits(w, static_cast<uint32_t>(value), bits);
  DistanceSymbol(distance, &symbol, &bits, &value);
  PutSymbol(w, distances, symbol);
  PutBits(w, static_cast<uint32_t>(value), bits);
}

void PutBlockHeader(BitWriter& w, bool final, int type) {
  PutBits(w, final ? 1 : 0, 1);
  PutBits(w, static_cast<uint32_t>(type), 2);
}

void PutStoredBlock(BitWriter& w, bool final, const std::vector<uint8_t>& data, int nlen) {
  PutBlockHeader(w, final, 0);
  AlignToByte(w);
  const uint32_t len = static_cast<uint32_t>(data.size());
  PutBits(w, len, 16);
  // Any negative nlen selects the complement, so 5 bytes give 0xFFFA.
  PutBits(w, nlen >= 0 ? static_cast<uint32_t>(nlen) : (~len & 0xFFFFu), 16);
  for (uint8_t b : data) PutBits(w, b, 8);
}

std::vector<CodeLengthOp> RunLengthOps(const std::vector<uint16_t>& lengths) {
  std::vector<CodeLengthOp> ops;
  size_t i = 0;
  while (i < lengths.size()) {
    const uint16_t l = lengths[i];
    size_t run = 1;
    while (i + run < lengths.size() && lengths[i + run] == l) run++;
    if (l == 0 && run >= 11) {
      // One op covers at most 138 zeros, and the outer loop counts the rest again: 150 zeros
      // become 18 with extra 127, then 18 with extra 1.
      const int n = static_cast<int>(run > 138 ? 138 : run);
      ops.push_back({18, n - 11});
      i += n;
    } else if (l == 0 && run >= 3) {
      const int n = static_cast<int>(run > 10 ? 10 : run);
      ops.push_back({17, n - 3});
      i += n;
    } else if (l != 0 && run >= 4) {
      ops.push_back({l, 0});  // the length once, then repeats of it
      i++;
      size_t left = run - 1;
      // A remainder of one or two is left to the outer loop. Nine 8s become 8, a repeat of six,
      // then 8 and 8.
      while (left >= 3) {
        const int n = static_cast<int>(left > 6 ? 6 : left);
        ops.push_back({16, n - 3});
        left -= n;
        i += n;
      }
    } else {
      ops.push_back({l, 0});
      i++;
    }
  }
  return ops;
}

void PutDynamicHeader(BitWriter& w, int literalCount, int distanceCount,
                      const std::vector<CodeLengthOp>& ops,
                      const std::vector<uint16_t>& codeLengthLengths, int hclen) {
  std::vector<uint16_t> cl = codeLengthLengths;
  if (cl.empty()) {
    std::vector<bool> used(19, false);
    for (const CodeLengthOp& op : ops) used[op.symbol] = true;
    cl = BalancedLengths(used);
  }
  if (cl.size() != 19) Fail();
  if (hclen < 0) {
    // Drops trailing zero lengths in sending order, but not below 4, since the field holds hclen -
    // 4.
    hclen = 19;
    while (hclen > 4 && cl[kCodeLengthOrder[hclen - 1]] == 0) hclen--;
  }
  PutBits(w, static_cast<uint32_t>(literalCount - 257), 5);
  PutBits(w, static_cast<uint32_t>(distanceCount - 1), 5);
  PutBits(w, static_cast<uint32_t>(hclen - 4), 4);
  for (int j = 0; j < hclen; j++) PutBits(w, cl[kCodeLengthOrder[j]], 3);
  // The ops use the whole code, even when a given hclen sends fewer of its lengths.
  const PrefixCode code = MakePrefixCode(cl);
  for (const CodeLengthOp& op : ops) {
    PutSymbol(w, code, op.symbol);
    if (op.symbol == 16) PutBits(w, static_cast<uint32_t>(op.extra), 2);
    if (op.symbol == 17) PutBits(w, static_cast<uint32_t>(op.extra), 3);
    if (op.symbol == 18) PutBits(w, static_cast<uint32_t>(op.extra), 7);
  }
}
