// errors.cc -- host errno values as the DOS error codes the callers test.
#include <cerrno>

#include "platform/platform.h"
#include "platform/platform_internal.h"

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
  switch (e) {
    case ENOENT: case ENOTDIR: case ENAMETOOLONG: case ELOOP: return kIoPathNotFound;
    case EMFILE: case ENFILE: return kIoTooManyOpen;
    default: return kIoAccessDenied;  // EACCES, EPERM, EISDIR, EROFS, EEXIST, ENOSPC...
  }
}
