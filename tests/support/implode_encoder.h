// implode_encoder.h -- a small implode (ZIP method 6) encoder for the tests
// and the benchmark; not part of dezip.
//
// Four variants: 4K or 8K dictionary, two trees (raw literals) or three
// (coded literals). Codes are complete prefix codes with lengths 1..16 for
// every symbol, assigned canonically and sent complemented, as every
// explode decoder expects them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ImplodeVariant {
  bool dictionary8K = false;  // 8192-byte dictionary (flag bit 1), else 4096
  bool literalTree = false;   // literals coded with a tree (flag bit 2), else 8 raw bits
};

constexpr int kImplodeMaxCodeLength = 16;
constexpr int kImplodeLiteralSymbols = 256;
constexpr int kImplodeLengthSymbols = 64;
constexpr int kImplodeDistanceSymbols = 64;
// Length symbol 63 carries an extra byte: the longest match is the shortest
// one + 63 + 255.
constexpr int kImplodeLongLengthSymbol = 63;
constexpr int kImplodeLengthExtraMax = 255;

inline uint16_t ImplodeFlags(ImplodeVariant v) {
  return static_cast<uint16_t>((v.dictionary8K ? 2 : 0) | (v.literalTree ? 4 : 0));
}
inline int ImplodeMinMatch(ImplodeVariant v) { return v.literalTree ? 3 : 2; }
inline int ImplodeMaxMatch(ImplodeVariant v) {
  return ImplodeMinMatch(v) + kImplodeLongLengthSymbol + kImplodeLengthExtraMax;
}
inline int ImplodeMaxDistance(ImplodeVariant v) { return v.dictionary8K ? 8192 : 4096; }
inline int ImplodeLowDistanceBits(ImplodeVariant v) { return v.dictionary8K ? 7 : 6; }

// "4k2", "4k3", "8k2" or "8k3"; false for anything else.
bool ParseImplodeVariant(const std::string& name, ImplodeVariant* variant);

// One item of the stream: a literal byte (length 0, value = the byte) or a
// match (length >= the variant's minimum, value = distance >= 1).
struct ImplodeToken {
  uint16_t length;
  uint16_t value;
};

// Greedy LZ77 parse with bounded hash chains (maxChain candidates per position).
constexpr int kImplodeDefaultChain = 32;
std::vector<ImplodeToken> FindImplodeMatches(const uint8_t* data, size_t size,
                                             ImplodeVariant variant,
                                             int maxChain = kImplodeDefaultChain);

// Code lengths 1..16 for every symbol, a complete code, shaped by the
// frequencies (each symbol counts at least once).
std::vector<uint8_t> ImplodeCodeLengths(const std::vector<uint64_t>& frequencies);

// Canonical codes for complete lengths, ready to be written lowest bit first:
// each is the complement of the canonical code with its first bit in bit 0.
std::vector<uint16_t> ImplodeStreamCodes(const std::vector<uint8_t>& lengths);

// The run-length coded tree description: byte N, then N + 1 bytes of
// (repeat - 1) << 4 | (length - 1).
std::vector<uint8_t> DescribeImplodeTree(const std::vector<uint8_t>& lengths);

// Bits written lowest first, as the decoder's bit buffer takes them.
struct ImplodeBitWriter {
  std::vector<uint8_t> bytes;
  uint64_t pending = 0;  // bits not yet in `bytes`, next bit in bit 0
  int pendingCount = 0;
};
void PutBits(ImplodeBitWriter& w, uint32_t value, int count);  // count 0..24
void FlushBits(ImplodeBitWriter& w);                           // pads the last byte with zeros

// Code lengths of the three trees (literal used only with a literal tree).
struct ImplodeCodeSet {
  std::vector<uint8_t> literal;   // 256 lengths
  std::vector<uint8_t> length;    // 64
  std::vector<uint8_t> distance;  // 64
};
// Complete codes shaped by the tokens' own frequencies.
ImplodeCodeSet ImplodeCodesFor(const std::vector<ImplodeToken>& tokens, ImplodeVariant variant);
// The tree descriptions in stream order: literal (with a literal tree), length, distance.
std::vector<uint8_t> ImplodeTreeDescriptions(const ImplodeCodeSet& codes, ImplodeVariant variant);
// The bit stream of the tokens alone, with the given (complete) codes.
std::vector<uint8_t> ImplodeBitStream(const std::vector<ImplodeToken>& tokens,
                                      ImplodeVariant variant, const ImplodeCodeSet& codes);

// Descriptions and bit stream for the tokens, with ImplodeCodesFor's codes.
std::vector<uint8_t> EncodeImplodeTokens(const std::vector<ImplodeToken>& tokens,
                                         ImplodeVariant variant);

// Parse and encode in one step.
std::vector<uint8_t> ImplodeBytes(const uint8_t* data, size_t size, ImplodeVariant variant,
                                  int maxChain = kImplodeDefaultChain);
inline std::vector<uint8_t> ImplodeBytes(const std::vector<uint8_t>& data,
                                         ImplodeVariant variant) {
  return ImplodeBytes(data.data(), data.size(), variant);
}
