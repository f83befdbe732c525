// extract.h -- the extraction engine: one archive entry into one verified file.
#pragma once

#include <cstdint>

#include "engine/results.h"

constexpr uint32_t kSupportedMethods = 0x0143;  // stored, shrunk, imploded, deflated

uint32_t SupportedMethods();

// Extracts the entry whose local header is at localHeaderOffset to targetPath
// ('\' or '/' separated; a trailing separator names a directory entry).
// centralCompressedSize is the central directory's compressed size, used only
// for a stored entry whose local header cannot tell its length.
int ExtractEntry(const char* archiveName, const char* targetPath, uint32_t localHeaderOffset,
                 int16_t abortKey, uint32_t centralCompressedSize);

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
