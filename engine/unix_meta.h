// unix_meta.h -- what an entry brings beyond its data: permission bits and
// symbolic links from a Unix writer, exact times from the extra fields, and
// the times of directory entries, set once the walk is over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "directory/unix_fields.h"
#include "platform/platform.h"
#include "engine/instance.h"

// A directory entry's time, noted for ApplyDirectoryTimes.
struct PendingDirectory {
  std::string Path;  // the target path, separator at the end
  size_t Depth;      // separators in Path
  FileTime Time;
  uint32_t DosStamp;
};

ENGINE_BEGIN

// The central directory's fields of the entry that the next ExtractEntry
// extracts; that call forgets them (without them the DOS rules hold).
void SetEntryUnixFields(const UnixFields& fields);
// The fields set for the next ExtractEntry, none once it has forgotten them.
UnixFields EntryUnixFields();
// Sets the time of each directory entry extracted since the last call,
// deepest first (so no later step touches a directory already set), then
// forgets them. A directory that is gone or has become a link is left alone.
void ApplyDirectoryTimes();
// Forgets the entry's fields and the pending directory times.
void UnixMetaReset();

// Each thread notes its own. Moves this thread's notes to *out (emptied
// first), and appends *noted (then emptied) to this thread's, in order.
void TakeDirectoryTimes(std::vector<PendingDirectory>* out);
void AddDirectoryTimes(std::vector<PendingDirectory>* noted);

// ---- For ExtractEntry ----

// The permission bits of a Unix regular-file mode (setuid, setgid and sticky
// dropped); -1 when the entry has none.
int EntryPermissions();
// True for a Unix entry whose mode says symbolic link.
bool EntryIsLink();
void ForgetEntryUnixFields();
// The exact modification time: the local extended timestamp, else the
// central one, else the local NTFS time, else the central one, else the old
// Info-ZIP Unix field's, local then central, else the PKWARE Unix field's,
// local then central; unknown when none is there whole. `localExtra` is the
// local extra field, nullptr when it could not be read (no field then; the
// data's read tells).
FileTime EntryExactTime(const uint8_t* localExtra, uint16_t extraLength);
// Notes a directory entry's time for ApplyDirectoryTimes.
void NoteDirectoryTime(const char* targetPath, FileTime time, uint32_t dosStamp);

ENGINE_END
