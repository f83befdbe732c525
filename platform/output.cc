// output.cc -- output files behind the slot table: created exclusively under
// the target's name or as a temporary beside it, committed by rename or
// erased, the checks that truncating would make, and the end of every slot.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <string>

#include "platform/ahead.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {

// A temporary name is at most kTempBaseRoom bytes of the target's name plus
// the dot, ".dezip-" and the suffix, which stays below every NAME_MAX.
constexpr size_t kTempBaseRoom = 200;
constexpr size_t kTempSuffixLength = 6;
constexpr size_t kTempNameRoom = 1 + kTempBaseRoom + 7 + kTempSuffixLength + 1;
static_assert(kTempNameRoom <= 255);

uint64_t g_randomState = 0;

// The current directory's absolute path, taken again whenever "." is no
// longer the directory it was taken for: new files under relative names are
// made by absolute path, which a later change of directory cannot redirect.
struct KnownDir {
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
};
KnownDir g_cwd;

// True when a read slot holds the file open denying others the right to write.
bool HeldDenyWrite(dev_t dev, ino_t ino) {
  for (const FileSlot& s : g_slots) {
    if (s.kind != SlotKind::HostRead || s.fd < 0) continue;
    uint8_t share = s.mode & 0x70;
    if ((share == 0x10 || share == 0x20) && s.dev == dev && s.ino == ino) return true;
  }
  return false;
}

uint64_t NextRandom() {
  if (g_randomState == 0) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    g_randomState = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                    (static_cast<uint64_t>(getpid()) << 40) ^ reinterpret_cast<uintptr_t>(&now);
  }
  // splitmix64
  uint64_t z = (g_randomState += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A new file under `name` (resolved against `at`; `beneath`: following no
// link) when none of that name exists, with the slot's creation mode,
// registered once it does; -1 with errno set, nothing registered
// (ENAMETOOLONG for a name the table cannot hold: no host takes it).
int CreateNew(FileHandle h, int at, const std::string& name, bool beneath = false) {
  if (name.size() >= kRegisteredRoom) {
    errno = ENAMETOOLONG;
    return -1;
  }
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  const mode_t mode = g_slots[h].createMode;
  HoldFatalSignals();
  const int fd = RetryInterrupted([&] {
    return beneath ? OpenBeneath(at, name.c_str(), kFlags, mode) : openat(at, name.c_str(), kFlags, mode);
  });
  const int e = errno;
  if (fd >= 0) RegisterTemp(h, at, name);
  ReleaseFatalSignals();
  errno = e;
  return fd;
}

// Ends a created slot: the temporary file is no longer ours to remove.
void FinishCreated(FileHandle h) {
  FileSlot* s = &g_slots[h];
  UnregisterTemp(h);
  if (s->fd >= 0) close(s->fd);
  if (s->dirFd >= 0 && !s->rootDir) close(s->dirFd);
  ReleaseSlot(h);
}

FileSlot* CreatedSlot(FileHandle file) {
  FileSlot* s = SlotOf(file);
  if (s == nullptr || s->kind != SlotKind::HostCreated) return nullptr;
  return s;
}

}  // namespace

void ResetHostFiles() {
  HoldWalkArchive(nullptr);
  CloseAllSlots();
  ResetOutputRoot();
  ResetSpaceNotes();
  g_cwd = KnownDir{};
}

void CloseAllSlots() {
  RemoveRegisteredTemps();
  DropParkedRead();
  for (int i = 0; i < kMaxSlots; i++) {
    if (g_slots[i].fd >= 0) close(g_slots[i].fd);
    if (g_slots[i].dirFd >= 0 && !g_slots[i].rootDir) close(g_slots[i].dirFd);
    ReleaseSlot(i);
  }
}

// A fresh temporary name beside the target `base`.
std::string TempName(const std::string& base) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string temp(1, '.');
  temp.append(base, 0, kTempBaseRoom);
  temp.append(".dezip-");
  uint64_t r = NextRandom();
  for (size_t i = 0; i < kTempSuffixLength; i++, r /= 62) temp += kAlphabet[r % 62];
  return temp;
}

// The named temporary file beside the target: a fresh name, created
// exclusively and registered as it comes to exist. False with errno set.
bool CreateNamedTemp(FileHandle h, FileSlot* s) {
  for (int attempt = 0; attempt < 100; attempt++) {
    const std::string temp = TempName(s->targetBase);
    const int fd = CreateNew(h, s->dirFd, temp);
    if (fd >= 0) {
      s->fd = fd;
      s->temp = temp;
      return true;
    }
    if (errno != EEXIST) break;
  }
  return false;
}

// The absolute form of `path`; empty when the current directory has no
// usable path (removed, or too long).
std::string AbsolutePath(const std::string& path) {
  if (path[0] == '/') return path;
  struct stat st;
  if (stat(".", &st) != 0) return {};
  if (!g_cwd.valid || st.st_dev != g_cwd.dev || st.st_ino != g_cwd.ino) {
    char buffer[kHostPathRoom];
    g_cwd.valid = false;
    if (getcwd(buffer, sizeof buffer) == nullptr || buffer[0] != '/') return {};
    g_cwd = {true, st.st_dev, st.st_ino, buffer};
  }
  return g_cwd.path == "/" ? "/" + path : g_cwd.path + "/" + path;
}

// The target is checked as truncating it would: a missing directory on the
// way is 3 (the engine then makes it), a directory, a device or pipe, or an
// unwritable file 5, a file held with deny-write 32. With no file of that
// name the output is made under the name itself, exclusively; else it is a
// new file beside the earlier one, which stays untouched until the commit.
// A link of that name is looked at as the file it names, and replaced.
// `permissions` below 0: 0666 less the umask, or the earlier file's bits.
static FileHandle CreateOutput(const char* name, int permissions) {
  if (RefuseDrive(name, kIoPathNotFound)) return kNoFile;
  std::string path = HostPath(name);
  if (path.empty() || path.back() == '/') {
    // As the host would refuse to create either.
    SetIoError(kIoAccessDenied, path.empty() ? ENOENT : EISDIR);
    return kNoFile;
  }
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  FileHandle h = TakeSlot(SlotKind::HostCreated);
  if (h == kNoFile) return h;
  FileSlot* s = &g_slots[h];
  s->targetBase = base;
  s->ownMode = permissions >= 0;
  s->createMode = permissions >= 0 ? static_cast<mode_t>(permissions & 0777) : 0666;
  const size_t below = BelowOutputRoot(name);
  if (below != kNotBelowRoot) {
    // The common case in one call from the root, refusing any link on the
    // way; without that call, or on any failure, the usual way below.
    const int root = OutputRootFd();
    if (root >= 0) {
      const int fd = CreateNew(h, root, path.substr(below), true);
      if (fd >= 0) {
        s->fd = fd;
        s->dirFd = root;  // kept open until ResetHostFiles, after every slot is closed
        s->rootDir = true;
        s->temp = path.substr(below);
        s->inPlace = true;
        return h;
      }
    }
  } else {
    const std::string absolute = AbsolutePath(path);
    if (!absolute.empty()) {
      // The common case in one call, found by path without opening the
      // directory. Any failure is met again, with its code, the usual way.
      const int fd = CreateNew(h, AT_FDCWD, absolute);
      if (fd >= 0) {
        s->fd = fd;
        s->temp = absolute;
        s->inPlace = true;
        return h;
      }
    }
  }

  s->dirFd = OpenParent(path, &base);
  if (s->dirFd < 0) {
    SetIoError(MapPathErrno(errno), errno);
    FinishCreated(h);
    return kNoFile;
  }
  struct stat st;
  if (fstatat(s->dirFd, base.c_str(), &st, 0) == 0) {
    int code = kIoOk;
    int cause = 0;  // the errno or HostCause behind code
    // A device or a pipe is no file to replace: renaming over it would take
    // its name from whatever else uses it.
    if (!S_ISREG(st.st_mode)) {
      code = kIoAccessDenied;
      cause = S_ISDIR(st.st_mode) ? EISDIR : kCauseNotAFile;
    } else if (HeldDenyWrite(st.st_dev, st.st_ino)) {
      code = kIoSharing;
    } else if (faccessat(s->dirFd, base.c_str(), W_OK, AT_EACCESS) != 0) {
      code = MapPathErrno(cause = errno);
    }
    if (code != kIoOk) {
      SetIoError(code, cause);
      FinishCreated(h);
      return kNoFile;
    }
  } else if (errno != ENOENT) {
    SetIoError(MapPathErrno(errno), errno);
    FinishCreated(h);
    return kNoFile;
  } else {
    const int fd = CreateNew(h, s->dirFd, base);
    if (fd >= 0) {
      s->fd = fd;
      s->temp = base;
      s->inPlace = true;
      return h;
    }
    if (errno != EEXIST) {
      SetIoError(MapPathErrno(errno), errno);
      FinishCreated(h);
      return kNoFile;
    }
    // Made by someone else since the look: an earlier file after all.
  }

  if (CreateNamedTemp(h, s)) return h;
  SetIoError(MapPathErrno(errno), errno);
  FinishCreated(h);
  return kNoFile;
}

FileHandle CreateTruncate(const char* name) { return CreateOutput(name, -1); }

FileHandle CreateTruncateMode(const char* name, uint32_t permissions) {
  return CreateOutput(name, static_cast<int>(permissions & 0777));
}

// A full disk or the file size limit (EFBIG, with SIGXFSZ ignored) gives the
// bytes that went and 101.
size_t HostWrite(FileSlot* s, const void* buffer, size_t n) { return WriteWhole(s->fd, buffer, n); }

size_t WriteWhole(int fd, const void* buffer, size_t n) {
  size_t done = 0;
  while (done < n) {
    const char* from = static_cast<const char*>(buffer) + done;
    const ssize_t r = RetryInterrupted([&] { return write(fd, from, n - done); });
    if (r <= 0) {
      if (r < 0) SetIoError(MapWriteErrno(errno), errno);
      else SetIoError(kIoWriteFault);
      break;
    }
    done += static_cast<size_t>(r);
  }
  return done;
}

void CloseFile(FileHandle file) {
  FileSlot* s = SlotOf(file);
  if (s == nullptr) {
    SetIoError(kIoInvalidHandle);
    return;
  }
  if (s->kind == SlotKind::HostRead && s->positioned && s->fd >= 0) ParkRead(s);
  if (s->fd >= 0) {
    // Linux releases the descriptor even when close reports EINTR.
    if (close(s->fd) != 0 && errno != EINTR) SetIoError(MapWriteErrno(errno), errno);
    s->fd = -1;
  }
  if (s->kind != SlotKind::HostCreated) ReleaseSlot(file);
}

void EraseFile(FileHandle file) {
  FileSlot* s = CreatedSlot(file);
  if (s == nullptr) {
    SetIoError(kIoInvalidHandle);
    return;
  }
  const int at = s->dirFd >= 0 ? s->dirFd : AT_FDCWD;
  HoldFatalSignals();
  if (unlinkat(at, s->temp.c_str(), 0) != 0 && errno != ENOENT) SetIoError(MapPathErrno(errno), errno);
  UnregisterTemp(file);
  ReleaseFatalSignals();
  FinishCreated(file);
}

bool CommitFile(FileHandle file) {
  FileSlot* s = CreatedSlot(file);
  if (s == nullptr) {
    SetIoError(kIoInvalidHandle);
    return false;
  }
  int code = kIoOk;
  int cause = 0;  // the errno behind code
  if (s->fd >= 0) {
    if (close(s->fd) != 0 && errno != EINTR) code = MapWriteErrno(cause = errno);  // never retried, as above
    s->fd = -1;
  }
  if (s->inPlace) {
    // Already under its name; a failed close is the entry's failure.
    if (code != kIoOk) {
      EraseFile(file);
      SetIoError(code, cause);
      return false;
    }
    // Taken out of the sweep's table it is the tree's: from then on its line is owed.
    HoldFatalSignals();
    UnregisterTemp(file);
    ArmCommitLine();
    ReleaseFatalSignals();
    FinishCreated(file);
    return true;
  }
  struct stat st;
  if (code == kIoOk && fstatat(s->dirFd, s->targetBase.c_str(), &st, 0) == 0) {
    // Replacing keeps what truncating would have kept: the permission bits,
    // unless the entry brings its own.
    if (!S_ISREG(st.st_mode)) {
      code = kIoAccessDenied;
      cause = S_ISDIR(st.st_mode) ? EISDIR : kCauseNotAFile;
    } else if (HeldDenyWrite(st.st_dev, st.st_ino)) {
      code = kIoSharing;
    } else if (!s->ownMode && fchmodat(s->dirFd, s->temp.c_str(), st.st_mode & 0777, 0) != 0) {
      code = MapPathErrno(cause = errno);
    }
  }
  HoldFatalSignals();
  if (code == kIoOk && renameat(s->dirFd, s->temp.c_str(), s->dirFd, s->targetBase.c_str()) != 0)
    code = MapPathErrno(cause = errno);
  if (code != kIoOk) unlinkat(s->dirFd, s->temp.c_str(), 0);
  UnregisterTemp(file);
  if (code == kIoOk) ArmCommitLine();
  ReleaseFatalSignals();
  if (code != kIoOk) {
    SetIoError(code, cause);
    FinishCreated(file);
    return false;
  }
  FinishCreated(file);
  return true;
}

