// explode.h -- decoder for method 6 (implode), all four variants: the careful
// loop (explode.cc) and the fast loop (explode_fast.cc).
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/engine.h"
#include "engine/huffman.h"
#include "engine/results.h"
#include "engine/streams.h"



// kExtractOk, kExtractWriteError (a flush failed), kExtractReadError (the
// input ran out), kExtractBadData (a tree description that is wrong or
// gives no complete code), kExtractAborted.
int Explode(Engine& e);
// Reads one tree description; kExtractOk when exactly `expected` lengths
// came, else kExtractBadData.
int ReadExplodeLengths(Engine& e, uint16_t* lengths, int expected);
// The careful loop of each variant: kExtractOk, kExtractWriteError,
// kExtractReadError, kExtractAborted.
int ExplodeLit8(Engine& e, HuffmanTable literalTable, HuffmanTable lengthTable, HuffmanTable distanceTable,
                int literalWidth, int lengthWidth, int distanceWidth);
int ExplodeLit4(Engine& e, HuffmanTable literalTable, HuffmanTable lengthTable, HuffmanTable distanceTable,
                int literalWidth, int lengthWidth, int distanceWidth);
int ExplodeNoLit8(Engine& e, HuffmanTable lengthTable, HuffmanTable distanceTable, int lengthWidth,
                  int distanceWidth);
int ExplodeNoLit4(Engine& e, HuffmanTable lengthTable, HuffmanTable distanceTable, int lengthWidth,
                  int distanceWidth);
// Explode leaves the distance width it chose (7, or 8 above 200000
// compressed bytes) in Engine::ExplodeDistanceWidth, for tests to see.
// Clears the engine's state of this decoder, the fast loop's too (EngineReset calls it).
void ExplodeReset(Engine& e);

// Format constants both loops read.
constexpr int kExplodeLengthSymbols = 64;
constexpr int kExplodeDistanceSymbols = 64;
// Raw low distance bits sent before the distance code: 4096 = 64 codes * 2^6,
// 8192 = 64 codes * 2^7.
constexpr int kExplodeLowBits4K = 6;
constexpr int kExplodeLowBits8K = 7;
// Length symbol 63 is followed by one raw byte added to its base.
constexpr int kExplodeLengthExtraBits = 8;
// The base of length symbol 63, the only one with that extra byte: symbol i
// stands for 3 + i with a literal tree, 2 + i without.
constexpr uint32_t ExplodeLongLengthBase(bool literalTree) {
  return (literalTree ? 3 : 2) + kExplodeLengthSymbols - 1;
}

// Writes the full window out and starts it again at 0; false when the write failed.
inline bool ExplodeWindowFull(Engine& e, uint32_t& position, bool& freshWindow) {
  if (!FlushWindow(e, kWindowSize)) return false;
  position = 0;
  freshWindow = false;
  return true;
}

// Copies `length` bytes from `source` (a 16-bit position) to `position` in
// `window`, in chunks that stop at either's end, until the copy is done or
// the output reaches the window's end; a source before the entry's first
// output byte (freshWindow) reads as zeros. Moves position, source and
// length on. The fast loop takes it across the window's start, where it
// cannot reach the end.
inline void ExplodeCopyWithin(uint8_t* window, uint32_t& position, uint32_t& source, uint32_t& length,
                              bool freshWindow) {
  constexpr uint32_t kWindowMask = kWindowSize - 1;
  while (length > 0) {
    source &= kWindowMask;
    uint32_t chunk = kWindowSize - (source > position ? source : position);
    if (chunk > length) chunk = length;
    if (freshWindow && position <= source) {
      // The source lies before the first output byte: it reads as zeros.
      std::memset(window + position, 0, chunk);
    } else if (((position - source) & 0xFFFF) >= chunk) {
      std::memmove(window + position, window + source, chunk);
    } else {
      // Overlapping: byte by byte, so the copy repeats what it just wrote.
      for (uint32_t k = 0; k < chunk; k++) window[position + k] = window[source + k];
    }
    position += chunk;
    source += chunk;
    length -= chunk;
    if (position == kWindowSize) return;
  }
}

// The careful loop's match copy: ExplodeCopyWithin, flushing the window
// each time the output reaches its end. False when a flush failed.
inline bool ExplodeCopyMatch(Engine& e, uint32_t& position, uint32_t source, uint32_t length, bool& freshWindow) {
  for (;;) {
    ExplodeCopyWithin(e.Window, position, source, length, freshWindow);
    if (position < kWindowSize) return true;  // and the copy is done
    if (!ExplodeWindowFull(e, position, freshWindow)) return false;
    if (length == 0) return true;
  }
}

// The fast loop (explode_fast.cc), while FastDecoding is on. Makes its
// packed tables from the entry's accepted sets (literalTable nullptr: no
// literal tree); they stay until the next entry's.
void ExplodePackTables(Engine& e, HuffmanTable literalTable, int literalWidth, HuffmanTable lengthTable,
                       int lengthWidth, HuffmanTable distanceTable, int distanceWidth);
// Clears the packed tables.
void ExplodeFastReset(Engine& e);
// Runs items while no refill and no flush can happen, moving position and
// remaining (bytes still wanted) on as the careful loop would. kLowBits:
// kExplodeLowBits4K or 8K.
template <bool kLiteralTree, int kLowBits>
void ExplodeFast(Engine& e, uint32_t& position, int64_t& remaining, bool& freshWindow);

