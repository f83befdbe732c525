// shrink_encoder.h -- a small shrink (ZIP method 1) encoder for the tests and
// the benchmark; not part of dezip.
//
// Dynamic LZW with codes of 9 to 13 bits written lowest bit first. Code 256
// announces a control code: 256,1 when the next code to be given out needs
// one more bit, 256,2 (partial clearing) on demand. The encoder keeps its own
// model of the decoder's dictionary and free list, so that it knows which
// code every new string gets, also after partial clearings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ShrinkOptions {
  // Issue 256,2 whenever the table is full and an entry is due. Full means
  // that the free head reached 8192: code 8191 is the highest that 13 bits
  // can send, and Info-ZIP keeps no entry 8192 (it rejects a stream whose
  // decoder would give 8192 out), so with this option 8192 is never used and
  // every peer decodes the stream alike. Without it, once 8192 is given out
  // the head is 8193 and nothing more is added.
  bool clearWhenFull = false;
  // Input offsets, ascending: a 256,2 goes out at the first code boundary at
  // or after each offset (never before the first code, which the decoder
  // takes as a plain byte). Peers may treat such clearings differently from
  // dezip; they are for round trips through dezip's own decoder.
  std::vector<size_t> clearAt;
};

// What the encoder did, as its model of the decoder saw it.
struct ShrinkStats {
  uint64_t codes = 0;         // data codes written
  uint64_t clears = 0;        // 256,2 sequences written
  uint64_t sizeSteps = 0;     // 256,1 sequences written
  uint64_t undefinedSent = 0; // codes sent one step before the decoder defines them
  int finalCodeSize = 9;
  int finalFreeHead = 257;    // the decoder's free head once it has read every code
  bool tableFilled = false;   // the free head reached 8192 (code 8191 taken) at some point
};

std::vector<uint8_t> ShrinkBytes(const uint8_t* data, size_t size, const ShrinkOptions& options = {},
                                 ShrinkStats* stats = nullptr);
inline std::vector<uint8_t> ShrinkBytes(const std::vector<uint8_t>& data,
                                        const ShrinkOptions& options = {},
                                        ShrinkStats* stats = nullptr) {
  return ShrinkBytes(data.data(), data.size(), options, stats);
}

// Codes written lowest bit first, for hand-built streams in the tests.
struct ShrinkBitWriter {
  std::vector<uint8_t> bytes;
  uint64_t pending = 0;  // bits not yet in `bytes`, next bit in bit 0
  int pendingCount = 0;
};
void ShrinkPutCode(ShrinkBitWriter& w, uint32_t code, int size);  // size 1..16
void ShrinkFinishBits(ShrinkBitWriter& w);                        // pads the last byte with zeros
// The bytes of a stream of (code, size) pairs.
struct ShrinkCode {
  uint32_t code;
  int size;
};
std::vector<uint8_t> ShrinkCodesToBytes(const std::vector<ShrinkCode>& codes);
