// overlaps.h -- the archive bytes taken by the entries handed to the engine,
// so that no byte of the archive is extracted for two entries.
#pragma once

#include <cstdint>

// The end of an entry's bytes in the archive: its local header (30 bytes, the
// name and the extra field as that header gives their lengths) and then
// `compressedSize` bytes of data; a data descriptor after them is not
// counted. False when the header cannot be read, whose failure the engine
// then gives itself.
bool EntryRangeEnd(const char* archiveName, uint64_t localHeaderOffset, uint64_t compressedSize,
                   uint64_t* end);

// Takes the half-open range [start, end) and gives true, or gives false and
// takes nothing when it shares a byte with a range taken before. Ranges that
// only touch do not overlap. O(log n) in the ranges taken.
bool TakeRange(uint64_t start, uint64_t end);

// Forgets every range taken (a new run; tests, fuzzers).
void ForgetRanges();
