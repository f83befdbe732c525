// errors.cc -- host errno values as the DOS error codes the callers test, and
// the one fact those codes lose that the look-ahead needs: the disk is full.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {

// Set by whichever thread meets it first; read by the committer.
std::atomic<bool> g_spaceRanOut{false};
thread_local uint32_t t_spaceFailures = 0;

// A full disk or quota: noted for the run and for the calling thread.
void NoteSpace(int e) {
  if (e != ENOSPC && e != EDQUOT) return;
  t_spaceFailures++;
  g_spaceRanOut.store(true);
}

// strerror_r is the XSI one (an int, the text in the buffer) or the GNU one
// (the text's address, which may be a static string), as the C library
// chose: an overload takes either.
[[maybe_unused]] const char* ErrnoWords(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* ErrnoWords(const char* result, const char*) { return result; }

}  // namespace

void ErrnoText(int errnum, char* out, size_t room) {
  if (room == 0) return;
  char buffer[256];
  buffer[0] = '\0';
  const char* words = ErrnoWords(strerror_r(errnum, buffer, sizeof buffer), buffer);
  if (words == nullptr || words[0] == '\0') {
    std::snprintf(out, room, "error %d", errnum);
    return;
  }
  std::snprintf(out, room, "%s", words);
}

// Codes for opening an existing file.
int MapOpenErrno(int e) {
  switch (e) {
    case ENOENT: return kIoFileNotFound;
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return kIoPathNotFound;
    case EMFILE: case ENFILE: return kIoTooManyOpen;
    default: return kIoAccessDenied;
  }
}

// Codes for the creation of a file or directory, and for a change of directory.
int MapPathErrno(int e) {
  NoteSpace(e);
  switch (e) {
    case ENOENT: case ENOTDIR: case ENAMETOOLONG: case ELOOP: return kIoPathNotFound;
    case EMFILE: case ENFILE: return kIoTooManyOpen;
    default: return kIoAccessDenied;  // EACCES, EPERM, EISDIR, EROFS, EEXIST, ENOSPC...
  }
}

// The code for a failed write or close of an output: 101 for every errno.
int MapWriteErrno(int e) {
  NoteSpace(e);
  return kIoWriteFault;
}

bool SpaceRanOut() { return g_spaceRanOut.load(); }

uint32_t ThreadSpaceFailures() { return t_spaceFailures; }

void ResetSpaceNotes() {
  g_spaceRanOut.store(false);
  t_spaceFailures = 0;
}
