// library.h -- the methods decoded by the libraries made for them: bzip2
// (12, libbz2), LZMA (14) and xz (95, liblzma), Zstandard (93, libzstd), and
// what their decoders share: the entry's data handed to a library from
// InputBuffer, the bound of that data, and the memory their streams take.
//
// Each is built only where CMake found its library and its option is on
// (DEZIP_HAVE_BZIP2, DEZIP_HAVE_LZMA, DEZIP_HAVE_ZSTD); a method not built is
// an unknown method, as before. The decoders read compressed bytes only
// through FillInput (one key poll per 2048-byte refill, as every decoder),
// write only through the Window and FlushWindow, and give
// - kExtractOk once the stream ended (bytes of the entry after a bzip2, LZMA
//   or xz stream are not looked at; after a Zstandard frame they begin the
//   next one), the CRC then judges the bytes;
// - kExtractBadData for what the library calls bad data, and for a
//   dictionary or window over kLibraryDictionaryCap, refused before decoding;
// - kExtractReadError when the entry's data end before the stream does;
// - kExtractAborted, kExtractWriteError (a flush failed, or the walk's memory
//   check refused the stream's memory).
// A library that cannot get memory ends the run, as AllocBlock does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/engine.h"
#include "engine/results.h"
#include "engine/streams.h"

// The largest LZMA or xz dictionary and Zstandard window decoded: larger
// ones are bad data, refused before the library takes memory for them.
constexpr uint64_t kLibraryDictionaryCap = uint64_t{256} << 20;
// A stream whose memory stays with its engine after its entry (for the
// next one, without taking it again) holds at most this much; a larger one
// is given back at the end of its entry.
constexpr uint64_t kLibraryKeptMemory = uint64_t{8} << 20;

int DecodeBzip2(Engine& e);  // method 12
int DecodeLzma(Engine& e);   // method 14: the ZIP LZMA header, then raw LZMA
int DecodeXz(Engine& e);     // method 95
int DecodeZstd(Engine& e);   // method 93: one or more frames

// Gives back every library stream the engine keeps and what it holds of the
// memory check (EngineReset calls it); each built decoder's own part:
void LibraryReset(Engine& e);
void Bzip2Reset(Engine& e);
void LzmaReset(Engine& e);
void ZstdReset(Engine& e);

// ---- What the decoders share (library.cc) ----

// Where the entry's data end, counted from their first byte: the end of the
// range the entry was admitted with (InputBound), else kUnknownSize: the
// stream's own end is the only one.
uint64_t LibraryDataEnd(const Engine& e);
// The declared uncompressed size, local or else central; kUnknownSize when
// neither is known.
uint64_t LibraryDeclaredSize(const Engine& e);

// The entry's next bytes in InputBuffer, at most up to `end`: sets *next and
// gives their count, refilling (FillInput) when InputBuffer holds none. 0
// when the data ended, the input ran out, or the refill found the abort key.
size_t TakeInput(Engine& e, uint64_t end, const uint8_t** next);
// The first `used` of those bytes were taken by the library.
inline void DropInput(Engine& e, size_t used) { e.InputPos = static_cast<int16_t>(e.InputPos + used); }
// The result of a stream that needs more than TakeInput gives: aborted, or
// kExtractReadError, marked as asked past the range (InputRefused, which
// RunDecoder makes bad data unless the archive itself ended) when `end`
// stopped it.
int LibraryInputEnded(Engine& e, uint64_t end);
// After a stream's end: the bit buffer is left empty and, for an entry with
// a data descriptor, the bytes before `end` that the stream left are passed
// over, so that the descriptor is read where it stands.
void EndLibraryInput(Engine& e, uint64_t end);

// Raises what this engine's stream holds to `bytes` (its dictionary, window
// or block arrays), asking the walk's memory check for the difference:
// false when the check refuses it.
bool TakeLibraryMemory(Engine& e, uint64_t bytes);
// Gives back all this engine's stream holds; at the end of every library
// entry, whatever its result.
void GiveLibraryMemory(Engine& e);

// ---- The loop every decoder runs ----

// What one call of a library did with the bytes it was given.
enum class LibraryStep {
  kGoing,    // more to come
  kEnded,    // the stream ended
  kBadData,  // the library refused the data (or its dictionary or window)
  kRefused,  // the memory check refused the stream's memory
};
struct LibraryCall {
  size_t used;      // input bytes taken
  size_t produced;  // output bytes written
  LibraryStep step;
};

// Feeds the entry's data to `call(next, avail, inputDone, out, room)` and
// takes its output into the Window, flushing it when full, until the stream
// ends (the rest of the Window flushed: kExtractOk) or fails: the results of
// library.h. `inputDone` tells the library that no byte follows `avail`. A
// call that takes and gives nothing once the input is done means the data
// ended first; one that does so three times with input in hand, bad data
// (no library stalls there). `written` counts every byte the stream gave.
template <typename Call>
int PumpLibrary(Engine& e, uint64_t end, uint64_t& written, Call call) {
  uint32_t position = 0;
  const uint8_t* next = nullptr;
  size_t avail = 0;
  bool inputDone = false;
  int stalls = 0;
  for (;;) {
    if (avail == 0 && !inputDone) {
      avail = TakeInput(e, end, &next);
      if (e.AbortRequested) return kExtractAborted;
      inputDone = avail == 0;
    }
    const LibraryCall r = call(next, avail, inputDone, e.Window + position, kWindowSize - position);
    next += r.used;
    avail -= r.used;
    DropInput(e, r.used);
    position += static_cast<uint32_t>(r.produced);
    written += r.produced;
    if (position == kWindowSize) {
      if (!FlushWindow(e, kWindowSize)) return kExtractWriteError;
      position = 0;
    }
    switch (r.step) {
      case LibraryStep::kEnded: return FlushWindow(e, position) ? kExtractOk : kExtractWriteError;
      case LibraryStep::kBadData: return kExtractBadData;
      case LibraryStep::kRefused: return kExtractWriteError;
      case LibraryStep::kGoing: break;
    }
    if (r.used != 0 || r.produced != 0) {
      stalls = 0;
    } else if (inputDone) {
      return LibraryInputEnded(e, end);
    } else if (++stalls == 3) {
      return kExtractBadData;
    }
  }
}
