// unix_fields.h -- what Unix writers record beyond the DOS fields: the file
// mode in a Unix host's external attributes, and exact modification times in
// the extended-timestamp (0x5455), NTFS (0x000A), old Info-ZIP Unix (0x5855)
// and PKWARE Unix (0x000D) extra blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

constexpr uint32_t kModeTypeMask = 0170000;
constexpr uint32_t kModeRegular = 0100000;
constexpr uint32_t kModeDirectory = 0040000;
constexpr uint32_t kModeLink = 0120000;
constexpr uint8_t kHostUnix = 3;

// What the central header adds to the local one for a Unix writer.
struct UnixFields {
  uint32_t Mode = 0;  // st_mode of an entry made on a Unix host, else 0
  FileTime Ut;        // extended-timestamp mtime
  FileTime Ntfs;      // NTFS mtime
  FileTime Ux;        // old Info-ZIP Unix mtime
  FileTime Pkware;    // PKWARE Unix mtime
};

// The st_mode of an entry made on a Unix host (version-made-by high byte 3),
// from the high 16 bits of its external attributes; 0 for any other host.
uint32_t UnixModeOf(uint8_t madeByHost, uint32_t externalAttributes);

// The 32-bit times of these blocks are seconds since 1970, read as unsigned
// (1970 to 2106), as bsdtar and 7-Zip read them.

// The mtime of an extended-timestamp block in `extra`: flags (1), then the
// 32-bit times the flags name, mtime first. Ignored (unknown) when the block
// is missing, malformed, lacks the mtime bit or is too short for it.
FileTime UtModTime(const uint8_t* extra, size_t length);

// The mtime of an NTFS block's attribute of tag 1 (size 24: mtime, atime,
// ctime as 100-ns counts since 1601-01-01 UTC); unknown without a whole one.
FileTime NtfsModTime(const uint8_t* extra, size_t length);

// The mtime of an old Info-ZIP Unix block (0x5855: atime, mtime, then in a
// local header optionally a 16-bit uid and gid) or of a PKWARE Unix block
// (0x000D: atime, mtime, uid, gid, then a link's or device's data): the
// second 32-bit field. Unknown without a block that holds it whole.
FileTime UxModTime(const uint8_t* extra, size_t length);
FileTime PkwareModTime(const uint8_t* extra, size_t length);
