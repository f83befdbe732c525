// diff_unshrink_fuzz.cc -- Unshrink's fast and careful loops (and partial
// clearings) over the same bytes: the same result, output, CRC and end state
// of the input streams and the decoder.
//
// Input: one control byte, then the compressed data.
//   bits 0-1: the compressed size: 0 the data's length, 1 that length + 5 (the
//             input runs out first), 2 half of it (the bit budget ends early),
//             3 unknown (nothing is decoded);
//   bit 2: little room for the output, so that a flush fails midway.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/unshrink.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr uint16_t kMethodShrunk = 1;
// Room for the 2 MiB outputs of the real streams among the seeds.
constexpr size_t kCapacity = 4u << 20;
constexpr size_t kSmallCapacity = 3000;  // a few 767-byte flushes, then a short write
std::vector<uint8_t> g_fast(kCapacity), g_careful(kCapacity);

struct EndState {
  DecodeRun run;
  FuzzStreamState streams;
  int16_t freeHead;
  uint16_t outCount;
};

EndState RunOnce(bool fast, const uint8_t* data, size_t size, uint64_t csize, size_t capacity,
                 uint8_t* out) {
  FuzzResetModules();
  TestEngine().FastDecoding = fast;
  EndState s{};
  s.run = DecodeInto(kMethodShrunk, data, size, DecodeOptions{csize, kUnknownSize, 0, -1, capacity}, out);
  s.streams = FuzzCaptureStreams();
  s.freeHead = TestEngine().UnshrinkFreeHead;
  s.outCount = TestEngine().UnshrinkOutCount;
  TestEngine().FastDecoding = true;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  data++;
  size--;
  uint64_t csize = size;
  switch (control & 3) {
    case 1: csize += 5; break;
    case 2: csize /= 2; break;
    case 3: csize = kUnknownSize; break;
    default: break;
  }
  const size_t capacity = (control & 4) ? kSmallCapacity : kCapacity;

  EndState fast = RunOnce(true, data, size, csize, capacity, g_fast.data());
  EndState careful = RunOnce(false, data, size, csize, capacity, g_careful.data());
  const int r = fast.run.result;
  if (r != 0 && r != 2 && r != 4 && r != 5 && r != 6) FuzzFail("result outside 0, 2, 4, 5, 6");
  if (!FuzzSameRun(fast.run, g_fast.data(), careful.run, g_careful.data()))
    FuzzFail("fast and careful loops disagree on the result or the output");
  if (!(fast.streams == careful.streams) || fast.freeHead != careful.freeHead ||
      fast.outCount != careful.outCount)
    FuzzFail("fast and careful loops leave the decoder in different states");
  return 0;
}
