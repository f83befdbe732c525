// results.h -- the results of ExtractEntry, CopyStored and every decoder.
//
// Small signed codes, the same list at every level: a decoder's result is
// the entry's result unless the CRC check or the commit of the output
// changes it. Each decoder's header names the ones it gives.
#pragma once

#include <cstdint>

enum ExtractResult : int16_t {
  kExtractOk = 0,           // extracted and CRC matched, or a directory entry
  kExtractCrcError = 1,     // decoded, but the CRC-32 differs
  kExtractWriteError = 2,   // output cannot be created, written or put in place
  kExtractReadError = 3,    // archive cannot be opened, or it ended inside the entry's data
  kExtractBadData = 4,      // local header unreachable or wrong, invalid data, data needed past
                            // the entry's range, or not its declared size
  kExtractAborted = 5,      // the abort key was pressed
  kExtractUnsupported = 6,  // method not supported
  kExtractEncrypted = 7,    // entry is encrypted
};
