// ahead_engine.h -- the calls a worker makes into the workers' build of the
// engine (instance.h): the same functions as the main thread's, each on the
// calling thread's own state. The definitions are the ordinary ones
// (extract.h, unix_meta.h, inflate.h, huffman.h) compiled a second time.
#pragma once

#include <cstdint>
#include <vector>

#include "directory/unix_fields.h"
#include "engine/extract.h"
#include "engine/unix_meta.h"

namespace ahead {

int ExtractEntry(const char* archiveName, const char* targetPath, uint64_t localHeaderOffset,
                 int16_t abortKey, const CentralSizes& central);
void SetRangeCheck(RangeCheck check);
void SetOutputHandBack(bool on);
bool OutputHandedBack();
void SetEntryUnixFields(const UnixFields& fields);
void TakeDirectoryTimes(std::vector<PendingDirectory>* out);
void InflateReset();
void HuffmanReset();

}  // namespace ahead
