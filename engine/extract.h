// extract.h -- the extraction engine: one archive entry into one verified file.
#pragma once

#include <cstdint>

#include "directory/unix_fields.h"
#include "engine/engine.h"
#include "engine/results.h"

// True when this build decodes entries of `method` (RunDecoder runs them).
bool MethodSupported(uint16_t method);

// What the walk knows of one entry before its local header is read.
struct EntryRequest {
  const char* ArchiveName = nullptr;
  // '\' or '/' separated; a trailing separator names a directory entry.
  const char* TargetPath = nullptr;
  uint64_t LocalHeaderOffset = 0;
  // The central directory's compressed size (64-bit where a ZIP64 field gave
  // it), used for the range check and for a stored entry whose local header
  // cannot tell its length.
  uint64_t CentralCompressedSize = 0;
  int16_t AbortKey = -1;
  // The central directory's Unix mode and exact times; without them the DOS
  // rules hold.
  UnixFields Unix;
};

// Extracts the entry whose local header is at request.LocalHeaderOffset to
// request.TargetPath with the engine `e`: an ExtractResult.
int ExtractEntry(Engine& e, const EntryRequest& request);

// Decoder for method 0: copies CompressedSize bytes through Window.
// kExtractOk, kExtractWriteError or kExtractReadError.
int CopyStored(Engine& e);

// Runs the decoder of `method` (0, 1, 6, 8 or 9) on the stream state as set by
// BeginEntryStreams: that decoder's result, kExtractUnsupported for any
// other method.
int RunDecoder(Engine& e, uint16_t method);

// Splitter with a position the caller keeps: a text starts a new split and
// sets *position; nullptr goes on from *position.
char* NextPathToken(char* text, char separator, char** position);
