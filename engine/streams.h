// streams.h -- what every decoder shares: the input buffer held to the
// entry's range, the bit buffer, the output window and its flush, the
// running CRC-32 and the abort-key poll.
//
// The fields are the Engine record's (engine.h). ExtractEntry sets the
// per-entry ones; each decoder sets the input and bit state it uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/engine.h"
#include "platform/platform.h"

// MaskBits[n] = 2^n - 1.
extern const uint16_t MaskBits[17];

// Folds `count` bytes into RunningCrc (standard reflected CRC-32 table),
// with Crc32Fast while FastDecoding is on, else with Crc32Careful.
void Crc32Update(Engine& e, const uint8_t* data, uint32_t count);
// The CRC-32 register `crc` with `count` bytes folded in: one table look-up
// per byte, and the same values eight bytes a step (or by carry-less
// multiply where the processor has it).
uint32_t Crc32Careful(uint32_t crc, const uint8_t* data, size_t count);
uint32_t Crc32Fast(uint32_t crc, const uint8_t* data, size_t count);
// Takes at most one waiting key; sets AbortRequested if it is AbortKey.
void PollAbortKey(Engine& e);
// Refills InputBuffer with the next bytes up to the next multiple of 2048
// from the data start: the archive's up to InputBound, zeros after it; a
// refill that would start more than kLookAheadBytes past InputBound is
// refused (InputExhausted, InputRefused).
void FillInput(Engine& e);
// The bytes of the entry's data the decoder took: those the refills gave,
// less what waits in InputBuffer and the whole bytes still in BitBuffer.
uint64_t InputConsumed(Engine& e);
// True when the decoder took bits past InputBound: it used a zero given in
// place of the archive's bytes, or asked for more after them.
bool InputOverran(Engine& e);
// Input from `consumed` bytes after the data start on, with no bound, for
// what follows an entry's data (a data descriptor); ArchiveFile must stand
// there. The keyboard is polled as if the bytes had come on from where the
// refills stood.
void RestartInputAt(Engine& e, uint64_t consumed);
// Writes data[0..n) to the output (OutputFile, or LinkText for a link
// entry, which holds at most kLinkRoom bytes) and folds it into RunningCrc,
// also when the write failed. False when the write was short or failed, or
// when it would pass OutputLimit (nothing is written then).
bool WriteOutput(Engine& e, const uint8_t* data, uint32_t n);
// WriteOutput of Window[0..n).
bool FlushWindow(Engine& e, uint32_t n);

// Sets the stream state of one entry as ExtractEntry does right before it
// runs a decoder (Window must exist); InputBound becomes compressedSize and
// OutputLimit none, which ExtractEntry then narrows. The Window is not
// cleared: it holds whatever was there, and each decoder gives zeros for the
// bytes before the entry's first one itself. Tests and fuzzers use it to run
// a decoder alone.
void BeginEntryStreams(Engine& e, FileHandle archive, FileHandle output, uint64_t compressedSize,
                       uint64_t uncompressedSize, uint16_t flags, int16_t abortKey);
// Takes the Window (its bytes are not cleared) / releases it.
void AllocWindow(Engine& e);
void FreeWindow(Engine& e);
// Clears all stream state (EngineReset).
void StreamsReset(Engine& e);

inline void ReadInputByte(Engine& e, uint8_t& b) {
  if (e.InputPos > e.InputLast) FillInput(e);
  b = e.InputBuffer[e.InputPos];
  e.InputPos = static_cast<int16_t>(e.InputPos + 1);
}

// Makes BitBuffer hold at least n (0..16) bits; BitCount ends at most n + 7.
inline void NeedBits(Engine& e, int n) {
  while (e.BitCount < n) {
    if (e.InputPos > e.InputLast) FillInput(e);
    e.BitBuffer |= static_cast<uint32_t>(e.InputBuffer[e.InputPos]) << e.BitCount;
    e.InputPos = static_cast<int16_t>(e.InputPos + 1);
    e.BitCount = static_cast<uint8_t>(e.BitCount + 8);
  }
}

inline void DumpBits(Engine& e, int n) {
  e.BitBuffer >>= n;
  e.BitCount = static_cast<uint8_t>(e.BitCount - n);
}
