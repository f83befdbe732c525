// unix_meta.h -- what an entry brings beyond its data: permission bits and
// symbolic links from a Unix writer, exact times from the extra fields, and
// the times of directory entries, set once the walk is over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "directory/unix_fields.h"
#include "platform/platform.h"

// The central directory's fields of the entry that the next ExtractEntry
// extracts; that call forgets them (without them the DOS rules hold).
void SetEntryUnixFields(const UnixFields& fields);
// Sets the time of each directory entry extracted since the last call,
// deepest first (so no later step touches a directory already set), then
// forgets them. A directory that is gone or has become a link is left alone.
void ApplyDirectoryTimes();
// Forgets the entry's fields and the pending directory times.
void UnixMetaReset();

// ---- For ExtractEntry ----

// The permission bits of a Unix regular-file mode (setuid, setgid and sticky
// dropped); -1 when the entry has none.
int EntryPermissions();
// True for a Unix entry whose mode says symbolic link.
bool EntryIsLink();
void ForgetEntryUnixFields();
// The exact modification time: the local extended timestamp, else the
// central one, else the local NTFS time, else the central one; unknown when
// none is there whole. Reads the local extra field at `extraOffset` from the
// archive; a failed read counts as no field (the data's read then tells).
FileTime EntryExactTime(FileHandle archive, uint64_t extraOffset, uint16_t extraLength);
// Notes a directory entry's time for ApplyDirectoryTimes.
void NoteDirectoryTime(const char* targetPath, FileTime time, uint32_t dosStamp);
