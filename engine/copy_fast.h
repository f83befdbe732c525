// copy_fast.h -- the match copies of the decoders' fast loops.
//
// Each copies `length` bytes to `out` in whole words and so may store bytes
// past out + length (its slop, given below). The words are loaded before
// they are stored, so a copy is right wherever each of the first `length`
// source bytes is already final when its word is loaded, as the condition
// of each copy says. The slop is the caller's to make safe:
// - inflate writes into a history ring of twice its window with a tail past
//   it, so its slop lands on history more than a window back or in the tail;
// - explode keeps its window position low enough that the slop lies in the
//   window and more than every distance behind the next output;
// - unshrink writes into its own history buffer, whose bytes past the end
//   are overwritten before anything reads them.
#pragma once

#include <cstdint>
#include <cstring>

// All 8 (16) bytes are loaded before any is stored.
inline void CopyBytes8(uint8_t* to, const uint8_t* from) {
  uint64_t word;
  std::memcpy(&word, from, 8);
  std::memcpy(to, &word, 8);
}
inline void CopyBytes16(uint8_t* to, const uint8_t* from) {
  uint8_t chunk[16];
  std::memcpy(chunk, from, 16);
  std::memcpy(to, chunk, 16);
}

// Slop of CopyChunks16, and how far past from + length it reads.
constexpr uint32_t kCopyChunks16Slop = 15;
// 16 bytes a step, at least one step. Right when `from` lies at least 16
// bytes behind `out`, or wholly before it (from + length <= out), or
// anywhere ahead of it (a forward move).
inline void CopyChunks16(uint8_t* out, const uint8_t* from, uint32_t length) {
  CopyBytes16(out, from);
  for (uint32_t n = 16; n < length; n += 16) CopyBytes16(out + n, from + n);
}

// Slop of CopyRepeat.
constexpr uint32_t kCopyRepeatSlop = 7;
// A source 1 to 15 bytes behind: the bytes it copies repeat with that period.
inline void CopyRepeat(uint8_t* out, uint32_t distance, uint32_t length) {
  const uint8_t* from = out - distance;
  if (distance == 1) {
    std::memset(out, from[0], length);
    return;
  }
  if (distance >= 8) {
    CopyBytes8(out, from);
    for (uint32_t n = 8; n < length; n += 8) CopyBytes8(out + n, from + n);
  } else {
    // A period of 2..7 bytes: its first 8 bytes one at a time, then 8 at a
    // time from a whole number of periods back (at least 8, so every load
    // reads bytes already written).
    for (uint32_t n = 0; n < 8; n++) out[n] = from[n];
    const uint32_t back = distance * ((8 + distance - 1) / distance);
    for (uint32_t n = 8; n < length; n += 8) CopyBytes8(out + n, out + n - back);
  }
}

// Slop of CopyShortFirst.
constexpr uint32_t kCopyShortFirstSlop = 31;
// For matches that are mostly short: with a source at least 8 bytes behind,
// 32 bytes in 8-byte words first, then 8 at a time; a source 1 byte behind
// repeats it; 2 to 7 bytes behind, byte by byte (no slop).
inline void CopyShortFirst(uint8_t* out, uint32_t distance, uint32_t length) {
  const uint8_t* from = out - distance;
  if (distance >= 8) {
    CopyBytes8(out, from);
    CopyBytes8(out + 8, from + 8);
    CopyBytes8(out + 16, from + 16);
    CopyBytes8(out + 24, from + 24);
    if (length > 32) {
      uint8_t* const end = out + length;
      out += 32;
      from += 32;
      do {
        CopyBytes8(out, from);
        out += 8;
        from += 8;
      } while (out < end);
    }
  } else if (distance == 1) {
    std::memset(out, out[-1], length);
  } else {
    for (uint32_t k = 0; k < length; k++) out[k] = from[k];
  }
}

// Slop of CopyMatchWords, and how far past from + length it reads.
constexpr uint32_t kCopyMatchWordsSlop = 39;
// 8-byte words: with a source at least 8 bytes behind `out` (or wholly apart
// from it), 40 bytes and then 40 at a time; a source 1 byte behind repeats
// it; 2 to 7 bytes behind, a word at every step of the distance, each word
// making `distance` more bytes final (the loads read the bytes the words
// before stored). `from` is out - distance, or for a source apart from the
// destination any copy of those bytes.
inline void CopyMatchWords(uint8_t* out, const uint8_t* from, uint32_t distance, uint32_t length) {
  uint8_t* const end = out + length;
  if (distance >= 8) {
    do {
      CopyBytes8(out, from);
      CopyBytes8(out + 8, from + 8);
      CopyBytes8(out + 16, from + 16);
      CopyBytes8(out + 24, from + 24);
      CopyBytes8(out + 32, from + 32);
      out += 40;
      from += 40;
    } while (out < end);
  } else if (distance == 1) {
    const uint64_t run = 0x0101010101010101ull * from[0];
    do {
      std::memcpy(out, &run, 8);
      std::memcpy(out + 8, &run, 8);
      std::memcpy(out + 16, &run, 8);
      std::memcpy(out + 24, &run, 8);
      out += 32;
    } while (out < end);
  } else {
    do {
      CopyBytes8(out, from);
      out += distance;
      from += distance;
      CopyBytes8(out, from);
      out += distance;
      from += distance;
    } while (out < end);
  }
}
