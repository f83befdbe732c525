// diff_explode_fuzz.cc -- Explode's fast and careful loops over the same bytes:
// the same result, output, CRC and end state of the input streams.
//
// Input: one control byte, then the compressed data.
//   bit 0: 8K dictionary; bit 1: literal tree (the variant's entry flags);
//   bit 2: a compressed size above 200000 (wider distance table; the input
//          then runs out before the size bound is reached);
//   bit 3: bytes 1..3 give the uncompressed size (little-endian), else unknown;
//   bit 4: little room for the output, so that a flush fails midway.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

constexpr uint16_t kMethodImploded = 6;
constexpr size_t kCapacity = 1u << 20;
constexpr size_t kSmallCapacity = 40000;
constexpr uint32_t kLargeCompressed = 200001;
std::vector<uint8_t> g_fast(kCapacity), g_careful(kCapacity);

struct EndState {
  DecodeRun run;
  FuzzStreamState streams;
};

EndState RunOnce(bool fast, const uint8_t* data, size_t size, uint64_t csize, uint64_t usize,
                 uint16_t flags, size_t capacity, uint8_t* out) {
  FuzzResetModules();
  TestEngine().FastDecoding = fast;
  EndState s{};
  s.run = DecodeInto(kMethodImploded, data, size, DecodeOptions{csize, usize, flags, -1, capacity}, out);
  s.streams = FuzzCaptureStreams();
  TestEngine().FastDecoding = true;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  data++;
  size--;
  const uint16_t flags = static_cast<uint16_t>(((control & 1) ? 2 : 0) | ((control & 2) ? 4 : 0));
  uint64_t usize = kUnknownSize;
  if (control & 8) {
    if (size < 3) return 0;
    usize = data[0] | (data[1] << 8) | (data[2] << 16);
    data += 3;
    size -= 3;
  }
  uint64_t csize = size;
  if (control & 4) csize += kLargeCompressed;
  const size_t capacity = (control & 16) ? kSmallCapacity : kCapacity;

  EndState fast = RunOnce(true, data, size, csize, usize, flags, capacity, g_fast.data());
  EndState careful = RunOnce(false, data, size, csize, usize, flags, capacity, g_careful.data());
  if (fast.run.result < 0 || fast.run.result > 5 || fast.run.result == 1)
    FuzzFail("result outside 0, 2..5");
  if (!FuzzSameRun(fast.run, g_fast.data(), careful.run, g_careful.data()))
    FuzzFail("fast and careful loops disagree on the result or the output");
  if (!(fast.streams == careful.streams))
    FuzzFail("fast and careful loops leave the input streams in different states");
  return 0;
}
