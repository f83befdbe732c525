// diff_inflate_fuzz.cc -- the inflate loops, fast and careful, on the same
// streams of methods 8 (deflate) and 9 (Deflate64): the same result, the same
// output bytes and the same CRC.
//
// Input byte 0 chooses the stream; its bit 7 chooses Deflate64. Even: the rest
// is taken as data of the method as it stands. Odd: the rest is a payload
// (repeated with small changes so that matches reach across the window) that
// zlib compresses with the level, strategy and window the next bytes choose,
// or for Deflate64 the test encoder with the blocks, chain and longest match
// they choose; then a few bits are flipped. These streams run long through
// the fast loop before anything goes wrong. Either way the compressed size
// may be cut (input runs out) and the output capacity lowered (a write fails
// at a flush).
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/deflate64_encoder.h"

namespace {

constexpr size_t kCapacity = 320u << 10;
constexpr size_t kHeader = 8;
std::vector<uint8_t> g_fast(kCapacity), g_careful(kCapacity);

uint32_t Next(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// Raw deflate of `payload`; empty when zlib refuses the parameters.
std::vector<uint8_t> Compress(const std::vector<uint8_t>& payload, int level, int strategy,
                              int windowBits, int memLevel) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -windowBits, memLevel, strategy) != Z_OK) return {};
  std::vector<uint8_t> out(deflateBound(&z, payload.size()) + 16);
  z.next_in = const_cast<Bytef*>(payload.data());
  z.avail_in = static_cast<uInt>(payload.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {};
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  const uint8_t mode = data[0];
  const bool deflate64 = (mode & 0x80) != 0;
  const uint16_t method = deflate64 ? 9 : 8;
  std::vector<uint8_t> stream;
  std::vector<uint8_t> payload;
  uint32_t state = (uint32_t{data[4]} << 24 | uint32_t{data[5]} << 16 | uint32_t{data[6]} << 8 | data[7]) | 1;
  bool pristine = false;  // a whole zlib stream, read in full into room enough

  if ((mode & 1) == 0) {
    stream.assign(data + 1, data + size);
  } else {
    const int level = data[1] % 10;
    const int strategy = (data[1] / 10) % 5;  // default, filtered, huffman only, RLE, fixed
    const int windowBits = 9 + data[2] % 7;
    const int memLevel = 1 + data[3] % 9;
    const std::vector<uint8_t> piece(data + kHeader, data + size);
    // Up to ~80 KiB (Deflate64: ~200 KiB, for its window): copies of the
    // piece, every copy with one byte changed.
    const size_t copies = piece.empty() ? 0 : 1 + (mode >> 1) % 64;
    const size_t most = deflate64 ? (200u << 10) : (80u << 10);
    for (size_t c = 0; c < copies && payload.size() < most; c++) {
      const size_t at = payload.size();
      payload.insert(payload.end(), piece.begin(), piece.end());
      if (c > 0) payload[at + Next(state) % piece.size()] ^= static_cast<uint8_t>(Next(state));
    }
    if (deflate64) {
      static const Deflate64Blocks kBlocks[4] = {Deflate64Blocks::kDynamic, Deflate64Blocks::kFixed,
                                                 Deflate64Blocks::kStored, Deflate64Blocks::kMixed};
      Deflate64Options options;
      options.blocks = kBlocks[data[1] % 4];
      options.maxChain = 1 + data[3] % 32;
      options.maxMatch = data[2] % 2 ? kDeflate64MaxMatch : 3 + data[2] * 257u;
      options.tokensPerBlock = 64 + 97u * data[3];
      stream = Deflate64Bytes(payload, options);
    } else {
      stream = Compress(payload, level, strategy, windowBits, memLevel);
    }
    if (stream.empty()) return 0;
    const uint32_t flips = (mode >> 1) & 3;
    pristine = flips == 0;
    for (uint32_t f = 0; f < flips; f++) stream[Next(state) % stream.size()] ^= static_cast<uint8_t>(1u << (Next(state) & 7));
  }

  // Compressed size: the stream's, or cut short; output room: full or lowered.
  uint64_t csize = stream.size();
  const uint32_t cut = Next(state) % 8;
  if (cut == 1 && csize > 0) csize = Next(state) % csize;
  if (cut == 2) csize = kUnknownSize;
  size_t capacity = kCapacity;
  if (Next(state) % 8 == 1) capacity = Next(state) % (kCapacity / 2);
  if (cut != 0 && cut != 2) pristine = false;
  if (capacity != kCapacity) pristine = false;

  FuzzResetModules();
  TestEngine().FastDecoding = true;
  DecodeRun fast =
      DecodeInto(method, stream.data(), stream.size(), DecodeOptions{csize, kUnknownSize, 0, -1, capacity}, g_fast.data());
  FuzzResetModules();
  TestEngine().FastDecoding = false;
  DecodeRun careful =
      DecodeInto(method, stream.data(), stream.size(), DecodeOptions{csize, kUnknownSize, 0, -1, capacity}, g_careful.data());
  TestEngine().FastDecoding = true;
  if (!FuzzSameRun(fast, g_fast.data(), careful, g_careful.data())) FuzzFail("fast and careful inflate disagree");
  if (pristine) {
    if (fast.result != 0) FuzzFail("a whole stream of the writer did not decode");
    if (fast.written != payload.size() ||
        (fast.written > 0 && std::memcmp(g_fast.data(), payload.data(), fast.written) != 0))
      FuzzFail("a whole stream of the writer decoded to other bytes");
  }
  return 0;
}
