// reading.cc -- host files opened for reading: the archive's identity for
// sharing and for the parked read-ahead, and the slot's host reads and seeks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/platform_internal.h"

FileHandle OpenExisting(const char* name, uint8_t mode) {
  if (RefuseDrive(name, kIoPathNotFound)) return kNoFile;
  const std::string path = HostPath(name);
  FileSlot kept;  // the parked read-ahead block, when the descriptor is the parked one
  struct stat st;
  int fd = TakeParkedRead(path, &st, &kept);
  if (fd < 0) {
    fd = RetryInterrupted([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
      SetIoError(MapOpenErrno(errno));
      return kNoFile;
    }
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      close(fd);
      SetIoError(kIoAccessDenied);
      return kNoFile;
    }
  }
  FileHandle h = TakeSlot(SlotKind::HostRead);
  if (h == kNoFile) {
    close(fd);
    ReleaseReadAhead(&kept);
    return h;
  }
  FileSlot& s = g_slots[h];
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.fd = fd;
  s.mode = mode;
  s.positioned = S_ISREG(st.st_mode);
  s.identity = st;
  s.readPath = path;
  s.ahead = kept.ahead;
  s.aheadStart = kept.aheadStart;
  s.aheadLength = kept.aheadLength;
  s.aheadGrow = kept.aheadGrow;
  return h;
}

size_t HostRead(FileSlot* s, void* buffer, size_t n) {
  size_t done = 0;
  while (done < n) {
    char* to = static_cast<char*>(buffer) + done;
    const ssize_t r = RetryInterrupted([&] { return read(s->fd, to, n - done); });
    if (r < 0) {
      SetIoError(kIoReadFault);
      break;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

void HostSeek(FileSlot* s, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX) ||
      lseek(s->fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    SetIoError(kIoReadFault);
}

uint64_t HostLength(FileSlot* s) {
  struct stat st;
  if (fstat(s->fd, &st) != 0) {
    SetIoError(kIoReadFault);
    return 0;
  }
  return static_cast<uint64_t>(st.st_size);
}
