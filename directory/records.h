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

constexpr uint32_t kZip64Marker32 = 0xFFFFFFFF;  // "the value is in the ZIP64 field"
constexpr uint16_t kZip64Marker16 = 0xFFFF;
constexpr uint16_t kZip64ExtraTag = 0x0001;

// ZIP64 extended information: the extra block 0x0001 holds an 8-byte value
// for each classic field that holds kZip64Marker32, in the fields' order.
// `values[i]` is replaced where `marked[i]`. True when there is no block
// (the classic values stand) or it holds every marked value; false when it
// is too short for them.
inline bool TakeZip64Values(const uint8_t* extra, size_t length, const bool* marked,
                            uint64_t* values, int count) {
  const uint8_t* data = nullptr;
  uint16_t size = 0;
  if (!FindExtraBlock(extra, length, kZip64ExtraTag, &data, &size)) return true;
  size_t at = 0;
  for (int i = 0; i < count; i++) {
    if (!marked[i]) continue;
    if (size - at < 8) return false;
    values[i] = Get64(data + at);
    at += 8;
  }
  return true;
}
