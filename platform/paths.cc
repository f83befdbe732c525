// paths.cc -- host paths: the DOS-style name in host form, and the current
// directory: marking it, coming back, changing and making directories, each
// refusing a drive name (RefuseDrive).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/ahead.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

// Converts names to host form and runs the directory calls, leaving failures to SetIoError.
// CurrentDir hands out an open descriptor that ReturnToDir uses up, so a mark serves once.
// ChangeDir and MakeDir turn drive names away before converting.
std::string HostPath(const char* name) {
  std::string p(name);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

int CurrentDir() {
  int fd = RetryInterrupted([] { return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
#ifdef O_PATH
  // A directory without read permission refuses O_RDONLY; O_PATH does not need it, and fchdir
  // accepts the descriptor.
  if (fd < 0 && errno == EACCES)
    fd = RetryInterrupted([] { return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); });
#endif
  if (fd < 0) SetIoError(MapPathErrno(errno), errno);
  return fd;
}

void ReturnToDir(int mark) {
  if (mark < 0) {
    SetIoError(kIoPathNotFound);
    return;
  }
  if (fchdir(mark) != 0) SetIoError(MapPathErrno(errno), errno);
  // Closed even when fchdir failed; the error is recorded first, before close can change errno.
  close(mark);
}

bool ChangeDir(const char* path) {
  if (path[0] == '\0') return true;
  if (RefuseDrive(path, kIoInvalidDrive)) return false;
  const std::string host = HostPath(path);
  if (RetryInterrupted([&] { return chdir(host.c_str()); }) != 0) {
    SetIoError(MapPathErrno(errno), errno);
    return false;
  }
  return true;
}

bool MakeDir(const char* path) {
  if (RefuseDrive(path, kIoPathNotFound)) return false;
  const std::string host = HostPath(path);
  if (RetryInterrupted([&] { return mkdir(host.c_str(), 0777); }) != 0) {
    // An existing directory counts as made only if AheadMadeMeanwhile confirms it; otherwise
    // EEXIST stays an error.
    if (errno == EEXIST && AheadMadeMeanwhile(host.c_str())) return true;
    SetIoError(MapPathErrno(errno), errno);
    return false;
  }
  return true;
}
