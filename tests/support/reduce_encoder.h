// reduce_encoder.h -- a small reduce (ZIP methods 2 to 5) encoder for the
// tests, the benchmark and the fuzz seeds; not part of dezip.
//
// Two stages, as the decoder undoes them. The first writes bytes: literals,
// a literal 144 as 144 0, and copies (length 3 or more, distance up to
// 2^f * 256) as 144 V [extra length] low-distance, found greedily through
// hash chains. The second chooses for each byte value the set of bytes that
// most often follow it (0 to 32 of them, the count that costs fewest bits)
// and writes the sets and then every byte, lowest bit first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ReduceOptions {
  int factor = 4;                 // 1..4: the method is factor + 1
  bool copies = true;             // false: literals only
  bool followerSets = true;       // false: every set empty, each byte in 8 raw bits
  // Copies may take the zeros that stand before the first byte (a decoder
  // reads positions before the output's start as 0).
  bool reachBeforeStart = false;
  int chainDepth = 32;            // candidates tried per position
};

// The longest copy and the farthest distance of factor f.
inline int ReduceMaxLength(int factor) { return (0xFF >> factor) + 255 + 3; }
inline int ReduceMaxDistance(int factor) { return 256 << factor; }

// The first stage's bytes of data.
std::vector<uint8_t> ReduceExpansionBytes(const uint8_t* data, size_t size, const ReduceOptions& options);
// The second stage: the follower sets and the coded bytes of `bytes`.
std::vector<uint8_t> ReduceFollowerCode(const std::vector<uint8_t>& bytes, bool followerSets);
// Both stages: the compressed data of an entry of method factor + 1.
std::vector<uint8_t> ReduceBytes(const uint8_t* data, size_t size, const ReduceOptions& options = {});
inline std::vector<uint8_t> ReduceBytes(const std::vector<uint8_t>& data, const ReduceOptions& options = {}) {
  return ReduceBytes(data.data(), data.size(), options);
}
