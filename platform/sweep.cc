// sweep.cc -- the signal sweep: the table of unfinished output files that a
// fatal signal's handler removes, and the hold that keeps the table and the
// names on disk in step.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {

// A created slot's unfinished file, in a table that signal handlers can
// sweep: fixed size, no allocation, `live` set only once the other fields are
// whole. The name is a temporary name, a new file's own final component, or
// (dirFd AT_FDCWD) a new file's absolute path.
struct TempEntry {
  volatile sig_atomic_t live;
  int dirFd;
  char name[kRegisteredRoom];
};
TempEntry g_temps[kMaxSlots];

}  // namespace

void UnregisterTemp(FileHandle h) { g_temps[h].live = 0; }

// The name must fit the table (shorter than kRegisteredRoom).
void RegisterTemp(FileHandle h, int dirFd, const std::string& name) {
  g_temps[h].live = 0;
  g_temps[h].dirFd = dirFd;
  std::memcpy(g_temps[h].name, name.c_str(), name.size() + 1);
  g_temps[h].live = 1;
}

// The fatal signals are held back while a name on disk and the table may
// disagree: from an exclusive create to its registration, and from a rename
// or removal to the unregistration. One that comes meanwhile is handled at
// the release, when the table lists exactly the files this run made and
// still owns, so the sweep never removes a file of someone else's. The
// fences keep the compiler from moving the table's writes out of the hold.
void HoldFatalSignals() {
  g_fatalHeld = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void ReleaseFatalSignals() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_fatalHeld = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int sig = g_fatalPending;
  if (sig != 0) {
    g_fatalPending = 0;
    raise(sig);
  }
}

void RemoveRegisteredTemps() {
  for (TempEntry& t : g_temps) {
    if (t.live) {
      unlinkat(t.dirFd, t.name, 0);
      t.live = 0;
    }
  }
}
