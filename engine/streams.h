// streams.h -- what every decoder shares: the input buffer held to the
// entry's range, the bit buffer, the output window and its flush, the
// running CRC-32 and the abort-key poll.
//
// Module-level state, one extraction at a time: the main thread's in its
// build of the engine, each worker's its own in theirs (instance.h).
// ExtractEntry sets the per-entry fields; each decoder sets the input and
// bit state it uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "engine/instance.h"

// Decoders may take their fast inner loops (same results, same bytes); off runs
// only the careful loops, the reference the fast ones are checked against.
// One switch for both builds.
extern bool FastDecoding;

ENGINE_BEGIN

// Stands in both sizes of an entry whose local header has flag bit 3: larger
// than any archive, so that as an input bound it never stops an entry, and
// small enough that the bound + 2 cannot wrap.
constexpr uint64_t kUnknownSize = 0x7FFFFFFFFFFFFFFF;
// Look-ahead room past the input bound: NeedBits(16) with one bit of the
// last byte still unused asks for two bytes more. A refill that starts more
// than this past the bound is refused.
constexpr uint64_t kLookAheadBytes = 2;
constexpr uint32_t kWindowSize = 32768;
constexpr int kInputSize = 2048;

extern ENGINE_THREAD constinit uint8_t* Window;            // kWindowSize bytes while an entry is extracted, else null
extern ENGINE_THREAD constinit uint16_t WindowPos;         // next write index into Window (inflate)
extern ENGINE_THREAD constinit uint8_t InputBuffer[kInputSize];  // compressed bytes as read
extern ENGINE_THREAD constinit int16_t InputPos;           // next unread byte of InputBuffer
extern ENGINE_THREAD constinit int16_t InputLast;          // last valid byte of InputBuffer; -1 = empty
// Last byte of InputBuffer that is the archive's: after it, up to InputLast,
// stand the zeros given in place of bytes past InputBound (or stale bytes
// after a refusal). The fast loops read no further.
extern ENGINE_THREAD constinit int16_t InputDataLast;
extern ENGINE_THREAD constinit uint32_t BitBuffer;         // unconsumed bits, next bit in bit 0
extern ENGINE_THREAD constinit uint8_t BitCount;           // valid bits in BitBuffer, at most 23
// Sizes and counts are 64-bit: ZIP64 entries exceed 4 GiB.
extern ENGINE_THREAD constinit uint64_t CompressedSize;    // entry's compressed size, or kUnknownSize
// Where InputBuffer's end stands, in bytes from the entry's data start
// (zeros given past InputBound included); CopyStored: the bytes copied.
extern ENGINE_THREAD constinit uint64_t CompressedRead;
// The entry's range in bytes from its data start: no byte at or past it is
// read from the archive as the entry's data. kUnknownSize: the archive's end.
extern ENGINE_THREAD constinit uint64_t InputBound;
// How far the refills went in 2048-byte blocks from the data start; a
// refill polls the keyboard only when it starts there, on ground no earlier
// refill covered.
extern ENGINE_THREAD constinit uint64_t InputReached;
extern ENGINE_THREAD constinit uint64_t UncompressedSize;  // entry's uncompressed size, or kUnknownSize
extern ENGINE_THREAD constinit uint32_t RunningCrc;        // CRC-32 register over every byte written
extern ENGINE_THREAD constinit int16_t AbortKey;           // key that aborts; negative = none does
extern ENGINE_THREAD constinit bool AbortRequested;        // AbortKey was taken from the keyboard
extern ENGINE_THREAD constinit bool InputExhausted;        // a refill was refused at the bound or a read failed
extern ENGINE_THREAD constinit bool InputPadded;           // zeros were given for bytes past InputBound
extern ENGINE_THREAD constinit bool InputRefused;          // a refill was refused past InputBound + kLookAheadBytes
extern ENGINE_THREAD constinit bool InputFileEnded;        // a read gave nothing: the archive ended (or failed)
// Bytes written to the output so far; a write that would take it past
// OutputLimit is not made and sets OutputLimitPassed.
extern ENGINE_THREAD constinit uint64_t OutputCount;
extern ENGINE_THREAD constinit uint64_t OutputLimit;
extern ENGINE_THREAD constinit bool OutputLimitPassed;
extern ENGINE_THREAD constinit FileHandle ArchiveFile;     // the engine's own handle on the archive
extern ENGINE_THREAD constinit FileHandle OutputFile;      // the file being written
extern ENGINE_THREAD constinit uint16_t EntryFlags;        // general-purpose flags of the current entry
extern ENGINE_THREAD constinit uint32_t PollsMade;         // PollAbortKey calls so far, every entry's

// MaskBits[n] = 2^n - 1.
extern const uint16_t MaskBits[17];

// Folds `count` bytes into RunningCrc (standard reflected CRC-32 table),
// with Crc32Fast while FastDecoding is on, else with Crc32Careful.
void Crc32Update(const uint8_t* data, uint32_t count);
// The CRC-32 register `crc` with `count` bytes folded in: one table look-up
// per byte, and the same values eight bytes a step (or by carry-less
// multiply where the processor has it).
uint32_t Crc32Careful(uint32_t crc, const uint8_t* data, size_t count);
uint32_t Crc32Fast(uint32_t crc, const uint8_t* data, size_t count);
// Takes at most one waiting key; sets AbortRequested if it is AbortKey.
void PollAbortKey();
// Refills InputBuffer with the next bytes up to the next multiple of 2048
// from the data start: the archive's up to InputBound, zeros after it; a
// refill that would start more than kLookAheadBytes past InputBound is
// refused (InputExhausted, InputRefused).
void FillInput();
// The bytes of the entry's data the decoder took: those the refills gave,
// less what waits in InputBuffer and the whole bytes still in BitBuffer.
uint64_t InputConsumed();
// True when the decoder took bits past InputBound: it used a zero given in
// place of the archive's bytes, or asked for more after them.
bool InputOverran();
// Input from `consumed` bytes after the data start on, with no bound, for
// what follows an entry's data (a data descriptor); ArchiveFile must stand
// there. The keyboard is polled as if the bytes had come on from where the
// refills stood.
void RestartInputAt(uint64_t consumed);
// Writes data[0..n) to OutputFile and folds it into RunningCrc (also when
// the write failed). False when the write was short or failed, or when it
// would pass OutputLimit (nothing is written then).
bool WriteOutput(const uint8_t* data, uint32_t n);
// WriteOutput of Window[0..n).
bool FlushWindow(uint32_t n);

// Sets the stream state of one entry as ExtractEntry does right before it
// runs a decoder (Window must exist); InputBound becomes compressedSize and
// OutputLimit none, which ExtractEntry then narrows. The Window is not
// cleared: it holds whatever was there, and each decoder gives zeros for the
// bytes before the entry's first one itself. Tests and fuzzers use it to run
// a decoder alone.
void BeginEntryStreams(FileHandle archive, FileHandle output, uint64_t compressedSize,
                       uint64_t uncompressedSize, uint16_t flags, int16_t abortKey);
// Takes the Window (its bytes are not cleared) / releases it.
void AllocWindow();
void FreeWindow();
// Clears all stream state (tests, fuzzers).
void StreamsReset();

inline void ReadInputByte(uint8_t& b) {
  if (InputPos > InputLast) FillInput();
  b = InputBuffer[InputPos];
  InputPos = static_cast<int16_t>(InputPos + 1);
}

// Makes BitBuffer hold at least n (0..16) bits; BitCount ends at most n + 7.
inline void NeedBits(int n) {
  while (BitCount < n) {
    if (InputPos > InputLast) FillInput();
    BitBuffer |= static_cast<uint32_t>(InputBuffer[InputPos]) << BitCount;
    InputPos = static_cast<int16_t>(InputPos + 1);
    BitCount = static_cast<uint8_t>(BitCount + 8);
  }
}

inline void DumpBits(int n) {
  BitBuffer >>= n;
  BitCount = static_cast<uint8_t>(BitCount - n);
}

ENGINE_END
