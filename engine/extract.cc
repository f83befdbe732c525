// extract.cc -- ExtractEntry, the stored copy and the path splitter.
// (First cut: every entry is unsupported until extraction lands.)
#include "engine/extract.h"

#include "engine/explode.h"
#include "engine/inflate.h"
#include "engine/streams.h"
#include "engine/unshrink.h"

uint32_t SupportedMethods() { return kSupportedMethods; }

int ExtractEntry(const char*, const char*, uint32_t, int16_t, uint32_t) { return kExtractUnsupported; }

int CopyStored() { return kExtractUnsupported; }

int RunDecoder(uint16_t method) {
  switch (method) {
    case 0: return CopyStored();
    case 1: return Unshrink();
    case 6: return Explode();
    case 8: return Inflate();
    default: return kExtractUnsupported;
  }
}

char* NextPathToken(char*, char) { return nullptr; }

void EngineReset() { StreamsReset(); }
