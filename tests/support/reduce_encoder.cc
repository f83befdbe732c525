// reduce_encoder.cc -- the test reduce encoder: greedy copies over hash
// chains, then follower sets chosen by their cost in bits.
#include "support/reduce_encoder.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace {

constexpr uint8_t kDle = 144;
constexpr int kMinCopy = 3;
constexpr int kHashBits = 15;
constexpr int kMaxFollowers = 32;

// Bits lowest first into whole bytes, 64 at a time.
struct Bits {
  std::vector<uint8_t> bytes;
  uint64_t pending = 0;
  int count = 0;
  void put(uint32_t value, int n) {
    pending |= static_cast<uint64_t>(value & ((1u << n) - 1)) << count;
    count += n;
    while (count >= 8) {
      bytes.push_back(static_cast<uint8_t>(pending));
      pending >>= 8;
      count -= 8;
    }
  }
  void finish() {
    if (count > 0) bytes.push_back(static_cast<uint8_t>(pending));
    pending = 0;
    count = 0;
  }
};

int IndexBits(int n) {
  int bits = 1;
  while ((1 << bits) < n) bits++;
  return bits;
}

uint32_t Hash3(const uint8_t* p) {
  return ((static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]) * 2654435761u) >>
         (32 - kHashBits);
}

}  // namespace

std::vector<uint8_t> ReduceExpansionBytes(const uint8_t* data, size_t size, const ReduceOptions& options) {
  const int f = options.factor;
  if (f < 1 || f > 4) std::abort();
  const uint32_t lengthMask = 0xFFu >> f;
  const size_t maxLength = static_cast<size_t>(ReduceMaxLength(f));
  const size_t maxDistance = static_cast<size_t>(ReduceMaxDistance(f));

  // The input behind the zeros a copy may reach before the first byte; with
  // reachBeforeStart off the prefix is never a candidate.
  const size_t prefix = options.reachBeforeStart ? maxDistance : 0;
  std::vector<uint8_t> buffer(prefix + size);
  std::copy(data, data + size, buffer.begin() + static_cast<std::ptrdiff_t>(prefix));
  const uint8_t* const b = buffer.data();
  const size_t end = buffer.size();

  // head: the last position of each hash; chain: the position before it
  // with the same hash, per position modulo a ring that covers the window.
  constexpr size_t kRing = 8192;
  static_assert(kRing >= 4096 * 2);
  std::vector<int64_t> head(size_t{1} << kHashBits, -1);
  std::vector<int64_t> chain(kRing, -1);
  auto insert = [&](size_t at) {
    if (at + kMinCopy > end) return;
    const uint32_t h = Hash3(b + at);
    chain[at % kRing] = head[h];
    head[h] = static_cast<int64_t>(at);
  };
  for (size_t at = 0; at < prefix; at++) insert(at);

  std::vector<uint8_t> out;
  out.reserve(size + size / 8);
  size_t at = prefix;
  while (at < end) {
    size_t bestLength = 0, bestDistance = 0;
    if (options.copies && at + kMinCopy <= end) {
      const size_t limit = std::min(maxLength, end - at);
      int64_t candidate = head[Hash3(b + at)];
      for (int tries = 0; candidate >= 0 && tries < options.chainDepth; tries++) {
        const size_t distance = at - static_cast<size_t>(candidate);
        if (distance > maxDistance) break;
        size_t n = 0;
        while (n < limit && b[static_cast<size_t>(candidate) + n] == b[at + n]) n++;
        // V = 0 (a copy of 3 from at most 256 back) would read as DLE 0.
        const bool readsAsLiteral = n == kMinCopy && distance <= 256;
        if (n >= kMinCopy && !readsAsLiteral && n > bestLength) {
          bestLength = n;
          bestDistance = distance;
          if (n == limit) break;
        }
        candidate = chain[static_cast<size_t>(candidate) % kRing];
      }
    }
    if (bestLength == 0) {
      out.push_back(b[at]);
      if (b[at] == kDle) out.push_back(0);
      insert(at);
      at++;
      continue;
    }
    const uint32_t length = static_cast<uint32_t>(bestLength - kMinCopy);
    const uint32_t high = static_cast<uint32_t>((bestDistance - 1) >> 8);
    out.push_back(kDle);
    out.push_back(static_cast<uint8_t>((high << (8 - f)) | std::min(length, lengthMask)));
    if (length >= lengthMask) out.push_back(static_cast<uint8_t>(length - lengthMask));
    out.push_back(static_cast<uint8_t>((bestDistance - 1) & 0xFF));
    for (size_t k = 0; k < bestLength; k++) insert(at + k);
    at += bestLength;
  }
  return out;
}

std::vector<uint8_t> ReduceFollowerCode(const std::vector<uint8_t>& bytes, bool followerSets) {
  // How often each byte follows each other one, the first after 0.
  std::vector<std::array<uint64_t, 256>> pairs(256);
  for (auto& row : pairs) row.fill(0);
  uint8_t last = 0;
  for (uint8_t c : bytes) {
    pairs[last][c]++;
    last = c;
  }

  // Per byte value the set that costs fewest bits: n sets of the n most
  // frequent followers against 8 raw bits each.
  std::vector<std::vector<uint8_t>> sets(256);
  for (int j = 0; j < 256 && followerSets; j++) {
    std::vector<int> order(256);
    for (int c = 0; c < 256; c++) order[c] = c;
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return pairs[j][x] > pairs[j][y]; });
    uint64_t total = 0;
    for (uint64_t n : pairs[j]) total += n;
    uint64_t bestCost = total * 8;
    int best = 0;
    uint64_t inSet = 0;
    for (int n = 1; n <= kMaxFollowers && pairs[j][order[n - 1]] > 0; n++) {
      inSet += pairs[j][order[n - 1]];
      const uint64_t cost = 8 * static_cast<uint64_t>(n) + inSet * (1 + IndexBits(n)) + (total - inSet) * 9;
      if (cost < bestCost) {
        bestCost = cost;
        best = n;
      }
    }
    for (int i = 0; i < best; i++) sets[j].push_back(static_cast<uint8_t>(order[i]));
  }

  Bits w;
  for (int j = 255; j >= 0; j--) {
    w.put(static_cast<uint32_t>(sets[j].size()), 6);
    for (uint8_t c : sets[j]) w.put(c, 8);
  }
  std::vector<std::array<int16_t, 256>> index(256);
  for (int j = 0; j < 256; j++) {
    index[j].fill(-1);
    for (size_t i = 0; i < sets[j].size(); i++) index[j][sets[j][i]] = static_cast<int16_t>(i);
  }
  last = 0;
  for (uint8_t c : bytes) {
    const std::vector<uint8_t>& set = sets[last];
    if (set.empty()) {
      w.put(c, 8);
    } else if (index[last][c] >= 0) {
      w.put(0, 1);
      w.put(static_cast<uint32_t>(index[last][c]), IndexBits(static_cast<int>(set.size())));
    } else {
      w.put(1, 1);
      w.put(c, 8);
    }
    last = c;
  }
  w.finish();
  return w.bytes;
}

std::vector<uint8_t> ReduceBytes(const uint8_t* data, size_t size, const ReduceOptions& options) {
  return ReduceFollowerCode(ReduceExpansionBytes(data, size, options), options.followerSets);
}
