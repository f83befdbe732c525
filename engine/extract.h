// extract.h -- the extraction engine: one archive entry into one verified file.
#pragma once

#include <cstdint>

#include "directory/unix_fields.h"
#include "engine/engine.h"
#include "engine/results.h"
#include "platform/entry_path.h"

// True when this build decodes entries of `method` (RunDecoder runs them).
bool MethodSupported(uint16_t method);

// What the central directory says of an entry's sizes, for what its local
// header cannot tell alone.
struct CentralSizes {
  uint64_t compressed = 0;         // 64-bit where a ZIP64 field gave it
  uint64_t uncompressed = 0;
  bool uncompressedZip64 = false;  // `uncompressed` came from a ZIP64 field
  bool operator==(const CentralSizes&) const = default;
};

// Whether an entry's `produced` bytes agree with its declared uncompressed
// size: exactly for a size from a ZIP64 field; modulo 2^32 for a 32-bit one,
// which writers that store an entry over 4 GiB without ZIP64 wrap.
constexpr bool DeclaredSizeAgrees(uint64_t produced, uint64_t declared, bool declaredZip64) {
  return declaredZip64 ? produced == declared : (produced & 0xFFFFFFFF) == (declared & 0xFFFFFFFF);
}

// What the walk knows of one entry before its local header is read.
struct EntryRequest {
  const char* ArchiveName = nullptr;
  // The target path ('\' or '/' separated; a trailing separator names a
  // directory entry), split.
  const EntryPath* Path = nullptr;
  uint64_t LocalHeaderOffset = 0;
  // The central sizes: the range check takes the compressed one (and a
  // stored entry whose local header cannot tell its length its length); the
  // uncompressed one is the declared size of an entry with a data descriptor.
  CentralSizes Central;
  int16_t AbortKey = -1;
  // The central directory's Unix mode and exact times; without them the DOS
  // rules hold.
  UnixFields Unix;
};

// Extracts the entry whose local header is at request.LocalHeaderOffset to
// request.Path with the engine `e`: an ExtractResult. The input is held to
// the entry's range (the local header to the data's start and the larger of
// the local and the central compressed size, which the range check is
// asked for once the local header and its ZIP64 sizes are read): a decoder
// that needs bits past it gives 4 (3 when the archive ends first). A decoded
// entry whose CRC-32 matched must have produced its declared uncompressed
// size, else it is bad data (4).
int ExtractEntry(Engine& e, const EntryRequest& request);

// Decoder for method 0: copies CompressedSize bytes through Window, none
// past InputBound. kExtractOk, kExtractWriteError, kExtractReadError (also
// when the copy would pass InputBound: InputRefused says so).
int CopyStored(Engine& e);

// Runs the decoder of `method` on the stream state as set by
// BeginEntryStreams: that decoder's result, kExtractUnsupported for a method
// this build does not decode; kExtractBadData when the output passed
// OutputLimit, or when the decoder took bits past InputBound or asked for
// more after it (not when the archive ended first, nor for a write error or
// an abort).
int RunDecoder(Engine& e, uint16_t method);
