// library_fuzz.h -- what the library methods' fuzz targets share: one
// damaged stream through the engine's decoder, and the library's own
// one-shot decoder as the second opinion.
//
// The seeds are whole streams; the fuzzer's changes damage them. The
// engine's result must be one a damaged entry can have (0, 3 or 4; 2 when
// the output passes the capacity), and an Ok must be the library's own
// reading of the same bytes: where that one decodes the stream within the
// capacity the engine gives exactly its bytes, and where it refuses, the
// engine does not say Ok. So a library's error ends in "Error in Zip file
// structure!", "Read error!" or a CRC error, never in an Ok or a crash; the
// caps on memory are libFuzzer's own (-rss_limit_mb).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/library_streams.h"

constexpr size_t kLibraryFuzzCapacity = 1u << 20;

inline void FuzzLibraryMethod(uint16_t method, const uint8_t* data, size_t size, uint64_t declared, uint16_t flags,
                              const ReferenceDecode& reference) {
  static std::vector<uint8_t> out(kLibraryFuzzCapacity);
  FuzzResetModules();
  const DecodeRun run =
      DecodeInto(method, data, size, DecodeOptions{size, declared, flags, -1, kLibraryFuzzCapacity}, out.data());
  if (run.result != 0 && run.result != 2 && run.result != 3 && run.result != 4)
    FuzzFail("result outside 0, 2, 3, 4");
  if (run.result == 0 && !reference.ok) FuzzFail("Ok where the library's own decoder refuses");
  if (reference.ok) {
    if (run.result != 0) FuzzFail("refused where the library's own decoder reads the stream");
    if (run.written != reference.output.size()) FuzzFail("another length than the library's own decoder");
    for (size_t i = 0; i < run.written; i++)
      if (out[i] != reference.output[i]) FuzzFail("other bytes than the library's own decoder");
  }
}
