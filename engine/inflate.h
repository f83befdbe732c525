// inflate.h -- decoder for method 8 (deflate): the careful loop (inflate.cc)
// and the fast loop (inflate_fast.cc).
#pragma once

#include "engine/huffman.h"
#include "engine/results.h"

// kExtractOk, kExtractWriteError (a flush failed), kExtractReadError (the
// input ran out), kExtractBadData, kExtractAborted.
int Inflate();
// Releases the kept fixed-code tables and clears the fast loop's (EngineReset
// calls it).
void InflateReset();
int InflateBlock(int* lastBlock);
int InflateStored();
int InflateFixed();
int InflateDynamic();
int InflateCodes(HuffmanTable literalTable, HuffmanTable distanceTable, int literalWidth,
                 int distanceWidth);

// A whole window was written in this entry, so every Window byte holds
// output; until then the bytes from WindowPos on hold none (the window is
// not cleared between entries).
extern bool InflateWindowFull;
// Flushes the full window and starts it again at 0; false when the flush failed.
bool InflateFlushFullWindow();
// The careful loop's copy of `length` bytes from `distance` bytes back at
// WindowPos, in chunks that end where the source or the destination reaches
// the window's end, flushing a full window. Source bytes before the entry's
// first byte read as zeros. False when a flush failed. The fast loop takes
// it for the sources it does not copy itself.
bool InflateCopyMatch(uint16_t length, uint16_t distance);

// Fast loops (inflate_fast.cc), taken while FastDecoding is on: they decode
// for as long as no refill and no flush can happen and then give
// kInflateFastStopped for the careful loop to go on, or end the block with
// the careful loop's result (kExtractOk, kExtractWriteError, kExtractBadData).
constexpr int kInflateFastStopped = -1;
int InflateCodesFast(HuffmanTable literalTable, HuffmanTable distanceTable);
// A code as BuildHuffmanTable was given it.
struct InflateCodeLengths {
  const uint16_t* lengths;
  int count;
  int simpleCount;
  const uint16_t* bases;
  const uint16_t* extraBits;
};
// Makes the fast loop's packed tables from the block's two codes, right after
// BuildHuffmanTable accepted them as literalTable and distanceTable; the
// fast loop decodes only with the tables of the block it was packed for.
// The fixed codes are packed once and kept.
void InflatePackBlock(const InflateCodeLengths& literalCode, const InflateCodeLengths& distanceCode,
                      bool fixedCodes, HuffmanTable literalTable, HuffmanTable distanceTable);
// The block has ended: no packed tables stand for a block.
void InflateUnpackBlock();
// Clears the packed tables, the kept fixed ones too (EngineReset calls it).
void InflateFastReset();
// Copies stored bytes while the bit buffer is empty; *length counts down.
int InflateStoredFast(uint16_t* length);
