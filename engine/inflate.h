// inflate.h -- decoders for methods 8 (deflate) and 9 (Deflate64): the
// careful loop (inflate.cc) and the fast loop (inflate_fast.cc), one pair for
// both formats.
#pragma once

#include "engine/huffman.h"
#include "engine/engine.h"
#include "engine/results.h"

// kExtractOk, kExtractWriteError (a flush failed), kExtractReadError (the
// input ran out), kExtractBadData, kExtractAborted.
int Inflate(Engine& e);
// The same for Deflate64: a 65536-byte window, length symbol 285 as base 3
// with 16 extra bits (lengths up to 65538), distance symbols 30 and 31.
int Inflate64(Engine& e);
// Releases the kept tables and history (EngineReset calls it).
void InflateReset(Engine& e);

// ---- The decoding tables, one per code, read by both loops ----
//
// Packed 32-bit entries that hold a symbol's whole meaning, a first level of
// a fixed number of index bits (constant masks) and sub-tables for longer
// codes:
// bits 0..7   bits to drop: the code's bits at this level plus its extra
//             bits; in a link, the first level's index bits
// bits 8..11  the code's bits at this level (the extra bits follow them);
//             in a link, the sub-table's index bits
// bits 12..15 kind
// bits 16..31 literal byte, base value, or a link's sub-table offset; in the
//             literal/length table bit 31 instead marks a length whose
//             matches may be longer than the fast loop's bound
//             (kPackLong, Deflate64's symbol 285), the base in bits 16..30
// Every pattern that decodes to no symbol (a free pattern of an incomplete
// code, a symbol marked invalid, any pattern of the empty set) is invalid.
constexpr uint32_t kPackLiteral = 1u << 12;
constexpr uint32_t kPackEnd = 1u << 13;
constexpr uint32_t kPackLink = 1u << 14;
constexpr uint32_t kPackInvalid = 1u << 15;
constexpr uint32_t kPackLong = 1u << 31;
// The longest match the fast loop copies itself (deflate's longest).
constexpr uint32_t kFastMatchMax = 258;
constexpr int kLiteralRootBits = 11;
constexpr int kDistanceRootBits = 8;
constexpr uint32_t PackField(uint32_t entry, int shift, uint32_t mask) { return (entry >> shift) & mask; }

// The careful loop asks for input bits as a decoder of multi-level tables of
// firstBits index bits (BuildHuffmanTable's shape for the same lengths and
// width) does, so that it refills at the same codes: firstBits for every
// code, then for a longer code the reach of each deeper table on its path.
// A level is one such table: the code bits before it (depth) and their
// value (prefix, first bit in bit 0), and depth + its index bits (reach);
// levels come in the order the tables were opened, each followed by the
// tables below it, up to `end`.
struct InflateLevel {
  uint16_t prefix;
  uint8_t depth;
  uint8_t reach;
  uint32_t end;
};

struct InflateTable {
  const uint32_t* entries;     // first level of kLiteralRootBits or kDistanceRootBits
  int rootBits;
  int firstBits;               // 0: the empty set, which the careful loop decodes without a bit
  const InflateLevel* levels;  // levelCount of them
  uint32_t levelCount;
  const uint16_t* firstLevels; // by the first firstBits bits: 1 + the level there, or 0
};


// The code-length code's table: packed entries of every code-length code,
// whose lengths are at most 7, in a first level of 7 bits.
constexpr int kCodeLengthWidth = 7;
constexpr int kCodeLengthEntries = 1 << kCodeLengthWidth;
// Code-length symbols: 0..15 are lengths, then three repeats.
constexpr uint16_t kRepeatPrevious = 16;  // 3..6 copies of the previous length, 2 extra bits
constexpr uint16_t kRepeatZeroShort = 17; // 3..10 zeros, 3 extra bits
constexpr uint16_t kRepeatZeroLong = 18;  // 11..138 zeros, 7 extra bits

// The history: while an entry is inflated, Window points into a block of
// 2 x window bytes (and a tail for the fast loop's slop) that the engine keeps
// in its inflate tables, used as a ring of two halves. Window is the half
// being written, WindowPos the next index into it (0..window); a full half is
// flushed and writing goes on in the other, so the window bytes behind
// every position are the history a distance reaches (the half before wraps
// to the block's upper half). Engine::InflateWindowFull: a whole window was
// written in this entry, so every distance finds output; until then the
// bytes before the entry's first one (the block's first) hold none, and
// read as zeros.
struct InflateHistory {
  uint8_t* base = nullptr;   // the block: halves [0, window) and [window, 2 window), then the tail
  uint32_t window = 0;       // the format's window
  uint32_t room = 0;         // the block's bytes
};
// Bytes past the ring the fast loop may write or read: its longest match
// and the slop of its copies.
constexpr uint32_t kHistoryTail = 512;
// Flushes the half in hand (window bytes) and goes on in the other half with
// the WindowPos - window bytes already written past it (the fast loop's);
// false when the flush failed.
bool InflateFlushFullWindow(Engine& e);
// The careful loop's copy of `length` bytes from `distance` bytes back at
// WindowPos, in chunks that end where the source reaches the ring's end or
// the destination the half's end, flushing a full half. Source bytes before
// the entry's first byte read as zeros. False when a flush failed. The fast
// loop takes it for the sources it does not copy itself.
bool InflateCopyMatch(Engine& e, uint32_t length, uint32_t distance);
// The history of the entry in hand (Inflate sets it up).
InflateHistory& InflateHistoryOf(Engine& e);

// Fast loops (inflate_fast.cc), taken while FastDecoding is on: they decode
// for as long as no refill can happen (flushing full halves at the bytes the
// careful loop flushes) and then give kInflateFastStopped for the careful
// loop to go on, or end the block with the careful loop's result (kExtractOk,
// kExtractWriteError, kExtractBadData).
constexpr int kInflateFastStopped = -1;
int InflateCodesFast(Engine& e, const InflateTable& literals, const InflateTable& distances);
// Reads code lengths into lengths[*filled..total) with the code-length
// code's table; *filled and *previous (the last length read) go on as in the
// careful loop. kExtractBadData where the careful loop refuses. A repeat of 3
// to 10 is stored whole (10 values), so lengths has kCodeLengthsSlop values
// of room past `total`.
constexpr int kCodeLengthsSlop = 8;
int InflateCodeLengthsFast(Engine& e, const uint32_t* table, uint16_t* lengths, int total, int* filled,
                           uint16_t* previous);
// Copies stored bytes while the bit buffer is empty; *length counts down.
int InflateStoredFast(Engine& e, uint16_t* length);
// True when InflateCodesFast would take a step here (InputPos far enough
// from InputLast): the careful loop asks before it calls.
bool InflateFastMayRun(const Engine& e);

