// extract.h -- the extraction engine: one archive entry into one verified file.
#pragma once

#include <cstdint>

#include "engine/results.h"
#include "engine/instance.h"

// Asked by ExtractEntry once it has read an entry's local header, before
// anything else about the entry is looked at: may the archive's bytes
// [start, end), the local header with its name and extra field and then
// centralCompressedSize bytes of data, be extracted? False makes the entry
// bad data (4), with nothing created. None, the default, admits every entry.
using RangeCheck = bool (*)(uint64_t start, uint64_t end);

ENGINE_BEGIN

constexpr uint32_t kSupportedMethods = 0x0143;  // stored, shrunk, imploded, deflated

uint32_t SupportedMethods();

// Extracts the entry whose local header is at localHeaderOffset to targetPath
// ('\' or '/' separated; a trailing separator names a directory entry).
// centralCompressedSize is the central directory's compressed size (64-bit
// where a ZIP64 field gave it), used for the range check and for a stored
// entry whose local header cannot tell its length.
int ExtractEntry(const char* archiveName, const char* targetPath, uint64_t localHeaderOffset,
                 int16_t abortKey, uint64_t centralCompressedSize);

void SetRangeCheck(RangeCheck check);
// This thread's check, as last set.
RangeCheck GetRangeCheck();

// Decoder for method 0: copies CompressedSize bytes through Window.
// kExtractOk, kExtractWriteError or kExtractReadError.
int CopyStored();

// Runs the decoder of `method` (0, 1, 6 or 8) on the stream state as set by
// BeginEntryStreams: that decoder's result, kExtractUnsupported for any
// other method.
int RunDecoder(uint16_t method);

// Splitter with a remembered position: a text starts a new split, nullptr goes on.
char* NextPathToken(char* text, char separator);

// Clears the module state of every engine module, the decoders' included
// (tests, fuzzers).
void EngineReset();

ENGINE_END
