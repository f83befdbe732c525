// hostfiles.cc -- host files and directories behind the slot table.
// (First cut: reading, closing, memory and the fatal report. Output files,
// sharing, directories and errno mapping are completed with the platform.)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {

std::string HostPath(const char* name) {
  std::string p(name);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

bool NamesDrive(const char* name) { return name[0] != '\0' && name[1] == ':'; }

int MapErrno(int e) {
  switch (e) {
    case ENOENT: return kIoFileNotFound;
    case ENOTDIR: case ENAMETOOLONG: return kIoPathNotFound;
    case EACCES: case EPERM: case EISDIR: case EROFS: return kIoAccessDenied;
    case EMFILE: case ENFILE: return kIoTooManyOpen;
    default: return kIoReadFault;
  }
}

}  // namespace

FileHandle OpenExisting(const char* name, uint8_t mode) {
  if (NamesDrive(name)) {
    SetIoError(kIoPathNotFound);
    return kNoFile;
  }
  int fd;
  do fd = open(HostPath(name).c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetIoError(MapErrno(errno));
    return kNoFile;
  }
  FileHandle h = TakeSlot(SlotKind::HostRead);
  if (h == kNoFile) {
    close(fd);
    return h;
  }
  struct stat st;
  if (fstat(fd, &st) == 0) {
    g_slots[h].dev = st.st_dev;
    g_slots[h].ino = st.st_ino;
  }
  g_slots[h].fd = fd;
  g_slots[h].mode = mode;
  return h;
}

size_t HostRead(FileSlot* s, void* buffer, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = read(s->fd, static_cast<char*>(buffer) + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      SetIoError(kIoReadFault);
      break;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

size_t HostWrite(FileSlot* s, const void* buffer, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = write(s->fd, static_cast<const char*>(buffer) + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      SetIoError(kIoWriteFault);
      break;
    }
    done += static_cast<size_t>(r);
  }
  return done;
}

void HostSeek(FileSlot* s, uint64_t offset) {
  if (lseek(s->fd, static_cast<off_t>(offset), SEEK_SET) < 0) SetIoError(kIoReadFault);
}

uint64_t HostLength(FileSlot* s) {
  struct stat st;
  if (fstat(s->fd, &st) != 0) {
    SetIoError(kIoReadFault);
    return 0;
  }
  return static_cast<uint64_t>(st.st_size);
}

void CloseFile(FileHandle file) {
  FileSlot* s = SlotOf(file);
  if (s == nullptr) return;
  if (s->fd >= 0) {
    if (close(s->fd) != 0 && errno != EINTR) SetIoError(kIoWriteFault);
    s->fd = -1;
  }
  if (s->kind != SlotKind::HostCreated) ReleaseSlot(file);
}

void* AllocBlock(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) RuntimeError(kIoOutOfMemory, "AllocBlock");
  return p;
}

void FreeBlock(void* block, size_t) { std::free(block); }

void RuntimeError(int code, const char* where) {
  std::fflush(stdout);
  std::printf("Runtime error %d at %s.\n", code, where);
  std::fflush(stdout);
  std::_Exit(code);
}

void CheckFatal(const char* where) {
  int code = LastIoError();
  if (code != 0) RuntimeError(code, where);
}

void PlatformReset() {
  for (int i = 0; i < kMaxSlots; i++) {
    if (g_slots[i].fd >= 0) close(g_slots[i].fd);
    if (!g_slots[i].temp.empty()) unlink(g_slots[i].temp.c_str());
    ReleaseSlot(i);
  }
  LastIoError();
}
