// unix_meta.cc -- an entry's permission bits, link mode, exact time and the
// pending directory times.
#include "engine/unix_meta.h"

#include <algorithm>
#include <string>
#include <vector>
#include "engine/instance.h"

ENGINE_BEGIN

namespace {

// Each thread its own: a worker notes the directory entries it extracts
// ahead, and the committer adds them to the walk's list in entry order.
ENGINE_THREAD constinit UnixFields g_entry{};  // the next entry's central fields
ENGINE_THREAD std::vector<PendingDirectory> g_pending;  // in the order of the entries

}  // namespace

void SetEntryUnixFields(const UnixFields& fields) { g_entry = fields; }

UnixFields EntryUnixFields() { return g_entry; }

void ForgetEntryUnixFields() { g_entry = UnixFields{}; }

int EntryPermissions() {
  if ((g_entry.Mode & kModeTypeMask) != kModeRegular) return -1;
  return static_cast<int>(g_entry.Mode & 0777);
}

bool EntryIsLink() { return (g_entry.Mode & kModeTypeMask) == kModeLink; }

FileTime EntryExactTime(const uint8_t* localExtra, uint16_t extraLength) {
  const size_t localLength = localExtra != nullptr ? extraLength : 0;
  FileTime t = UtModTime(localExtra, localLength);
  if (!t.known) t = g_entry.Ut;
  if (!t.known) t = NtfsModTime(localExtra, localLength);
  if (!t.known) t = g_entry.Ntfs;
  if (!t.known) t = UxModTime(localExtra, localLength);
  if (!t.known) t = g_entry.Ux;
  if (!t.known) t = PkwareModTime(localExtra, localLength);
  if (!t.known) t = g_entry.Pkware;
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

void TakeDirectoryTimes(std::vector<PendingDirectory>* out) {
  out->clear();
  out->swap(g_pending);
}

void AddDirectoryTimes(std::vector<PendingDirectory>* noted) {
  for (PendingDirectory& d : *noted) g_pending.push_back(std::move(d));
  noted->clear();
}

void UnixMetaReset() {
  g_entry = UnixFields{};
  g_pending.clear();
}

ENGINE_END
