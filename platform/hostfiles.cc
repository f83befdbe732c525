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
#include <string>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {

// A created slot's temporary file, in a table that signal handlers can walk:
// fixed size, no allocation, `live` set only once the other fields are whole.
// The temporary name is at most kTempBaseRoom bytes of the target's name plus
// the dot, ".dezip-" and the suffix, which stays below every NAME_MAX.
constexpr size_t kTempBaseRoom = 200;
constexpr size_t kTempSuffixLength = 6;
constexpr size_t kTempNameRoom = 1 + kTempBaseRoom + 7 + kTempSuffixLength + 1;
static_assert(kTempNameRoom <= 255);

struct TempEntry {
  volatile sig_atomic_t live;
  int dirFd;
  char name[kTempNameRoom];
};
TempEntry g_temps[kMaxSlots];

uint64_t g_randomState = 0;

// Unnamed output files: made with O_TMPFILE and linked onto the target name
// once they are whole. Each way is dropped for the rest of the run the first
// time the host shows it does not have it; a named temporary file is then
// the way, as it is whenever an earlier file of the target's name exists.
bool g_unnamedFiles = true;
bool g_linkEmptyPath = true;  // linkat(fd, "", AT_EMPTY_PATH) needs a capability
bool g_linkProcPath = true;   // linkat of /proc/self/fd/N needs /proc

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

bool NamesDrive(const char* name) { return name[0] != '\0' && name[1] == ':'; }

// Codes for the creation of a file or directory, and for a change of directory.
int MapPathErrno(int e) {
  switch (e) {
    case ENOENT: case ENOTDIR: case ENAMETOOLONG: case ELOOP: return kIoPathNotFound;
    case EMFILE: case ENFILE: return kIoTooManyOpen;
    default: return kIoAccessDenied;  // EACCES, EPERM, EISDIR, EROFS, EEXIST, ENOSPC...
  }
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

void Register(FileHandle h, int dirFd, const std::string& name) {
  g_temps[h].live = 0;
  g_temps[h].dirFd = dirFd;
  std::memcpy(g_temps[h].name, name.c_str(), name.size() + 1);
  g_temps[h].live = 1;
}

// Ends a created slot: the temporary file is no longer ours to remove.
void FinishCreated(FileHandle h) {
  FileSlot* s = &g_slots[h];
  Unregister(h);
  if (s->fd >= 0) close(s->fd);
  if (s->dirFd >= 0) close(s->dirFd);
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

void SetOutputWays(bool unnamed, bool linkEmptyPath, bool linkProcPath) {
  g_unnamedFiles = unnamed;
  g_linkEmptyPath = linkEmptyPath;
  g_linkProcPath = linkProcPath;
}

void RemoveRegisteredTemps() {
  for (TempEntry& t : g_temps) {
    if (t.live) {
      unlinkat(t.dirFd, t.name, 0);
      t.live = 0;
    }
  }
}

void CloseAllSlots() {
  RemoveRegisteredTemps();
  DropParkedRead();
  for (int i = 0; i < kMaxSlots; i++) {
    if (g_slots[i].fd >= 0) close(g_slots[i].fd);
    if (g_slots[i].dirFd >= 0) close(g_slots[i].dirFd);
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
// exclusively and registered before it exists. False with errno set.
bool CreateNamedTemp(FileHandle h, FileSlot* s) {
  for (int attempt = 0; attempt < 100; attempt++) {
    const std::string temp = TempName(s->targetBase);
    // Registered before it exists, so that no moment leaves it unlisted.
    Register(h, s->dirFd, temp);
    int fd;
    do fd = openat(s->dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      s->fd = fd;
      s->temp = temp;
      return true;
    }
    const int e = errno;
    Unregister(h);
    errno = e;
    if (e != EEXIST) break;
  }
  return false;
}

// Links the unnamed file `fd` under `name` in the slot's directory (or the
// absolute `name` while the slot has no directory descriptor): 0, or the
// errno of the way that was tried last. A way the host lacks is dropped.
int LinkUnnamed(FileSlot* s, int fd, const char* name) {
  const int at = s->dirFd >= 0 ? s->dirFd : AT_FDCWD;
  int e = EPERM;
#ifdef AT_EMPTY_PATH
  if (g_linkEmptyPath) {
    if (linkat(fd, "", at, name, AT_EMPTY_PATH) == 0) return 0;
    e = errno;
    if (e != ENOENT && e != EPERM) return e;
    g_linkEmptyPath = false;  // without the capability this is ENOENT
  }
#endif
  if (g_linkProcPath) {
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, at, name, AT_SYMLINK_FOLLOW) == 0) {
      g_linkEmptyPath = false;
      return 0;
    }
    e = errno;
    if (e != ENOENT && e != EPERM && e != EACCES) return e;
    g_linkProcPath = false;
  }
  return e;
}

// Gives an unnamed slot's data a named temporary file, so that the usual
// commit (permission bits of the earlier file, rename) can follow: by a link
// when the host links unnamed files, else by a copy with the same time stamp.
// On failure the code for SetIoError; the slot is then still unnamed.
int NameUnnamed(FileHandle h, FileSlot* s) {
  const int data = s->fd;
  if (s->dirFd < 0) {
    s->dirFd = OpenRetry(s->dirPath.c_str(), kDirOpenFlags);
    if (s->dirFd < 0) return MapPathErrno(errno);
  }
  if (g_linkEmptyPath || g_linkProcPath) {
    for (int attempt = 0; attempt < 100; attempt++) {
      const std::string temp = TempName(s->targetBase);
      Register(h, s->dirFd, temp);
      const int e = LinkUnnamed(s, data, temp.c_str());
      if (e == 0) {
        close(data);
        s->fd = -1;
        s->temp = temp;
        s->unnamed = false;
        return kIoOk;
      }
      Unregister(h);
      if (e != EEXIST) {
        if (g_linkEmptyPath || g_linkProcPath) return MapPathErrno(e);
        break;  // no way to link: copy
      }
    }
    if (g_linkEmptyPath || g_linkProcPath) return MapPathErrno(EEXIST);
  }
  g_unnamedFiles = false;
  struct stat st;
  if (fstat(data, &st) != 0) return kIoWriteFault;
  if (!CreateNamedTemp(h, s)) {
    const int code = MapPathErrno(errno);
    s->fd = data;
    return code;
  }
  const int copy = s->fd;
  int code = kIoOk;
  static char buffer[32768];
  for (off_t at = 0; code == kIoOk;) {
    ssize_t r = pread(data, buffer, sizeof buffer, at);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) code = kIoWriteFault;
    if (r <= 0) break;
    if (HostWrite(s, buffer, static_cast<size_t>(r)) != static_cast<size_t>(r)) code = kIoWriteFault;
    at += r;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (code == kIoOk) futimens(copy, times);
  if (close(copy) != 0 && errno != EINTR && code == kIoOk) code = kIoWriteFault;
  close(data);
  s->fd = -1;
  s->unnamed = false;
  if (code != kIoOk) {
    unlinkat(s->dirFd, s->temp.c_str(), 0);
    Unregister(h);
  }
  return code;
}

// An unnamed output for the absolute `path` in `dir` when no file of that
// name exists, found and made by path (no directory descriptor); false when
// the usual way is to follow, which then meets any failure with its code.
bool CreateUnnamedByPath(FileSlot* s, const std::string& path, const std::string& dir) {
#ifdef O_TMPFILE
  struct stat st;
  if (fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 || errno != ENOENT) return false;
  int fd;
  do fd = openat(AT_FDCWD, dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) g_unnamedFiles = false;
    return false;
  }
  s->fd = fd;
  s->unnamed = true;
  s->dirPath = dir;
  return true;
#else
  (void)s, (void)path, (void)dir;
  g_unnamedFiles = false;
  return false;
#endif
}

// The target is checked as truncating it would: a missing directory on the
// way is 3 (the engine then makes it), a directory, a device or pipe, or an
// unwritable file 5,
// a file held with deny-write 32. Then a new file is made beside it,
// exclusively, so that no earlier file and no stranger's file is touched.
FileHandle CreateTruncate(const char* name) {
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
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  FileHandle h = TakeSlot(SlotKind::HostCreated);
  if (h == kNoFile) return h;
  FileSlot* s = &g_slots[h];
  s->target = path;
  s->targetBase = base;
  if (path[0] == '/' && g_unnamedFiles && CreateUnnamedByPath(s, path, dir)) return h;

  s->dirFd = OpenRetry(dir.c_str(), kDirOpenFlags);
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
  } else if (g_unnamedFiles) {
#ifdef O_TMPFILE
    // No earlier file: an unnamed one, 0666 less the umask like a named one.
    // Any failure here is met again, with its usual code, by the named way.
    int fd;
    do fd = openat(s->dirFd, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      s->fd = fd;
      s->unnamed = true;
      return h;
    }
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) g_unnamedFiles = false;
#else
    g_unnamedFiles = false;
#endif
  }

  if (CreateNamedTemp(h, s)) return h;
  SetIoError(MapPathErrno(errno));
  FinishCreated(h);
  return kNoFile;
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
  int keep = -1;
  if (s->kind == SlotKind::HostCreated && s->unnamed && s->fd >= 0) {
    // Closing the last descriptor would drop the unnamed file: a duplicate
    // keeps it, and the close below reports what closing the file reports.
    keep = fcntl(s->fd, F_DUPFD_CLOEXEC, 0);
    if (keep < 0) return;  // then the descriptor itself stays, until the slot ends
  }
  if (s->fd >= 0) {
    // Linux releases the descriptor even when close reports EINTR.
    if (close(s->fd) != 0 && errno != EINTR) SetIoError(kIoWriteFault);
    s->fd = keep;
  }
  if (s->kind != SlotKind::HostCreated) ReleaseSlot(file);
}

void EraseFile(FileHandle file) {
  FileSlot* s = CreatedSlot(file);
  if (s == nullptr) {
    SetIoError(kIoInvalidHandle);
    return;
  }
  if (!s->unnamed && unlinkat(s->dirFd, s->temp.c_str(), 0) != 0 && errno != ENOENT)
    SetIoError(MapPathErrno(errno));
  FinishCreated(file);
}

bool CommitFile(FileHandle file) {
  FileSlot* s = CreatedSlot(file);
  if (s == nullptr) {
    SetIoError(kIoInvalidHandle);
    return false;
  }
  int code = kIoOk;
  if (s->unnamed) {
    // The name is taken only if it is still free; else, or when the host
    // cannot link the file, it goes the named way below.
    const int e = LinkUnnamed(s, s->fd, (s->dirFd >= 0 ? s->targetBase : s->target).c_str());
    if (e == 0) {
      FinishCreated(file);
      return true;
    }
    if (e == EEXIST || (!g_linkEmptyPath && !g_linkProcPath)) code = NameUnnamed(file, s);
    else code = MapPathErrno(e);
    if (code != kIoOk) {
      SetIoError(code);
      FinishCreated(file);
      return false;
    }
  }
  if (s->fd >= 0) {
    if (close(s->fd) != 0 && errno != EINTR) code = kIoWriteFault;
    s->fd = -1;
  }
  struct stat st;
  if (code == kIoOk && fstatat(s->dirFd, s->targetBase.c_str(), &st, 0) == 0) {
    // Replacing keeps what truncating would have kept: the permission bits.
    if (!S_ISREG(st.st_mode)) code = kIoAccessDenied;
    else if (HeldDenyWrite(st.st_dev, st.st_ino)) code = kIoSharing;
    else if (fchmodat(s->dirFd, s->temp.c_str(), st.st_mode & 0777, 0) != 0) code = MapPathErrno(errno);
  }
  if (code == kIoOk && renameat(s->dirFd, s->temp.c_str(), s->dirFd, s->targetBase.c_str()) != 0)
    code = MapPathErrno(errno);
  if (code != kIoOk) {
    unlinkat(s->dirFd, s->temp.c_str(), 0);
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

bool SetFileDateTime(FileHandle file, uint32_t dosStamp) {
  FileSlot* s = SlotOf(file);
  if (s == nullptr || (s->kind != SlotKind::HostRead && s->kind != SlotKind::HostCreated)) return false;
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
  time_t when = mktime(&local);
  if (when == static_cast<time_t>(-1)) return false;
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
