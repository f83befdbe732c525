// deflate64_encoder.cc -- Deflate64 encoder for tests and benchmarks: greedy
// hash-chain parse over a 64 KiB window, length-limited Huffman codes per
// block, dynamic, fixed or stored blocks, and a plain ZIP writer for method-9
// entries.
#include "support/deflate64_encoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <queue>
#include <utility>

namespace {

// Turns bytes into a Deflate64 stream in two stages. FindDeflate64Matches parses the data into
// literal and match tokens, then EncodeDeflate64Tokens cuts these into blocks and writes each
// through one BitSink as dynamic, fixed or stored. A dynamic block counts its symbols first,
// derives limited code lengths and canonical codes from the counts, and only then writes the
// header and the tokens. Tokens can also be encoded without the parse, so the encoder rebuilds
// their bytes itself for stored blocks. Input it cannot represent ends the process through Fail.
constexpr int kHashBits = 16;
constexpr uint32_t kHashSize = 1u << kHashBits;
constexpr int kLiteralSymbols = 286;   // 0..285; 286 and 287 are never sent
constexpr int kDistanceSymbols = 32;
constexpr int kEndOfBlock = 256;
constexpr int kMaxCodeBits = 15;
// Code-length code lengths are sent in 3-bit fields, so 7 is the largest that fits.
constexpr int kMaxCodeLengthBits = 7;
// The most a stored block's 16-bit length field can hold.
constexpr size_t kStoredMax = 65535;


// Lengths 3..258 (symbols 257..284, 284 reaching 258 with all 5 extra bits);
// 285 is base 3 with 16 extra bits.
const uint32_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
const int kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
const uint32_t kDistanceBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
const int kDistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
const int kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "deflate64 encoder: %s\n", what);
  std::abort();
}

// Reads three bytes, so callers check that they exist. The top bits of the product form the table
// index; different strings may share one, which is why the match search compares the bytes
// themselves.
inline uint32_t Hash3(const uint8_t* p) {
  const uint32_t v = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
  return (v * 2654435761u) >> (32 - kHashBits);
}

// Bits lowest first, 64 at a time.
struct BitSink {
  std::vector<uint8_t> bytes;
  // Bits not yet in bytes, the earliest lowest. Put leaves fewer than 8 here, so even a 32-bit
  // value needs at most 39 of the 64 bits. Bytes may be appended directly only when count is 0.
  uint64_t pending = 0;
  int count = 0;
  void Put(uint32_t value, int n) {  // n 0..32
    // Bits above n are masked off, or they would mix with later values. 32 is a case of its own
    // because shifting a 32-bit value by 32 is undefined.
    pending |= static_cast<uint64_t>(value & (n == 32 ? 0xFFFFFFFFu : (1u << n) - 1)) << count;
    count += n;
    while (count >= 8) {
      bytes.push_back(static_cast<uint8_t>(pending));
      pending >>= 8;
      count -= 8;
    }
  }
  void Align() {
    if (count > 0) Put(0, 8 - count);
  }
};

// Huffman code lengths of `freq` (0: unused) no longer than `limit`: the
// frequencies are halved until the tree fits. At least two symbols must be used.
std::vector<int> LimitedLengths(std::vector<uint64_t> freq, int limit) {
  const int n = static_cast<int>(freq.size());
  for (;;) {
    using Node = std::pair<uint64_t, int>;
    std::priority_queue<Node, std::vector<Node>, std::greater<Node>> queue;
    // Leaves are nodes 0..n-1 and joined nodes count up from n. Merging k used symbols makes k - 1
    // new nodes, so 2n entries are enough.
    std::vector<int> parent(2 * n, -1);
    for (int i = 0; i < n; i++)
      if (freq[i] > 0) queue.push({freq[i], i});
    if (queue.size() < 2) Fail("a code needs two symbols");
    int next = n;
    while (queue.size() > 1) {
      // Joins the two lightest nodes. Equal weights are ordered by node number, so the same
      // frequencies give the same lengths on every run.
      const Node a = queue.top();
      queue.pop();
      const Node b = queue.top();
      queue.pop();
      parent[a.second] = next;
      parent[b.second] = next;
      queue.push({a.first + b.first, next});
      next++;
    }
    std::vector<int> depth(2 * n, 0);
    // A parent has a higher number than its children, so going down from the node below the root
    // finds each parent's depth already set. Frequencies {1, 1, 2} give lengths 2, 2 and 1.
    for (int i = next - 2; i >= 0; i--)
      if (parent[i] >= 0) depth[i] = depth[parent[i]] + 1;
    std::vector<int> lengths(depth.begin(), depth.begin() + n);
    if (*std::max_element(lengths.begin(), lengths.end()) <= limit) return lengths;
    // Setting the low bit keeps used symbols used. Each value above 1 shrinks, so in the end all
    // are 1 and the tree is nearly even: at most 9 levels for 286 symbols and 5 for 19, within the
    // limits passed here.
    for (uint64_t& f : freq)
      if (f > 0) f = (f >> 1) | 1;
  }
}

// Canonical codes for the lengths, bit-reversed for lowest-first writing.
std::vector<uint32_t> ReversedCodes(const std::vector<int>& lengths) {
  int count[kMaxCodeBits + 2] = {};
  for (int l : lengths) count[l]++;
  // Unused symbols take no code space; counting them would push up the first code of every length.
  count[0] = 0;
  uint32_t next[kMaxCodeBits + 2] = {};
  uint32_t code = 0;
  for (int bits = 1; bits <= kMaxCodeBits + 1; bits++) {
    code = (code + static_cast<uint32_t>(count[bits - 1])) << 1;
    next[bits] = code;
  }
  std::vector<uint32_t> codes(lengths.size(), 0);
  for (size_t v = 0; v < lengths.size(); v++) {
    const int l = lengths[v];
    if (l == 0) continue;
    const uint32_t c = next[l]++;
    uint32_t reversed = 0;
    // Huffman codes are sent highest bit first while BitSink sends the lowest first, so 110 is
    // stored as 011 and can go out in one Put.
    for (int b = 0; b < l; b++) reversed |= ((c >> b) & 1u) << (l - 1 - b);
    codes[v] = reversed;
  }
  return codes;
}

// A prefix code ready for writing; both vectors are indexed by symbol, and a length of 0 means the
// symbol has no code.
struct Code {
  std::vector<int> lengths;
  std::vector<uint32_t> codes;
  void Put(BitSink& w, int symbol) const {
    if (lengths[symbol] == 0) Fail("a symbol without a code");
    w.Put(codes[symbol], lengths[symbol]);
  }
};

Code MakeCode(std::vector<int> lengths) {
  Code c;
  // Must come before the move, which empties lengths.
  c.codes = ReversedCodes(lengths);
  c.lengths = std::move(lengths);
  return c;
}

void PutToken(BitSink& w, const Code& literals, const Code& distances, const Deflate64Token& t) {
  // Length 0 marks a literal whose byte is in value; in a match, value is the distance.
  if (t.length == 0) {
    literals.Put(w, static_cast<int>(t.value));
    return;
  }
  int symbol, bits;
  uint32_t extra;
  Deflate64LengthCode(t.length, &symbol, &bits, &extra);
  literals.Put(w, symbol);
  w.Put(extra, bits);
  Deflate64DistanceCode(t.value, &symbol, &bits, &extra);
  distances.Put(w, symbol);
  w.Put(extra, bits);
}

// Code-length symbols 0..18 with their extra values, as a compressor sends them.
std::vector<std::pair<int, int>> RunLengths(const std::vector<int>& lengths) {
  std::vector<std::pair<int, int>> ops;
  for (size_t i = 0; i < lengths.size();) {
    const int v = lengths[i];
    size_t run = 1;
    while (i + run < lengths.size() && lengths[i + run] == v) run++;
    // The whole run is consumed here, and the code below only splits it into ops.
    i += run;
    if (v == 0) {
      while (run >= 11) {
        const size_t n = std::min<size_t>(run, 138);
        ops.push_back({18, static_cast<int>(n - 11)});
        run -= n;
      }
      if (run >= 3) {
        ops.push_back({17, static_cast<int>(run - 3)});
        run = 0;
      }
    } else {
      // Symbol 16 repeats the previous length, so that length goes out once first. Five 8s become
      // 8 and a repeat of four.
      ops.push_back({v, 0});
      run--;
      while (run >= 3) {
        const size_t n = std::min<size_t>(run, 6);
        ops.push_back({16, static_cast<int>(n - 3)});
        run -= n;
      }
    }
    // Writes the one or two lengths too few for a repeat: 140 zeros become 18 for 138 of them,
    // then two single zeros.
    for (; run > 0; run--) ops.push_back({v, 0});
  }
  return ops;
}

// Goes over the tokens twice: once to count symbols, once to write them with the codes built from
// the counts.
void PutDynamicBlock(BitSink& w, bool final, const Deflate64Token* tokens, size_t count) {
  std::vector<uint64_t> literalFreq(kLiteralSymbols, 0), distanceFreq(kDistanceSymbols, 0);
  for (size_t i = 0; i < count; i++) {
    int symbol, bits;
    uint32_t extra;
    if (tokens[i].length == 0) {
      literalFreq[tokens[i].value]++;
      continue;
    }
    Deflate64LengthCode(tokens[i].length, &symbol, &bits, &extra);
    literalFreq[symbol]++;
    Deflate64DistanceCode(tokens[i].value, &symbol, &bits, &extra);
    distanceFreq[symbol]++;
  }
  literalFreq[kEndOfBlock]++;
  // End-of-block is counted already, so this applies only to a block without tokens; literal 0
  // then gets a code that is never sent.
  if (std::count_if(literalFreq.begin(), literalFreq.end(), [](uint64_t f) { return f > 0; }) < 2) literalFreq[0]++;
  // Two distance codes at least: a complete code, as every decoder takes it.
  while (std::count_if(distanceFreq.begin(), distanceFreq.end(), [](uint64_t f) { return f > 0; }) < 2)
    distanceFreq[distanceFreq[0] == 0 ? 0 : 1]++;
  const Code literals = MakeCode(LimitedLengths(literalFreq, kMaxCodeBits));
  const Code distances = MakeCode(LimitedLengths(distanceFreq, kMaxCodeBits));

  // End-of-block has a code, so the loop stops at 257 or more and the 5-bit field below cannot go
  // negative.
  int literalCount = kLiteralSymbols;
  while (literals.lengths[literalCount - 1] == 0) literalCount--;
  int distanceCount = kDistanceSymbols;
  while (distances.lengths[distanceCount - 1] == 0) distanceCount--;
  // Both sets of lengths form one sequence, so a run may cross from the literals into the
  // distances.
  std::vector<int> all(literals.lengths.begin(), literals.lengths.begin() + literalCount);
  all.insert(all.end(), distances.lengths.begin(), distances.lengths.begin() + distanceCount);
  const std::vector<std::pair<int, int>> ops = RunLengths(all);
  std::vector<uint64_t> opFreq(19, 0);
  for (const auto& op : ops) opFreq[op.first]++;
  // LimitedLengths needs two used symbols, so a lone one gets an unused partner.
  if (std::count_if(opFreq.begin(), opFreq.end(), [](uint64_t f) { return f > 0; }) < 2)
    opFreq[opFreq[0] == 0 ? 0 : 1]++;
  const Code lengthCode = MakeCode(LimitedLengths(opFreq, kMaxCodeLengthBits));
  int hclen = 19;
  while (hclen > 4 && lengthCode.lengths[kCodeLengthOrder[hclen - 1]] == 0) hclen--;

  // Final bit and block type, then the three counts, each stored less its minimum: 257, 1 and 4.
  w.Put(final ? 1 : 0, 1);
  w.Put(2, 2);
  w.Put(static_cast<uint32_t>(literalCount - 257), 5);
  w.Put(static_cast<uint32_t>(distanceCount - 1), 5);
  w.Put(static_cast<uint32_t>(hclen - 4), 4);
  for (int j = 0; j < hclen; j++) w.Put(static_cast<uint32_t>(lengthCode.lengths[kCodeLengthOrder[j]]), 3);
  for (const auto& op : ops) {
    lengthCode.Put(w, op.first);
    if (op.first == 16) w.Put(static_cast<uint32_t>(op.second), 2);
    if (op.first == 17) w.Put(static_cast<uint32_t>(op.second), 3);
    if (op.first == 18) w.Put(static_cast<uint32_t>(op.second), 7);
  }
  for (size_t i = 0; i < count; i++) PutToken(w, literals, distances, tokens[i]);
  literals.Put(w, kEndOfBlock);
}

void PutFixedBlock(BitSink& w, bool final, const Deflate64Token* tokens, size_t count) {
  std::vector<int> literalLengths(288);
  for (int v = 0; v < 288; v++) literalLengths[v] = v < 144 ? 8 : v < 256 ? 9 : v < 280 ? 7 : 8;
  // Built on the first call and kept, since the fixed codes are the same for every block.
  static const Code literals = MakeCode(literalLengths);
  static const Code distances = MakeCode(std::vector<int>(32, 5));
  w.Put(final ? 1 : 0, 1);
  w.Put(1, 2);
  for (size_t i = 0; i < count; i++) PutToken(w, literals, distances, tokens[i]);
  literals.Put(w, kEndOfBlock);
}

// Stored blocks of `bytes`, at most 65535 each; an empty run is one empty block.
void PutStoredBlocks(BitSink& w, bool final, const uint8_t* bytes, size_t size) {
  size_t at = 0;
  // The body runs once even for size 0, which gives the empty block.
  do {
    const size_t n = std::min(kStoredMax, size - at);
    // Only the last piece may carry the final bit: 70000 bytes go out as 65535 and then 4465, and
    // a decoder would stop after the first if it were marked.
    const bool last = final && at + n == size;
    w.Put(last ? 1 : 0, 1);
    w.Put(0, 2);
    w.Align();
    w.Put(static_cast<uint32_t>(n), 16);
    w.Put(static_cast<uint32_t>(~n & 0xFFFF), 16);
    // Align and the two 16-bit fields leave nothing pending, so the bytes can bypass Put without
    // getting ahead of earlier bits.
    w.bytes.insert(w.bytes.end(), bytes + at, bytes + at + n);
    at += n;
  } while (at < size);
}

}  // namespace

void Deflate64LengthCode(uint32_t length, int* symbol, int* extraBits, uint32_t* extraValue) {
  if (length < kDeflate64MinMatch || length > kDeflate64MaxMatch) Fail("length out of range");
  int s = 28;
  // Up to 258 the scan starts at symbol 284, because 285 also has base 3 and would match at once.
  // So 258 is 284 with extra 31, and 300 is 285 with extra 297.
  if (length <= 258) {
    s = 27;
    while (kLengthBase[s] > length) s--;
  }
  *symbol = 257 + s;
  *extraBits = kLengthExtra[s];
  *extraValue = length - kLengthBase[s];
}

void Deflate64DistanceCode(uint32_t distance, int* symbol, int* extraBits, uint32_t* extraValue) {
  if (distance < 1 || distance > kDeflate64Window) Fail("distance out of range");
  // Distance 40000 stops at base 32769, giving symbol 30 with 14 extra bits of value 7231.
  int s = 31;
  while (kDistanceBase[s] > distance) s--;
  *symbol = s;
  *extraBits = kDistanceExtra[s];
  *extraValue = distance - kDistanceBase[s];
}

std::vector<Deflate64Token> FindDeflate64Matches(const uint8_t* data, size_t size, int maxChain,
                                                 uint32_t maxMatch) {
  if (maxMatch < kDeflate64MinMatch || maxMatch > kDeflate64MaxMatch) Fail("maxMatch out of range");
  // head holds the newest position for each hash and prev, a ring indexed by position, the one
  // before it; -1 ends a chain.
  std::vector<int64_t> head(kHashSize, -1);
  std::vector<int64_t> prev(kDeflate64Window, -1);
  std::vector<Deflate64Token> tokens;
  auto insert = [&](size_t at) {
    // The last two positions have no three bytes to hash.
    if (at + 3 > size) return;
    const uint32_t h = Hash3(data + at);
    prev[at & (kDeflate64Window - 1)] = head[h];
    head[h] = static_cast<int64_t>(at);
  };
  size_t pos = 0;
  while (pos < size) {
    size_t bestLength = 0, bestDistance = 0;
    if (pos + kDeflate64MinMatch <= size) {
      const size_t limit = std::min<size_t>(maxMatch, size - pos);
      // The current position is inserted only after the search, so a candidate is always earlier
      // and the distance at least 1.
      int64_t candidate = head[Hash3(data + pos)];
      for (int chain = 0; candidate >= 0 && chain < maxChain; chain++) {
        const size_t distance = pos - static_cast<size_t>(candidate);
        // Chains run from newer to older, so everything further along would be too far as well.
        if (distance > kDeflate64Window) break;
        const uint8_t* a = data + candidate;
        const uint8_t* b = data + pos;
        // The source may run into the bytes being matched, as a decoder copies byte by byte; a run
        // of one value thus matches at distance 1.
        size_t n = 0;
        while (n < limit && a[n] == b[n]) n++;
        // Only a strictly longer match replaces the best, so among equal lengths the nearest wins.
        if (n > bestLength) {
          bestLength = n;
          bestDistance = distance;
          if (n == limit) break;
        }
        const int64_t earlier = prev[static_cast<size_t>(candidate) & (kDeflate64Window - 1)];
        if (earlier >= candidate) break;  // the slot was taken by a newer position
        candidate = earlier;
      }
    }
    if (bestLength >= kDeflate64MinMatch) {
      tokens.push_back({static_cast<uint32_t>(bestLength), static_cast<uint32_t>(bestDistance)});
      // Positions inside the match are entered too, so later matches can start there.
      for (size_t k = 0; k < bestLength; k++) insert(pos + k);
      pos += bestLength;
    } else {
      tokens.push_back({0, data[pos]});
      insert(pos);
      pos++;
    }
  }
  return tokens;
}

std::vector<uint8_t> EncodeDeflate64Tokens(const std::vector<Deflate64Token>& tokens,
                                           const Deflate64Options& options) {
  BitSink w;
  // Zero tokens per block would never advance the loop, so it counts as one.
  const size_t per = options.tokensPerBlock == 0 ? 1 : options.tokensPerBlock;
  // The bytes the tokens stand for, for the stored blocks (sources before
  // the first byte are zeros, as a decoder gives them).
  std::vector<uint8_t> out;
  size_t blockNumber = 0;
  size_t at = 0;
  // An empty token list still passes once and yields a single final block.
  do {
    const size_t count = std::min(per, tokens.size() - at);
    const bool final = at + count == tokens.size();
    const size_t outStart = out.size();
    for (size_t i = at; i < at + count; i++) {
      const Deflate64Token& t = tokens[i];
      if (t.length == 0) {
        out.push_back(static_cast<uint8_t>(t.value));
        continue;
      }
      // out grows with each byte, so a copy can read what it has just written: after one 'a',
      // length 5 at distance 1 adds five more.
      for (uint32_t n = 0; n < t.length; n++)
        out.push_back(out.size() >= t.value ? out[out.size() - t.value] : 0);
    }
    Deflate64Blocks kind = options.blocks;
    if (kind == Deflate64Blocks::kMixed) {
      static const Deflate64Blocks kTurns[3] = {Deflate64Blocks::kDynamic, Deflate64Blocks::kFixed,
                                                Deflate64Blocks::kStored};
      // Blocks take turns as dynamic, fixed and stored, starting with dynamic.
      kind = kTurns[blockNumber % 3];
    }
    if (kind == Deflate64Blocks::kStored) {
      // Writes the bytes rebuilt from this block's tokens, which may take several stored blocks.
      // Matches in later blocks can still reach back into them.
      PutStoredBlocks(w, final, out.data() + outStart, out.size() - outStart);
    } else if (kind == Deflate64Blocks::kFixed) {
      PutFixedBlock(w, final, tokens.data() + at, count);
    } else {
      PutDynamicBlock(w, final, tokens.data() + at, count);
    }
    at += count;
    blockNumber++;
  } while (at < tokens.size());
  // Flushes the last partial byte, which would otherwise stay in pending.
  w.Align();
  return w.bytes;
}

std::vector<uint8_t> Deflate64Bytes(const uint8_t* data, size_t size, const Deflate64Options& options) {
  // Stored output needs no match search. It also ends on a byte boundary, so no Align follows.
  if (options.blocks == Deflate64Blocks::kStored) {
    BitSink w;
    PutStoredBlocks(w, true, data, size);
    return w.bytes;
  }
  return EncodeDeflate64Tokens(FindDeflate64Matches(data, size, options.maxChain, options.maxMatch), options);
}
