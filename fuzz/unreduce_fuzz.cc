// unreduce_fuzz.cc -- Unreduce over arbitrary bytes, against a second decoder
// written here bit by bit from the format's description.
//
// Input: byte 0 picks the factor (1 + byte % 4, methods 2 to 5), bytes 1..3
// the declared size (little-endian, 20 bits), the rest is the compressed
// data, as long as the entry's range. Both decoders must agree on the result
// (0 or 4: data that need bits past their range are bad data) and, when it
// is 0, on every byte.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kCapacity = 1u << 20;  // every declared size fits: no write errors
std::vector<uint8_t> g_out(kCapacity);

// Bits lowest first; a read past the data's end marks the input as run out.
struct ReferenceBits {
  const uint8_t* data;
  size_t size;
  size_t bit = 0;
  bool ranOut = false;
  uint32_t Get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++, bit++) {
      if (bit / 8 >= size) {
        ranOut = true;
        return 0;
      }
      v |= static_cast<uint32_t>((data[bit / 8] >> (bit % 8)) & 1) << i;
    }
    return v;
  }
};

// The reference: kExtractOk with `out`, or kExtractBadData (also for data
// that run out before the declared size).
int ReferenceUnreduce(const uint8_t* data, size_t size, int factor, uint32_t declared, std::vector<uint8_t>& out) {
  out.clear();
  if (declared == 0) return kExtractOk;
  ReferenceBits in{data, size};
  std::vector<uint8_t> sets[256];
  for (int j = 255; j >= 0; j--) {
    const uint32_t n = in.Get(6);
    if (in.ranOut) return kExtractBadData;
    if (n > 32) return kExtractBadData;
    for (uint32_t i = 0; i < n; i++) sets[j].push_back(static_cast<uint8_t>(in.Get(8)));
    if (in.ranOut) return kExtractBadData;
  }
  int last = 0;
  auto next = [&](int& c) -> int {
    const std::vector<uint8_t>& s = sets[last];
    if (s.empty() || in.Get(1) == 1) {
      c = static_cast<int>(in.Get(8));
    } else {
      int width = 1;
      while ((1u << width) < s.size()) width++;
      const uint32_t i = in.Get(width);
      if (in.ranOut) return kExtractBadData;
      if (i >= s.size()) return kExtractBadData;
      c = s[i];
    }
    if (in.ranOut) return kExtractBadData;
    last = c;
    return kExtractOk;
  };
  const uint32_t mask = 0xFFu >> factor;
  int state = 0, c = 0;
  uint32_t v = 0, length = 0;
  while (out.size() < declared) {
    if (const int r = next(c); r != kExtractOk) return r;
    switch (state) {
      case 0:
        if (c == 144) state = 1;
        else out.push_back(static_cast<uint8_t>(c));
        break;
      case 1:
        if (c == 0) {
          out.push_back(144);
          state = 0;
        } else {
          v = static_cast<uint32_t>(c);
          length = v & mask;
          state = length == mask ? 2 : 3;
        }
        break;
      case 2:
        length += static_cast<uint32_t>(c);
        state = 3;
        break;
      default: {
        const uint32_t distance = ((v >> (8 - factor)) << 8) + static_cast<uint32_t>(c) + 1;
        for (uint32_t k = 0; k < length + 3 && out.size() < declared; k++)
          out.push_back(out.size() >= distance ? out[out.size() - distance] : 0);
        state = 0;
      }
    }
  }
  return kExtractOk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int factor = 1 + data[0] % 4;
  const uint32_t declared = (data[1] | (data[2] << 8) | (data[3] << 16)) & 0xFFFFF;
  const uint8_t* body = data + 4;
  const size_t bodySize = size - 4;
  FuzzResetModules();
  const DecodeRun run = DecodeInto(static_cast<uint16_t>(factor + 1), body, bodySize,
                                   DecodeOptions{bodySize, declared, 0, -1, kCapacity}, g_out.data());
  std::vector<uint8_t> expected;
  const int want = ReferenceUnreduce(body, bodySize, factor, declared, expected);
  if (run.result != want) FuzzFail("the decoders end differently");
  if (want == kExtractOk) {
    if (run.written != expected.size()) FuzzFail("the decoders write different lengths");
    for (size_t i = 0; i < expected.size(); i++)
      if (g_out[i] != expected[i]) FuzzFail("the decoders write different bytes");
  }
  return 0;
}
