// deflate64_encoder.h -- a small Deflate64 (ZIP method 9) encoder for the
// tests and the benchmark; not part of dezip.
//
// Deflate64 is RFC 1951 with a 65536-byte window, length symbol 285 as base
// 3 with 16 extra bits (lengths up to 65538) and distance symbols 30 and 31
// (32769 and 49153, 14 extra bits each). The encoder parses greedily with
// hash chains over the whole window and writes dynamic blocks (length-limited
// Huffman codes shaped by each block's own frequencies), fixed blocks or
// stored blocks, as asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kDeflate64Window = 65536;
constexpr uint32_t kDeflate64MaxMatch = 65538;
constexpr uint32_t kDeflate64MinMatch = 3;

// One item of the stream: a literal byte (length 0, value = the byte) or a
// match (length 3..65538, value = distance 1..65536).
struct Deflate64Token {
  uint32_t length;
  uint32_t value;
};

enum class Deflate64Blocks {
  kDynamic,  // every block dynamic
  kFixed,    // every block with the fixed codes
  kStored,   // the input in stored blocks, no parse
  kMixed,    // dynamic, fixed and stored blocks in turn
};

struct Deflate64Options {
  Deflate64Blocks blocks = Deflate64Blocks::kDynamic;
  int maxChain = 32;                 // candidates tried per position
  uint32_t maxMatch = kDeflate64MaxMatch;  // the longest match the parse takes (3..65538)
  size_t tokensPerBlock = 1u << 15;  // tokens (or, stored, bytes up to 65535) per block
};

// Greedy parse with bounded hash chains.
std::vector<Deflate64Token> FindDeflate64Matches(const uint8_t* data, size_t size, int maxChain,
                                                 uint32_t maxMatch = kDeflate64MaxMatch);

// The stream for `tokens` (blocks as asked; kStored takes the tokens' bytes
// as they expand). The last block is final.
std::vector<uint8_t> EncodeDeflate64Tokens(const std::vector<Deflate64Token>& tokens,
                                           const Deflate64Options& options = {});

// Parse and encode in one step.
std::vector<uint8_t> Deflate64Bytes(const uint8_t* data, size_t size, const Deflate64Options& options = {});
inline std::vector<uint8_t> Deflate64Bytes(const std::vector<uint8_t>& data, const Deflate64Options& options = {}) {
  return Deflate64Bytes(data.data(), data.size(), options);
}

// The symbol, extra bits and extra value of a Deflate64 length or distance.
void Deflate64LengthCode(uint32_t length, int* symbol, int* extraBits, uint32_t* extraValue);
void Deflate64DistanceCode(uint32_t distance, int* symbol, int* extraBits, uint32_t* extraValue);
