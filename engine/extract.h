// extract.h -- the extraction engine: one archive entry into one verified file.
#pragma once

#include <cstdint>

#include "engine/results.h"
#include "engine/instance.h"

// Asked by ExtractEntry once it has read an entry's local header and its
// ZIP64 sizes, before anything else about the entry is looked at: may the
// archive's bytes [start, end), the local header with its name and extra
// field and then the larger of the local and the central compressed size,
// be extracted? False makes the entry bad data (4), with nothing created.
// None, the default, admits every entry.
using RangeCheck = bool (*)(uint64_t start, uint64_t end);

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

ENGINE_BEGIN

constexpr uint32_t kSupportedMethods = 0x0143;  // stored, shrunk, imploded, deflated

uint32_t SupportedMethods();

// Extracts the entry whose local header is at localHeaderOffset to targetPath
// ('\' or '/' separated; a trailing separator names a directory entry).
// `central` gives the range check its compressed size and a stored entry
// whose local header cannot tell its length the length; its uncompressed
// size is the declared one of an entry with a data descriptor. The input is
// held to the entry's range: a decoder that needs bits past it gives 4 (3
// when the archive ends first). A decoded entry whose CRC-32 matched must
// have produced its declared uncompressed size, else it is bad data (4).
int ExtractEntry(const char* archiveName, const char* targetPath, uint64_t localHeaderOffset,
                 int16_t abortKey, const CentralSizes& central);

void SetRangeCheck(RangeCheck check);
// This thread's check, as last set.
RangeCheck GetRangeCheck();

// On (a worker's thread, set once at its start): an entry whose output passes
// its declared size, or the central uncompressed size the look-ahead counted,
// is stopped there and handed back (OutputHandedBack), so that the bytes in
// flight stay within what was counted; the committer runs it again as the
// one-thread program does. Off by default.
void SetOutputHandBack(bool on);
// True when this thread's last ExtractEntry stopped its entry so.
bool OutputHandedBack();

// Decoder for method 0: copies CompressedSize bytes through Window, none
// past InputBound. kExtractOk, kExtractWriteError, kExtractReadError (also
// when the copy would pass InputBound: InputRefused says so).
int CopyStored();

// Runs the decoder of `method` (0, 1, 6 or 8) on the stream state as set by
// BeginEntryStreams: that decoder's result, kExtractUnsupported for any
// other method; kExtractBadData when the output passed OutputLimit, or when
// the decoder took bits past InputBound or asked for more after it (not
// when the archive ended first, nor for a write error or an abort).
int RunDecoder(uint16_t method);

// Splitter with a remembered position: a text starts a new split, nullptr goes on.
char* NextPathToken(char* text, char separator);

// Clears the module state of every engine module, the decoders' included
// (tests, fuzzers).
void EngineReset();

ENGINE_END
