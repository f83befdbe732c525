// records.h -- little-endian fields and extra-field blocks of ZIP records,
// shared by the directory reader (central headers) and the engine (local
// headers).
#pragma once

#include <cstddef>
#include <cstdint>

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t Get64(const uint8_t* p) {
  return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

// An extra field is a run of blocks `tag (2) | size (2) | size bytes`. Finds
// the first block of `tag` and gives its data and size. False when there is
// none before the end or before a block that runs past the field's end (a
// malformed field is read no further).
inline bool FindExtraBlock(const uint8_t* extra, size_t length, uint16_t tag,
                           const uint8_t** data, uint16_t* size) {
  size_t at = 0;
  while (length - at >= 4) {
    uint16_t blockTag = Get16(extra + at);
    uint16_t blockSize = Get16(extra + at + 2);
    if (blockSize > length - at - 4) return false;
    if (blockTag == tag) {
      *data = extra + at + 4;
      *size = blockSize;
      return true;
    }
    at += 4 + static_cast<size_t>(blockSize);
  }
  return false;
}
