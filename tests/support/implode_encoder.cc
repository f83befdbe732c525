// implode_encoder.cc -- implode encoder for tests and benchmarks: greedy
// hash-chain parse, length-limited Huffman code lengths, complemented
// canonical codes, and a plain ZIP writer for method-6 entries.
#include "support/implode_encoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <queue>
#include <utility>

namespace {

// 3-byte hash for the match chains; 2^15 heads keeps the tables small.
constexpr int kHashBits = 15;
constexpr uint32_t kHashSize = 1u << kHashBits;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "implode encoder: %s\n", what);
  std::abort();
}

// Reads p[0] to p[2], so the caller must have three bytes left. The product wraps at 32 bits and
// the shift keeps its top 15, an index below kHashSize.
inline uint32_t Hash3(const uint8_t* p) {
  uint32_t v = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
  return (v * 2654435761u) >> (32 - kHashBits);
}

// The ranges may overlap: with five equal bytes, a at 0, b at 1 and limit 4, the result is 4, a
// run copied from distance 1. `limit` bounds b, and the callers pass a lower a, so both stay
// inside the input.
inline size_t MatchLength(const uint8_t* a, const uint8_t* b, size_t limit) {
  size_t n = 0;
  while (n < limit && a[n] == b[n]) n++;
  return n;
}

// Huffman code lengths of the frequencies (all at least 1, at least 2 symbols).
std::vector<uint8_t> HuffmanDepths(const std::vector<uint64_t>& freq) {
  // Leaves are nodes 0..n-1 and merged pairs take numbers from n up, 2n-1 nodes in all.
  // Frequencies {1, 1, 2} merge leaves 0 and 1 into node 3, then leaf 2 and node 3 into root 4,
  // which gives depths {2, 2, 1}.
  const int n = static_cast<int>(freq.size());
  std::vector<int> parent(2 * n - 1, -1);
  using Node = std::pair<uint64_t, int>;
  std::priority_queue<Node, std::vector<Node>, std::greater<Node>> queue;
  for (int i = 0; i < n; i++) queue.push({freq[i], i});
  int next = n;
  while (queue.size() > 1) {
    Node a = queue.top();
    queue.pop();
    Node b = queue.top();
    queue.pop();
    parent[a.second] = next;
    parent[b.second] = next;
    queue.push({a.first + b.first, next});
    next++;
  }
  // Parents have higher numbers than their children, so one downward pass works.
  std::vector<int> depth(2 * n - 1, 0);
  for (int i = next - 2; i >= 0; i--) depth[i] = depth[parent[i]] + 1;
  return std::vector<uint8_t>(depth.begin(), depth.begin() + n);
}

}  // namespace

bool ParseImplodeVariant(const std::string& name, ImplodeVariant* variant) {
  if (name.size() != 3 || name[1] != 'k') return false;
  if (name[0] != '4' && name[0] != '8') return false;
  if (name[2] != '2' && name[2] != '3') return false;
  // Written only after the whole name has passed, so a refused name leaves *variant as it was.
  variant->dictionary8K = name[0] == '8';
  variant->literalTree = name[2] == '3';
  return true;
}

std::vector<ImplodeToken> FindImplodeMatches(const uint8_t* data, size_t size,
                                             ImplodeVariant variant, int maxChain) {
  const size_t maxDistance = static_cast<size_t>(ImplodeMaxDistance(variant));
  const size_t ringMask = maxDistance - 1;
  const size_t minMatch = static_cast<size_t>(ImplodeMinMatch(variant));
  const size_t maxMatch = static_cast<size_t>(ImplodeMaxMatch(variant));
  const bool pairs = minMatch == 2;

  std::vector<int64_t> head(kHashSize, -1);
  std::vector<int64_t> prev(maxDistance, -1);  // previous position of the same hash, by position mod dictionary
  std::vector<int64_t> lastPair(pairs ? 65536 : 0, -1);  // last position of each 2-byte string

  auto insert = [&](size_t p) {
    // Hash3 needs three bytes, so the last two positions never enter a chain. Writing p's slot
    // drops the link of p - maxDistance, which no later search can reach; that is why the parse
    // inserts p only after searching at it.
    if (p + 2 < size) {
      uint32_t h = Hash3(data + p);
      prev[p & ringMask] = head[h];
      head[h] = static_cast<int64_t>(p);
    }
    if (pairs && p + 1 < size) lastPair[(data[p] << 8) | data[p + 1]] = static_cast<int64_t>(p);
  };

  std::vector<ImplodeToken> tokens;
  tokens.reserve(size / 4 + 16);
  size_t p = 0;
  while (p < size) {
    const size_t limit = std::min(maxMatch, size - p);
    size_t best = 0;
    size_t bestDistance = 0;
    if (p + 2 < size) {
      // Chain entries are decreasing positions; stop at the dictionary's edge.
      int64_t c = head[Hash3(data + p)];
      // c >= 0 has to come first: -1 marks the chain's end, and p - (-1) could pass the distance
      // test and lead to a read before the data.
      for (int tries = 0; c >= 0 && p - c <= maxDistance && tries < maxChain; tries++) {
        size_t n = MatchLength(data + c, data + p, limit);
        if (n > best) {
          best = n;
          bestDistance = p - c;
          if (n == limit) break;
        }
        c = prev[c & ringMask];
      }
    }
    // The chains find strings through three-byte hashes, so with a minimum match of 2 the nearest
    // equal pair is tried as well when they gave nothing usable.
    if (pairs && best < minMatch && p + 1 < size) {
      int64_t c = lastPair[(data[p] << 8) | data[p + 1]];
      if (c >= 0 && p - c <= maxDistance) {
        best = MatchLength(data + c, data + p, limit);
        bestDistance = p - c;
      }
    }
    if (best >= minMatch) {
      tokens.push_back({static_cast<uint16_t>(best), static_cast<uint16_t>(bestDistance)});
      // Each covered position is entered, in rising order, so later matches can start inside this
      // one and the chains stay decreasing.
      for (size_t k = 0; k < best; k++) insert(p + k);
      p += best;
    } else {
      tokens.push_back({0, data[p]});
      insert(p);
      p++;
    }
  }
  return tokens;
}

std::vector<uint8_t> ImplodeCodeLengths(const std::vector<uint64_t>& frequencies) {
  if (frequencies.size() < 2) Fail("a code needs at least two symbols");
  std::vector<uint64_t> freq(frequencies.size());
  for (size_t i = 0; i < freq.size(); i++) freq[i] = frequencies[i] + 1;
  for (;;) {
    std::vector<uint8_t> lengths = HuffmanDepths(freq);
    // Halving rounds up, so no weight falls below 1: 9 goes to 5, 3, 2 and 1. Equal weights give
    // 256 symbols 8 bits and 64 symbols 6, well under the limit.
    if (*std::max_element(lengths.begin(), lengths.end()) <= kImplodeMaxCodeLength) return lengths;
    // Too deep: flatten the distribution and try again (ends with equal weights).
    for (uint64_t& f : freq) f = (f + 1) / 2;
  }
}

std::vector<uint16_t> ImplodeStreamCodes(const std::vector<uint8_t>& lengths) {
  int count[kImplodeMaxCodeLength + 1] = {};
  for (uint8_t l : lengths) {
    if (l < 1 || l > kImplodeMaxCodeLength) Fail("code length out of range");
    count[l]++;
  }
  uint32_t next[kImplodeMaxCodeLength + 1] = {};
  uint32_t code = 0;
  for (int bits = 1; bits <= kImplodeMaxCodeLength; bits++) {
    // The first code of each length is the one after the last shorter code, extended by a zero
    // bit. Lengths {2, 1, 2} start length 1 at 0 and length 2 at (0 + 1) << 1 = 2, so the codes
    // are 10, 0 and 11.
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<uint16_t> out(lengths.size());
  for (size_t s = 0; s < lengths.size(); s++) {
    int len = lengths[s];
    // Codes of one length are handed out in symbol order; the mask clears the high bits that ~
    // sets. In that example 10 becomes 01, and reversed the entry is 2; the whole table is {2, 1,
    // 0}.
    uint32_t complemented = ~next[len]++ & ((1u << len) - 1);
    // First code bit (the top one) goes out first, i.e. into bit 0.
    uint32_t reversed = 0;
    for (int k = 0; k < len; k++) reversed |= ((complemented >> (len - 1 - k)) & 1) << k;
    out[s] = static_cast<uint16_t>(reversed);
  }
  return out;
}

std::vector<uint8_t> DescribeImplodeTree(const std::vector<uint8_t>& lengths) {
  constexpr size_t kMaxRepeat = 16;
  std::vector<uint8_t> out(1);  // out[0], the count byte, is set at the end
  for (size_t i = 0; i < lengths.size();) {
    size_t run = 1;
    while (i + run < lengths.size() && run < kMaxRepeat && lengths[i + run] == lengths[i]) run++;
    // Repeat and length each fit four bits as value minus one: sixteen lengths of 8 make 0xF7. A
    // run of 20 becomes items of 16 and 4.
    out.push_back(static_cast<uint8_t>(((run - 1) << 4) | (lengths[i] - 1)));
    i += run;
  }
  const size_t items = out.size() - 1;
  if (items == 0 || items > 256) Fail("tree description needs 1 to 256 bytes");
  out[0] = static_cast<uint8_t>(items - 1);
  return out;
}

void PutBits(ImplodeBitWriter& w, uint32_t value, int count) {
  // Fewer than 8 bits wait between calls, so 24 more fit easily. After a 1 bit, the value 0x41 in
  // 8 bits makes pending 0x83: that byte is written and one zero bit stays behind.
  w.pending |= static_cast<uint64_t>(value & ((1u << count) - 1)) << w.pendingCount;
  w.pendingCount += count;
  while (w.pendingCount >= 8) {
    w.bytes.push_back(static_cast<uint8_t>(w.pending));
    w.pending >>= 8;
    w.pendingCount -= 8;
  }
}

void FlushBits(ImplodeBitWriter& w) {
  if (w.pendingCount > 0) w.bytes.push_back(static_cast<uint8_t>(w.pending));
  w.pending = 0;
  w.pendingCount = 0;
}

namespace {

// Frequencies of the three trees' symbols; fails on a token the variant cannot send.
void CountSymbols(const std::vector<ImplodeToken>& tokens, ImplodeVariant variant,
                  std::vector<uint64_t>* literalFreq, std::vector<uint64_t>* lengthFreq,
                  std::vector<uint64_t>* distanceFreq) {
  const int minMatch = ImplodeMinMatch(variant);
  const int maxMatch = ImplodeMaxMatch(variant);
  const int maxDistance = ImplodeMaxDistance(variant);
  const int lowBits = ImplodeLowDistanceBits(variant);
  literalFreq->assign(kImplodeLiteralSymbols, 0);
  lengthFreq->assign(kImplodeLengthSymbols, 0);
  distanceFreq->assign(kImplodeDistanceSymbols, 0);
  for (const ImplodeToken& t : tokens) {
    if (t.length == 0) {
      if (t.value > 255) Fail("literal above 255");
      (*literalFreq)[t.value]++;
      continue;
    }
    if (t.length < minMatch || t.length > maxMatch) Fail("match length out of range");
    // The bounds keep the distance symbol in 0..63: the largest gives 4095 >> 6 = 63 or 8191 >> 7
    // = 63.
    if (t.value < 1 || t.value > maxDistance) Fail("match distance out of range");
    (*lengthFreq)[std::min(t.length - minMatch, kImplodeLongLengthSymbol)]++;
    (*distanceFreq)[(t.value - 1u) >> lowBits]++;
  }
}

}  // namespace

ImplodeCodeSet ImplodeCodesFor(const std::vector<ImplodeToken>& tokens, ImplodeVariant variant) {
  std::vector<uint64_t> literalFreq, lengthFreq, distanceFreq;
  CountSymbols(tokens, variant, &literalFreq, &lengthFreq, &distanceFreq);
  ImplodeCodeSet set;
  set.literal = ImplodeCodeLengths(literalFreq);
  set.length = ImplodeCodeLengths(lengthFreq);
  set.distance = ImplodeCodeLengths(distanceFreq);
  return set;
}

std::vector<uint8_t> ImplodeTreeDescriptions(const ImplodeCodeSet& codes, ImplodeVariant variant) {
  std::vector<uint8_t> out;
  auto append = [&out](const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); };
  if (variant.literalTree) append(DescribeImplodeTree(codes.literal));
  append(DescribeImplodeTree(codes.length));
  append(DescribeImplodeTree(codes.distance));
  return out;
}

std::vector<uint8_t> ImplodeBitStream(const std::vector<ImplodeToken>& tokens,
                                      ImplodeVariant variant, const ImplodeCodeSet& codes) {
  {
    std::vector<uint64_t> a, b, c;
    CountSymbols(tokens, variant, &a, &b, &c);  // checks every token
  }
  // The codes may come from the caller instead of ImplodeCodesFor, and the symbols below index
  // them directly. Without a literal tree, codes.literal is not read and its size not checked.
  if (codes.length.size() != kImplodeLengthSymbols ||
      codes.distance.size() != kImplodeDistanceSymbols ||
      (variant.literalTree && codes.literal.size() != kImplodeLiteralSymbols))
    Fail("code set of the wrong size");
  const int minMatch = ImplodeMinMatch(variant);
  const int lowBits = ImplodeLowDistanceBits(variant);
  const uint32_t lowMask = (1u << lowBits) - 1;
  std::vector<uint16_t> literalCodes =
      variant.literalTree ? ImplodeStreamCodes(codes.literal) : std::vector<uint16_t>();
  std::vector<uint16_t> lengthCodes = ImplodeStreamCodes(codes.length);
  std::vector<uint16_t> distanceCodes = ImplodeStreamCodes(codes.distance);

  ImplodeBitWriter w;
  for (const ImplodeToken& t : tokens) {
    if (t.length == 0) {
      PutBits(w, 1, 1);
      if (variant.literalTree) {
        PutBits(w, literalCodes[t.value], codes.literal[t.value]);
      } else {
        PutBits(w, t.value, 8);
      }
      continue;
    }
    // A match: 0, raw low distance bits, distance code, length code [, extra byte].
    PutBits(w, 0, 1);
    // Distances are sent less one: 1000 with a 4K dictionary is d = 999, low six bits 39 and
    // distance symbol 15.
    uint32_t d = t.value - 1u;
    PutBits(w, d & lowMask, lowBits);
    uint32_t ds = d >> lowBits;
    PutBits(w, distanceCodes[ds], codes.distance[ds]);
    int v = t.length - minMatch;
    // With a minimum of 3, length 70 gives v = 67: symbol 63 and extra byte 4. Length 66 also
    // takes symbol 63 and still needs its extra byte, 0.
    int ls = std::min(v, kImplodeLongLengthSymbol);
    PutBits(w, lengthCodes[ls], codes.length[ls]);
    if (ls == kImplodeLongLengthSymbol) PutBits(w, static_cast<uint32_t>(v - ls), 8);
  }
  FlushBits(w);
  return w.bytes;
}

std::vector<uint8_t> EncodeImplodeTokens(const std::vector<ImplodeToken>& tokens,
                                         ImplodeVariant variant) {
  ImplodeCodeSet codes = ImplodeCodesFor(tokens, variant);
  std::vector<uint8_t> out = ImplodeTreeDescriptions(codes, variant);
  std::vector<uint8_t> bits = ImplodeBitStream(tokens, variant, codes);
  // The descriptions are whole bytes, so the bit stream starts on a byte boundary and can be
  // appended.
  out.insert(out.end(), bits.begin(), bits.end());
  return out;
}

std::vector<uint8_t> ImplodeBytes(const uint8_t* data, size_t size, ImplodeVariant variant,
                                  int maxChain) {
  // Empty input gives no tokens but still complete trees: with two trees, 03 F5 F5 F5 F5 twice and
  // no bit stream.
  return EncodeImplodeTokens(FindImplodeMatches(data, size, variant, maxChain), variant);
}
