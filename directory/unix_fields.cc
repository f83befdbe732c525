// unix_fields.cc -- Unix modes and exact times from ZIP records.
#include "directory/unix_fields.h"

#include "directory/records.h"

namespace {

constexpr uint16_t kTagExtendedTime = 0x5455;  // "UT"
constexpr uint16_t kTagNtfs = 0x000A;
constexpr uint16_t kTagInfoZipUnix = 0x5855;  // "UX"
constexpr uint16_t kTagPkwareUnix = 0x000D;
constexpr uint8_t kUtHasMtime = 0x01;
constexpr uint16_t kNtfsTimesTag = 1;
constexpr uint16_t kNtfsTimesSize = 24;
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr int64_t kSeconds1601To1970 = 11644473600;

// The second 32-bit time of a block that begins with atime, mtime.
FileTime SecondTime(const uint8_t* extra, size_t length, uint16_t tag) {
  FileTime t;
  const uint8_t* data;
  uint16_t size;
  if (!FindExtraBlock(extra, length, tag, &data, &size) || size < 8) return t;
  t.known = true;
  t.seconds = Get32(data + 4);
  return t;
}

}  // namespace

uint32_t UnixModeOf(uint8_t madeByHost, uint32_t externalAttributes) {
  return madeByHost == kHostUnix ? externalAttributes >> 16 : 0;
}

FileTime UtModTime(const uint8_t* extra, size_t length) {
  FileTime t;
  const uint8_t* data;
  uint16_t size;
  if (!FindExtraBlock(extra, length, kTagExtendedTime, &data, &size)) return t;
  if (size < 5 || (data[0] & kUtHasMtime) == 0) return t;
  t.known = true;
  t.seconds = Get32(data + 1);
  return t;
}

FileTime NtfsModTime(const uint8_t* extra, size_t length) {
  FileTime t;
  const uint8_t* data;
  uint16_t size;
  if (!FindExtraBlock(extra, length, kTagNtfs, &data, &size) || size < 4) return t;
  // The attributes after the 4 reserved bytes are blocks of the extra
  // field's own shape: tag (2) | size (2) | data.
  const uint8_t* times;
  uint16_t timesSize;
  if (!FindExtraBlock(data + 4, size - 4u, kNtfsTimesTag, &times, &timesSize) ||
      timesSize < kNtfsTimesSize)
    return t;
  uint64_t ticks = Get64(times);
  t.known = true;
  t.seconds = static_cast<int64_t>(ticks / kTicksPerSecond) - kSeconds1601To1970;
  t.nanos = static_cast<uint32_t>(ticks % kTicksPerSecond) * 100;
  return t;
}

FileTime UxModTime(const uint8_t* extra, size_t length) {
  return SecondTime(extra, length, kTagInfoZipUnix);
}

FileTime PkwareModTime(const uint8_t* extra, size_t length) {
  return SecondTime(extra, length, kTagPkwareUnix);
}
