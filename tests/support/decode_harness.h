// decode_harness.h -- runs one decoder over bytes in memory, as ExtractEntry
// would: the one way the tests and the fuzzers run a decoder alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/engine.h"

struct DecodeOutcome {
  int result = -1;               // the decoder's result
  std::vector<uint8_t> output;   // bytes written to the output file
  uint32_t crc = 0;              // final CRC-32 of what was written (complemented)
};

struct DecodeOptions {
  uint64_t compressedSize = 0xFFFFFFFF;    // default: the input's length
  uint64_t uncompressedSize = 0x7FFFFFFFFFFFFFFF;  // kUnknownSize
  uint16_t flags = 0;
  int16_t abortKey = -1;
  size_t outputCapacity = 64u << 20;       // more is a short write (error 101)
  // Called once the entry's streams are set, before the decoder runs: a
  // test's change to the fresh state (the window's old bytes, the abort flag).
  std::function<void()> prepare;
};

// The engine every test and fuzzer of this process runs decoders and
// entries with: its FastDecoding switch chooses the loops, and its fields
// show what a decoder left.
Engine& TestEngine();

// method: 0, 1, 6, 8 or 9. The input is what follows the local header.
DecodeOutcome DecodeBytes(uint16_t method, const std::vector<uint8_t>& input,
                          const DecodeOptions& options = {});

// The same run into out[0..options.outputCapacity), which the caller owns
// (the fuzzers keep theirs between inputs).
struct DecodeRun {
  int result = -1;
  size_t written = 0;
  uint32_t crc = 0;
};
DecodeRun DecodeInto(uint16_t method, const uint8_t* input, size_t size, const DecodeOptions& options,
                     uint8_t* out);

// CRC-32 of a byte string, computed independently of the engine.
uint32_t ReferenceCrc32(const std::vector<uint8_t>& data);

// Inputs for round trips: word-salad text (matches of many lengths) and
// uniform noise (almost none), the same bytes for the same seed.
std::vector<uint8_t> PseudoText(size_t size, unsigned seed);
std::vector<uint8_t> RandomBytes(size_t size, unsigned seed);
