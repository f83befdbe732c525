// unix_meta.h -- what an entry brings beyond its data: permission bits and
// symbolic links from a Unix writer, exact times from the extra fields, and
// the times of directory entries, set once the walk is over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "directory/unix_fields.h"
#include "engine/engine.h"
#include "platform/platform.h"

// Sets the time of each directory entry the engine noted since the last
// call, deepest first (so no later step touches a directory already set),
// then forgets them. A directory that is gone or has become a link is left
// alone.
void ApplyDirectoryTimes(Engine& e);

// Moves the engine's notes to *out (emptied first), and appends *noted (then
// emptied) to the engine's, in order: a worker's engine notes the directory
// entries it extracts ahead, and the committer adds them in entry order.
void TakeDirectoryTimes(Engine& e, std::vector<PendingDirectory>* out);
void AddDirectoryTimes(Engine& e, std::vector<PendingDirectory>* noted);

// ---- For ExtractEntry ----

// The permission bits of a Unix regular-file mode (setuid, setgid and sticky
// dropped); -1 when the entry has none.
int EntryPermissions(const UnixFields& fields);
// True for a Unix entry whose mode says symbolic link.
bool EntryIsLink(const UnixFields& fields);
// The exact modification time: the local extended timestamp, else the
// central one, else the local NTFS time, else the central one, else the old
// Info-ZIP Unix field's, local then central, else the PKWARE Unix field's,
// local then central; unknown when none is there whole. `localExtra` is the
// local extra field, nullptr when it could not be read (no field then; the
// data's read tells).
FileTime EntryExactTime(const UnixFields& fields, const uint8_t* localExtra, uint16_t extraLength);
// Notes a directory entry's time for ApplyDirectoryTimes.
void NoteDirectoryTime(Engine& e, const char* targetPath, FileTime time, uint32_t dosStamp);
