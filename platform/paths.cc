// paths.cc -- host paths: the DOS-style name in host form, the drive guards,
// and the current directory: marking it, coming back, changing and making
// directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"
#include "platform/platform_internal.h"

std::string HostPath(const char* name) {
  std::string p(name);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

int OpenRetry(const char* path, int flags) {
  int fd;
  do fd = open(path, flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int CurrentDir() {
  int fd = OpenRetry(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#ifdef O_PATH
  if (fd < 0 && errno == EACCES) fd = OpenRetry(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
  if (fd < 0) SetIoError(MapPathErrno(errno));
  return fd;
}

void ReturnToDir(int mark) {
  if (mark < 0) {
    SetIoError(kIoPathNotFound);
    return;
  }
  if (fchdir(mark) != 0) SetIoError(MapPathErrno(errno));
  close(mark);
}

bool ChangeDir(const char* path) {
  if (path[0] == '\0') return true;
  if (NamesDrive(path)) {
    SetIoError(kIoInvalidDrive);
    return false;
  }
  int r;
  do r = chdir(HostPath(path).c_str());
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    SetIoError(MapPathErrno(errno));
    return false;
  }
  return true;
}

bool MakeDir(const char* path) {
  if (NamesDrive(path)) {
    SetIoError(kIoPathNotFound);
    return false;
  }
  int r;
  do r = mkdir(HostPath(path).c_str(), 0777);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    SetIoError(MapPathErrno(errno));
    return false;
  }
  return true;
}
