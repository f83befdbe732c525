// reading.cc -- host files opened for reading: the archive's identity for
// sharing and for the parked read-ahead, and the slot's host reads and seeks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/platform_internal.h"

// Opening fills a slot with a descriptor, parked or new, and with the file identity that sharing
// and parking need. Reads then go one of two ways: ReadThrough uses pread at a position its caller
// keeps and leaves the descriptor's offset alone, while HostRead and HostSeek work on that offset.
// A short count can mean the end of the file or a failure, and only the error recorded by
// SetIoError tells them apart.
FileHandle OpenExisting(const char* name, uint8_t mode) {
  if (RefuseDrive(name, kIoPathNotFound)) return kNoFile;
  const std::string path = HostPath(name);
  FileSlot kept;  // the parked read-ahead block, when the descriptor is the parked one
  struct stat st;
  int fd = TakeParkedRead(path, &st, &kept);
  if (fd < 0) {
    fd = RetryInterrupted([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
      SetIoError(MapOpenErrno(errno), errno);
      return kNoFile;
    }
    // A read-only open succeeds on a directory, so the type has to be tested here.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      const int cause = S_ISDIR(st.st_mode) ? EISDIR : errno;
      close(fd);
      SetIoError(kIoAccessDenied, cause);
      return kNoFile;
    }
  }
  FileHandle h = TakeSlot(SlotKind::HostRead);
  if (h == kNoFile) {
    // No slot owns the descriptor or the parked block yet, so both are given back here.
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
  s.readAhead = kept.readAhead;
  return h;
}

size_t ReadThrough(ReadAhead& ahead, int fd, uint64_t* pos, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    // The first comparison keeps the unsigned subtraction from wrapping. With start 8192 and
    // length 8192, position 10000 gives offset 1808 and at most 6384 bytes to copy.
    if (ahead.length > 0 && *pos >= ahead.start && *pos - ahead.start < ahead.length) {
      const size_t offset = static_cast<size_t>(*pos - ahead.start);
      size_t take = ahead.length - offset;
      if (take > n - done) take = n - done;
      std::memcpy(out + done, ahead.block + offset, take);
      done += take;
      *pos += take;
      continue;
    }
    // Only a miss exactly at the block's end counts as reading on: fills then double from 8 KiB to
    // 128 KiB and stay there, while another miss starts at 8 KiB again.
    const bool onward = ahead.length > 0 && *pos == ahead.start + ahead.length;
    const size_t fill = onward ? (ahead.grow * 2 > kReadAheadSize ? kReadAheadSize : ahead.grow * 2)
                               : kReadAheadFirst;
    const size_t want = n - done;
    ssize_t r;
    // A request of a whole block or more reads past what the block held
    // straight into the caller's buffer, so a long copy is not copied twice.
    if (ahead.block == nullptr || want >= fill || n >= kReadAheadSize) {
      r = RetryInterrupted([&] { return pread(fd, out + done, want, static_cast<off_t>(*pos)); });
      if (r > 0) {
        done += static_cast<size_t>(r);
        *pos += static_cast<uint64_t>(r);
      }
    } else {
      r = RetryInterrupted([&] { return pread(fd, ahead.block, fill, static_cast<off_t>(*pos)); });
      if (r >= 0) {
        ahead.start = *pos;
        // At the end of the file this becomes 0, so the empty block matches no later position.
        ahead.length = static_cast<size_t>(r);
        ahead.grow = fill;
      }
    }
    if (r < 0) {
      SetIoError(kIoReadFault, errno);
      break;
    }
    if (r == 0) break;
  }
  return done;
}

size_t HostRead(FileSlot* s, void* buffer, size_t n) {
  size_t done = 0;
  while (done < n) {
    char* to = static_cast<char*>(buffer) + done;
    // One read may bring less than asked, as from a pipe, so the loop goes on until n bytes, the
    // end or an error.
    const ssize_t r = RetryInterrupted([&] { return read(s->fd, to, n - done); });
    if (r < 0) {
      SetIoError(kIoReadFault, errno);
      break;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

void HostSeek(FileSlot* s, uint64_t offset) {
  // A larger offset would turn negative as off_t, so it is refused before the cast.
  if (offset > static_cast<uint64_t>(INT64_MAX) ||
      lseek(s->fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    SetIoError(kIoReadFault, errno);
}

// An empty file gives 0 as well as a failed fstat.
uint64_t HostLength(FileSlot* s) {
  struct stat st;
  if (fstat(s->fd, &st) != 0) {
    SetIoError(kIoReadFault, errno);
    return 0;
  }
  return static_cast<uint64_t>(st.st_size);
}
