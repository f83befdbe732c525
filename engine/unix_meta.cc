// unix_meta.cc -- an entry's permission bits, link mode, exact time and the
// pending directory times.
#include "engine/unix_meta.h"

#include <algorithm>
#include <string>
#include <vector>

// Reads the mode and time a Unix or extra-field record gives an entry, and queues directory times
// in e.PendingDirectories. NoteDirectoryTime and AddDirectoryTimes fill that list,
// TakeDirectoryTimes hands it over whole, and ApplyDirectoryTimes drains it, so it must run after
// the last note.
int EntryPermissions(const UnixFields& fields) {
  if ((fields.Mode & kModeTypeMask) != kModeRegular) return -1;
  return static_cast<int>(fields.Mode & 0777);
}

bool EntryIsLink(const UnixFields& fields) { return (fields.Mode & kModeTypeMask) == kModeLink; }

FileTime EntryExactTime(const UnixFields& fields, const uint8_t* localExtra, uint16_t extraLength) {
  // A null field counts as length 0 whatever extraLength says, leaving the central values to
  // decide.
  const size_t localLength = localExtra != nullptr ? extraLength : 0;
  FileTime t = UtModTime(localExtra, localLength);
  if (!t.known) t = fields.Ut;
  if (!t.known) t = NtfsModTime(localExtra, localLength);
  if (!t.known) t = fields.Ntfs;
  if (!t.known) t = UxModTime(localExtra, localLength);
  if (!t.known) t = fields.Ux;
  if (!t.known) t = PkwareModTime(localExtra, localLength);
  if (!t.known) t = fields.Pkware;
  return t;
}

void NoteDirectoryTime(Engine& e, const char* targetPath, FileTime time, uint32_t dosStamp) {
  std::string path(targetPath);
  // Counted before `path` is moved from below; both separators count, so a\b/c gives 2.
  size_t depth = static_cast<size_t>(std::count_if(path.begin(), path.end(),
                                                   [](char c) { return c == '\\' || c == '/'; }));
  e.PendingDirectories.push_back(PendingDirectory{std::move(path), depth, time, dosStamp});
}

void ApplyDirectoryTimes(Engine& e) {
  std::vector<PendingDirectory>& pending = e.PendingDirectories;
  // Stable, so equal depths keep their noted order: for a path noted twice, the later time is set
  // last.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const PendingDirectory& a, const PendingDirectory& b) { return a.Depth > b.Depth; });
  for (const PendingDirectory& d : pending) {
    e.Host->SetDirectoryModified(d.Path.c_str(), d.Time, d.DosStamp);
  }
  pending.clear();
}

void TakeDirectoryTimes(Engine& e, std::vector<PendingDirectory>* out) {
  // Emptied before the swap, or old elements of *out would land in the engine's list.
  out->clear();
  out->swap(e.PendingDirectories);
}

void AddDirectoryTimes(Engine& e, std::vector<PendingDirectory>* noted) {
  for (PendingDirectory& d : *noted) e.PendingDirectories.push_back(std::move(d));
  noted->clear();
}
