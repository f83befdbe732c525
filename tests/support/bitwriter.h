// bitwriter.h -- a small deflate writer for tests: bits, prefix codes and
// block pieces put together by hand, so tests can write valid streams and
// every kind of broken one.
#pragma once

#include <cstdint>
#include <vector>

// Bits go in lowest first, as deflate packs them.
struct BitWriter {
  std::vector<uint8_t> bytes;
  int bitPos = 0;  // bits used in the last byte (0: it is full or there is none)
};

// Appends the low n (0..32) bits of value, lowest first.
void PutBits(BitWriter& w, uint32_t value, int n);
// Pads with zero bits to the next byte boundary.
void AlignToByte(BitWriter& w);
// Number of bits written so far.
uint64_t BitsWritten(const BitWriter& w);

// A prefix code given by its lengths; codes are the canonical ones of
// RFC 1951, 3.2.2, most significant bit first.
struct PrefixCode {
  std::vector<uint16_t> lengths;
  std::vector<uint32_t> codes;
};
PrefixCode MakePrefixCode(const std::vector<uint16_t>& lengths);
// The fixed codes of RFC 1951, 3.2.6, with codes for every symbol the fields
// can name (literal/length 0..287, distance 0..31), invalid ones included.
PrefixCode FixedLiteralCode();
PrefixCode FixedDistanceCode();
// The most even complete code over the symbols marked in `used`; with one
// used symbol a second, unused one gets a code too, so the code is complete.
std::vector<uint16_t> BalancedLengths(const std::vector<bool>& used);

// Writes the code of `symbol`, its first bit first.
void PutSymbol(BitWriter& w, const PrefixCode& code, int symbol);
// Length 3..258 and distance 1..32768 as symbols and extra bits.
void PutMatch(BitWriter& w, const PrefixCode& literals, const PrefixCode& distances, int length,
              int distance);
// The symbol and extra bits of a length or a distance.
void LengthSymbol(int length, int* symbol, int* extraBits, int* extraValue);
void DistanceSymbol(int distance, int* symbol, int* extraBits, int* extraValue);

// Block header: the final-block bit and the 2-bit type.
void PutBlockHeader(BitWriter& w, bool final, int type);
// A whole stored block (header, alignment, LEN, NLEN, bytes); `nlen` other
// than -1 replaces the complement.
void PutStoredBlock(BitWriter& w, bool final, const std::vector<uint8_t>& data, int nlen = -1);

// One code-length symbol (0..18) with the value of its extra bits.
struct CodeLengthOp {
  int symbol;
  int extra;
};
// The lengths sent as a compressor would: runs of zeros as 17/18, runs of a
// repeated length as 16, the rest one by one.
std::vector<CodeLengthOp> RunLengthOps(const std::vector<uint16_t>& lengths);
// The rest of a dynamic block header after PutBlockHeader: HLIT, HDIST,
// HCLEN, the code-length code lengths and the ops. `codeLengthLengths` (19,
// by symbol) defaults to BalancedLengths over the ops' symbols; `hclen` (4..19)
// defaults to the fewest that carry every nonzero one.
void PutDynamicHeader(BitWriter& w, int literalCount, int distanceCount,
                      const std::vector<CodeLengthOp>& ops,
                      const std::vector<uint16_t>& codeLengthLengths = {}, int hclen = -1);
// The order in which code-length code lengths are sent.
extern const int kCodeLengthOrder[19];
