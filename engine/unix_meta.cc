// unix_meta.cc -- an entry's permission bits, link mode, exact time and the
// pending directory times.
#include "engine/unix_meta.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct PendingDirectory {
  std::string Path;  // the target path, separator at the end
  size_t Depth;      // separators in Path
  FileTime Time;
  uint32_t DosStamp;
};

UnixFields g_entry;                       // the next entry's central fields
std::vector<PendingDirectory> g_pending;  // in the order of the entries
uint8_t g_localExtra[65535];              // the largest extra field

}  // namespace

void SetEntryUnixFields(const UnixFields& fields) { g_entry = fields; }

void ForgetEntryUnixFields() { g_entry = UnixFields{}; }

int EntryPermissions() {
  if ((g_entry.Mode & kModeTypeMask) != kModeRegular) return -1;
  return static_cast<int>(g_entry.Mode & 0777);
}

bool EntryIsLink() { return (g_entry.Mode & kModeTypeMask) == kModeLink; }

FileTime EntryExactTime(FileHandle archive, uint64_t extraOffset, uint16_t extraLength) {
  size_t got = 0;
  if (extraLength > 0) {
    SeekAbsolute(archive, extraOffset);
    if (LastIoError() == 0) {
      got = ReadBlock(archive, g_localExtra, extraLength);
      if (LastIoError() != 0) got = 0;
    }
  }
  const uint8_t* local = got == extraLength ? g_localExtra : nullptr;
  const size_t localLength = local != nullptr ? extraLength : 0;
  FileTime t = UtModTime(local, localLength);
  if (!t.known) t = g_entry.Ut;
  if (!t.known) t = NtfsModTime(local, localLength);
  if (!t.known) t = g_entry.Ntfs;
  return t;
}

void NoteDirectoryTime(const char* targetPath, FileTime time, uint32_t dosStamp) {
  std::string path(targetPath);
  size_t depth = static_cast<size_t>(std::count_if(path.begin(), path.end(),
                                                   [](char c) { return c == '\\' || c == '/'; }));
  g_pending.push_back(PendingDirectory{std::move(path), depth, time, dosStamp});
}

void ApplyDirectoryTimes() {
  std::stable_sort(g_pending.begin(), g_pending.end(),
                   [](const PendingDirectory& a, const PendingDirectory& b) { return a.Depth > b.Depth; });
  for (const PendingDirectory& d : g_pending) {
    SetDirectoryTime(d.Path.c_str(), d.Time, d.DosStamp);
    LastIoError();  // a time that cannot be set changes no result
  }
  g_pending.clear();
}

void UnixMetaReset() {
  g_entry = UnixFields{};
  g_pending.clear();
}
