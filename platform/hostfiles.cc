// hostfiles.cc -- host files and directories behind the slot table: opening,
// output through temporary files, sharing, time stamps, errno to DOS codes.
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

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {

// A created slot's unfinished file, in a table that signal handlers can
// walk: fixed size, no allocation, `live` set only once the other fields are
// whole. The name is a temporary name, a new file's own final component, or
// (dirFd AT_FDCWD) a new file's absolute path.
// A temporary name is at most kTempBaseRoom bytes of the target's name plus
// the dot, ".dezip-" and the suffix, which stays below every NAME_MAX.
constexpr size_t kTempBaseRoom = 200;
constexpr size_t kTempSuffixLength = 6;
constexpr size_t kTempNameRoom = 1 + kTempBaseRoom + 7 + kTempSuffixLength + 1;
static_assert(kTempNameRoom <= 255);
constexpr size_t kRegisteredRoom = kHostPathRoom;  // PATH_MAX, with its NUL

struct TempEntry {
  volatile sig_atomic_t live;
  int dirFd;
  char name[kRegisteredRoom];
};
TempEntry g_temps[kMaxSlots];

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

#ifdef O_PATH
constexpr int kDirOpenFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

std::string HostPath(const char* name) {
  std::string p(name);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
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

int OpenRetry(const char* path, int flags) {
  int fd;
  do fd = open(path, flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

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

void Unregister(FileHandle h) { g_temps[h].live = 0; }

// The name must fit the table (shorter than kRegisteredRoom).
void Register(FileHandle h, int dirFd, const std::string& name) {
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
  int fd;
  do fd = beneath ? OpenBeneath(at, name.c_str(), kFlags, mode) : openat(at, name.c_str(), kFlags, mode);
  while (fd < 0 && errno == EINTR);
  const int e = errno;
  if (fd >= 0) Register(h, at, name);
  ReleaseFatalSignals();
  errno = e;
  return fd;
}

// Ends a created slot: the temporary file is no longer ours to remove.
void FinishCreated(FileHandle h) {
  FileSlot* s = &g_slots[h];
  Unregister(h);
  if (s->fd >= 0) close(s->fd);
  if (s->dirFd >= 0 && !s->rootDir) close(s->dirFd);
  ReleaseSlot(h);
}

FileSlot* CreatedSlot(FileHandle file) {
  FileSlot* s = SlotOf(file);
  if (s == nullptr || s->kind != SlotKind::HostCreated) return nullptr;
  return s;
}

int DaysInMonth(int month, int year) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// Codes for the creation of a file or directory, and for a change of directory.
int MapPathErrno(int e) {
  switch (e) {
    case ENOENT: case ENOTDIR: case ENAMETOOLONG: case ELOOP: return kIoPathNotFound;
    case EMFILE: case ENFILE: return kIoTooManyOpen;
    default: return kIoAccessDenied;  // EACCES, EPERM, EISDIR, EROFS, EEXIST, ENOSPC...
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

void ResetHostFiles() {
  CloseAllSlots();
  ResetOutputRoot();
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

FileHandle OpenExisting(const char* name, uint8_t mode) {
  if (NamesDrive(name)) {
    SetIoError(kIoPathNotFound);
    return kNoFile;
  }
  const std::string path = HostPath(name);
  FileSlot kept;  // the parked read-ahead block, when the descriptor is the parked one
  struct stat st;
  int fd = TakeParkedRead(path, &st, &kept);
  if (fd < 0) {
    fd = OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC);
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
  if (NamesDrive(name)) {
    SetIoError(kIoPathNotFound);
    return kNoFile;
  }
  std::string path = HostPath(name);
  if (path.empty() || path.back() == '/') {
    SetIoError(kIoAccessDenied);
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
    SetIoError(MapPathErrno(errno));
    FinishCreated(h);
    return kNoFile;
  }
  struct stat st;
  if (fstatat(s->dirFd, base.c_str(), &st, 0) == 0) {
    int code = kIoOk;
    // A device or a pipe is no file to replace: renaming over it would take
    // its name from whatever else uses it.
    if (!S_ISREG(st.st_mode)) code = kIoAccessDenied;
    else if (HeldDenyWrite(st.st_dev, st.st_ino)) code = kIoSharing;
    else if (faccessat(s->dirFd, base.c_str(), W_OK, AT_EACCESS) != 0) code = MapPathErrno(errno);
    if (code != kIoOk) {
      SetIoError(code);
      FinishCreated(h);
      return kNoFile;
    }
  } else if (errno != ENOENT) {
    SetIoError(MapPathErrno(errno));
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
      SetIoError(MapPathErrno(errno));
      FinishCreated(h);
      return kNoFile;
    }
    // Made by someone else since the look: an earlier file after all.
  }

  if (CreateNamedTemp(h, s)) return h;
  SetIoError(MapPathErrno(errno));
  FinishCreated(h);
  return kNoFile;
}

FileHandle CreateTruncate(const char* name) { return CreateOutput(name, -1); }

FileHandle CreateTruncateMode(const char* name, uint32_t permissions) {
  return CreateOutput(name, static_cast<int>(permissions & 0777));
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

// A full disk or the file size limit (EFBIG, with SIGXFSZ ignored) gives the
// bytes that went and 101.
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

void CloseFile(FileHandle file) {
  FileSlot* s = SlotOf(file);
  if (s == nullptr) {
    SetIoError(kIoInvalidHandle);
    return;
  }
  if (s->kind == SlotKind::HostRead && s->positioned && s->fd >= 0) ParkRead(s);
  if (s->fd >= 0) {
    // Linux releases the descriptor even when close reports EINTR.
    if (close(s->fd) != 0 && errno != EINTR) SetIoError(kIoWriteFault);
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
  if (unlinkat(at, s->temp.c_str(), 0) != 0 && errno != ENOENT) SetIoError(MapPathErrno(errno));
  Unregister(file);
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
  if (s->fd >= 0) {
    if (close(s->fd) != 0 && errno != EINTR) code = kIoWriteFault;
    s->fd = -1;
  }
  if (s->inPlace) {
    // Already under its name; a failed close is the entry's failure.
    if (code != kIoOk) {
      EraseFile(file);
      SetIoError(code);
      return false;
    }
    FinishCreated(file);
    return true;
  }
  struct stat st;
  if (code == kIoOk && fstatat(s->dirFd, s->targetBase.c_str(), &st, 0) == 0) {
    // Replacing keeps what truncating would have kept: the permission bits,
    // unless the entry brings its own.
    if (!S_ISREG(st.st_mode)) code = kIoAccessDenied;
    else if (HeldDenyWrite(st.st_dev, st.st_ino)) code = kIoSharing;
    else if (!s->ownMode && fchmodat(s->dirFd, s->temp.c_str(), st.st_mode & 0777, 0) != 0)
      code = MapPathErrno(errno);
  }
  HoldFatalSignals();
  if (code == kIoOk && renameat(s->dirFd, s->temp.c_str(), s->dirFd, s->targetBase.c_str()) != 0)
    code = MapPathErrno(errno);
  if (code != kIoOk) unlinkat(s->dirFd, s->temp.c_str(), 0);
  Unregister(file);
  ReleaseFatalSignals();
  if (code != kIoOk) {
    SetIoError(code);
    FinishCreated(file);
    return false;
  }
  FinishCreated(file);
  return true;
}

void TakeTimeZone() {
  // Unset, TZ makes the C library stat the zone file at every conversion to
  // look for a change; named, the zone is read once. The same file either way.
  if (std::getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 0);
  tzset();
}

bool DosStampTime(uint32_t dosStamp, time_t* when) {
  int seconds = static_cast<int>(dosStamp & 31) * 2;
  int minute = static_cast<int>((dosStamp >> 5) & 63);
  int hour = static_cast<int>((dosStamp >> 11) & 31);
  int day = static_cast<int>((dosStamp >> 16) & 31);
  int month = static_cast<int>((dosStamp >> 21) & 15);
  int year = 1980 + static_cast<int>(dosStamp >> 25);
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(month, year) || hour > 23 ||
      minute > 59 || seconds > 58)
    return false;
  struct tm local {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = seconds;
  local.tm_isdst = -1;
  *when = mktime(&local);
  return *when != static_cast<time_t>(-1);
}

bool SetFileDateTime(FileHandle file, uint32_t dosStamp) {
  FileSlot* s = SlotOf(file);
  if (s == nullptr || (s->kind != SlotKind::HostRead && s->kind != SlotKind::HostCreated)) return false;
  time_t when;
  if (!DosStampTime(dosStamp, &when)) return false;
  struct timespec times[2];
  times[0].tv_sec = when;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  // The caller ignores a failure, so it leaves LastIoError alone.
  if (s->fd >= 0) return futimens(s->fd, times) == 0;
  if (s->kind == SlotKind::HostCreated) return utimensat(s->dirFd, s->temp.c_str(), times, 0) == 0;
  return false;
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

void* AllocBlock(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) RuntimeError(kIoOutOfMemory, "AllocBlock");
  return p;
}

void FreeBlock(void* block, size_t) { std::free(block); }
