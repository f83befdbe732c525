// beneath.cc -- the output root and what lies below it, reached without
// following symbolic links: directories on the way, symbolic links made from
// entries, exact file times and directory times.
//
// Below the root a path is resolved in one openat2 call with
// RESOLVE_NO_SYMLINKS where the kernel has it, else one component at a time
// with openat(O_NOFOLLOW | O_DIRECTORY); either way a link met on the way
// fails the call instead of being checked first and used later.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef SYS_openat2
#include <linux/openat2.h>
#endif

#include <cerrno>
#include <climits>
#include <atomic>
#include <cstring>
#include <string>

#include "platform/entry_path.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {

#ifdef O_PATH
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
// A link's text with its NUL must fit the host's path limit.
constexpr size_t kLinkTextRoom = PATH_MAX;

bool g_rootSet = false;
std::string g_rootPrefix;  // as given, separator included
int g_rootFd = -1;         // the root, opened at its first use; -1 until then
// False once the kernel said it has none; worker threads read it too.
std::atomic<bool> g_haveOpenat2{true};

// One openat2 below `at` refusing every link (and any step out of `at`); -1
// with errno ENOSYS when the kernel cannot do it.
int OpenAt2(int at, const char* rel, int flags, mode_t mode) {
#ifdef SYS_openat2
  if (g_haveOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const long r = RetryInterrupted([&] { return syscall(SYS_openat2, at, rel, &how, sizeof how); });
    if (r >= 0) return static_cast<int>(r);
    // A seccomp filter may answer EPERM for an unknown call.
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
    if (errno == ENOSYS) g_haveOpenat2.store(false, std::memory_order_relaxed);
  }
#else
  (void)at; (void)rel; (void)flags; (void)mode;
#endif
  errno = ENOSYS;
  return -1;
}

}  // namespace

int OpenComponent(int at, const std::string& name) {
  if (name == "..") {
    errno = EXDEV;
    return -1;
  }
  return RetryInterrupted([&] { return openat(at, name.c_str(), kDirFlags | O_NOFOLLOW); });
}

int OpenDirectoryBelow(int at, const std::string& relDir) {
  if (relDir.empty()) return fcntl(at, F_DUPFD_CLOEXEC, 0);
  int fd = OpenAt2(at, relDir.c_str(), kDirFlags, 0);
  if (fd >= 0 || errno != ENOSYS) return fd;
  fd = fcntl(at, F_DUPFD_CLOEXEC, 0);
  size_t start = 0;
  while (fd >= 0 && start <= relDir.size()) {
    size_t end = relDir.find('/', start);
    if (end == std::string::npos) end = relDir.size();
    if (end > start && relDir.compare(start, end - start, ".") != 0) {
      const int next = OpenComponent(fd, relDir.substr(start, end - start));
      const int e = errno;
      close(fd);
      errno = e;
      fd = next;
    }
    start = end + 1;
  }
  return fd;
}

// From the deepest step up, the first directory there ends the search; each
// missing one below it is then made and entered. Anything out of the common
// way (a step that is no plain directory below the root, a name leaving the
// target, a directory made meanwhile by another thread, a link, a failure)
// gives false, and the steps then meet it as they always did.
bool MakeDirectoriesBelowRoot(const EntryPath& path) {
  if (!path.Complete || !path.Beneath || path.LeavesTarget) return false;
  const size_t count = path.Steps.size();
  size_t first = 0;
  while (first < count && !path.Steps[first].Beneath) {
    if (path.Steps[first].Step == PathStep::kDrive) return false;  // refused by the steps, not made
    first++;
  }
  if (first == count) return false;
  for (size_t i = first; i < count; i++)
    if (path.Steps[i].Step != PathStep::kDirectory) return false;
  const int root = OutputRootFd();
  if (root < 0) return false;
  const size_t rootEnd = path.RootKeyEnd();
  // A file's own directory is not looked for: the engine asks only once the
  // file could not be made for a missing directory. Should it be there after
  // all, its mkdirat fails below and the steps take over.
  size_t there = path.DirectoryEntry ? count : count - 1;  // steps [first, there) are there
  int fd = -1;
  while (there > first) {
    fd = OpenDirectoryBelow(root, path.KeyBelowRoot(path.Steps[there - 1].KeyLength));
    if (fd >= 0) break;
    if (errno != ENOENT) return false;
    there--;
  }
  if (fd < 0) fd = OpenDirectoryBelow(root, std::string());
  if (fd < 0) return false;
  // The key reached so far: a "." step repeats it, and is not made again.
  uint32_t madeKey = there > first ? path.Steps[there - 1].KeyLength : 0;
  for (size_t i = there; i < count; i++) {
    const PathStep& s = path.Steps[i];
    if (s.KeyLength <= rootEnd || s.KeyLength == madeKey) continue;
    const std::string name = path.Component(s);
    if (RetryInterrupted([&] { return mkdirat(fd, name.c_str(), 0777); }) != 0) {
      close(fd);
      return false;
    }
    madeKey = s.KeyLength;
    if (i + 1 == count) break;
    const int next = OpenComponent(fd, name);
    close(fd);
    if (next < 0) return false;
    fd = next;
  }
  close(fd);
  return true;
}

int OpenParent(const std::string& path, std::string* base) {
  const size_t below = BelowOutputRoot(path.c_str());
  const size_t slash = path.rfind('/');
  *base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (below == kNotBelowRoot || (slash != std::string::npos && slash + 1 < below)) {
    // The root's own name, or no root: as typed.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return RetryInterrupted([&] { return open(dir.c_str(), kDirFlags); });
  }
  // A name right below the root is found in the root's own descriptor, never
  // by its path again, which a change of the current directory would move.
  const int root = OutputRootFd();
  if (root < 0) return -1;
  const std::string relDir =
      slash == std::string::npos || slash < below ? std::string() : path.substr(below, slash - below);
  return OpenDirectoryBelow(root, relDir);
}

timespec TimespecOf(FileTime t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t.seconds);
  ts.tv_nsec = static_cast<long>(t.nanos);
  return ts;
}

namespace {

bool Representable(FileTime t) {
  return t.nanos < 1000000000 && static_cast<int64_t>(static_cast<time_t>(t.seconds)) == t.seconds;
}

}  // namespace

bool TimeToSet(FileTime exact, uint32_t dosStamp, FileTime* when) {
  if (exact.known && Representable(exact)) {
    *when = exact;
    return true;
  }
  time_t t;
  if (!DosStampTime(dosStamp, &t)) return false;
  *when = FileTime{true, static_cast<int64_t>(t), 0};
  return true;
}

void SetOutputRoot(const char* prefix) {
  ResetOutputRoot();
  if (prefix == nullptr) return;
  g_rootSet = true;
  g_rootPrefix = prefix;
}

void ResetOutputRoot() {
  // A created file still open may name its file against the root's
  // descriptor: that one then stays open rather than dangling.
  bool inUse = false;
  for (const FileSlot& s : g_slots) inUse = inUse || (s.kind == SlotKind::HostCreated && s.rootDir);
  if (g_rootFd >= 0 && !inUse) close(g_rootFd);
  g_rootFd = -1;
  g_rootSet = false;
  g_rootPrefix.clear();
}

size_t BelowOutputRoot(const char* path) {
  if (!g_rootSet) return kNotBelowRoot;
  // '\' and '/' are one separator: the path may be in either form.
  for (size_t i = 0; i < g_rootPrefix.size(); i++) {
    const char a = path[i] == '\\' ? '/' : path[i];
    const char b = g_rootPrefix[i] == '\\' ? '/' : g_rootPrefix[i];
    if (a != b) return kNotBelowRoot;  // also at the end of path
  }
  return g_rootPrefix.size();
}

int OutputRootFd() {
  if (g_rootFd >= 0) return g_rootFd;
  if (!g_rootSet) {
    errno = ENOENT;
    return -1;
  }
  const std::string full = HostPath(g_rootPrefix.c_str());
  size_t end = full.size();
  while (end > 1 && full[end - 1] == '/') end--;
  const std::string dir = end == 0 ? std::string(".") : full.substr(0, end);
  const int fd = RetryInterrupted([&] { return open(dir.c_str(), kDirFlags); });
  g_rootFd = fd;
  return fd;
}

bool OutputRootReady() { return !g_rootSet || OutputRootFd() >= 0; }

int OpenBeneath(int at, const char* rel, int flags, mode_t mode) {
  return OpenAt2(at, rel, flags, mode);
}

bool ChangeDirBelow(const char* component) {
  const int fd = OpenComponent(AT_FDCWD, HostPath(component));
  if (fd < 0 || fchdir(fd) != 0) {
    SetIoError(MapPathErrno(errno), errno);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

bool MakeLink(const char* name, const char* text, size_t n, FileTime time, uint32_t dosStamp) {
  if (RefuseDrive(name, kIoPathNotFound)) return false;
  if (name[0] == '\0') {
    SetIoError(kIoAccessDenied, ENOENT);
    return false;
  }
  if (n == 0 || n >= kLinkTextRoom || std::memchr(text, '\0', n) != nullptr) {
    SetIoError(kIoAccessDenied, kCauseLinkText);
    return false;
  }
  const std::string path = HostPath(name);
  if (path.back() == '/') {
    SetIoError(kIoAccessDenied, EISDIR);
    return false;
  }
  std::string base;
  const int dirFd = OpenParent(path, &base);
  if (dirFd < 0) {
    SetIoError(MapPathErrno(errno), errno);
    return false;
  }
  int code = kIoOk;
  int cause = 0;  // the errno behind code
  struct stat st;
  // Only a file or a link is replaced, as CreateTruncate replaces only files.
  if (fstatat(dirFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISLNK(st.st_mode)) {
    code = kIoAccessDenied;
    cause = S_ISDIR(st.st_mode) ? EISDIR : kCauseNotAFile;
  }
  const std::string target(text, n);
  std::string temp;
  if (code == kIoOk) {
    code = kIoAccessDenied;
    cause = EEXIST;  // should every temporary name be taken
    for (int attempt = 0; attempt < 100; attempt++) {
      temp = TempName(base);
      HoldFatalSignals();
      const bool made = symlinkat(target.c_str(), dirFd, temp.c_str()) == 0;
      const int e = errno;
      if (made) RegisterLinkTemp(dirFd, temp);
      ReleaseFatalSignals();
      if (made) {
        code = kIoOk;
        break;
      }
      if (e != EEXIST) {
        code = MapPathErrno(cause = e);
        break;
      }
    }
  }
  if (code == kIoOk) {
    FileTime when;
    if (TimeToSet(time, dosStamp, &when)) {
      const timespec times[2] = {TimespecOf(when), TimespecOf(when)};
      utimensat(dirFd, temp.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    HoldFatalSignals();
    if (renameat(dirFd, temp.c_str(), dirFd, base.c_str()) != 0) {
      code = MapPathErrno(cause = errno);
      unlinkat(dirFd, temp.c_str(), 0);
    } else {
      ArmCommitLine();
    }
    UnregisterLinkTemp();
    ReleaseFatalSignals();
  }
  close(dirFd);
  if (code != kIoOk) SetIoError(code, cause);
  return code == kIoOk;
}

bool SetFileTime(FileHandle file, FileTime time) {
  FileSlot* s = SlotOf(file);
  const int fd = s != nullptr ? s->fd : -1;
  if (fd < 0 || !time.known || !Representable(time)) return false;
  const timespec times[2] = {TimespecOf(time), TimespecOf(time)};
  return futimens(fd, times) == 0;
}

namespace {

// The directory holding the directory `name` (a trailing separator allowed),
// opened as OpenParent opens it, with the final component in *base when
// that is a directory and not a link; -1 otherwise (a drive name, a link on
// the way below the root, anything else there or nothing).
int ParentOfDirectory(const char* name, std::string* base) {
  if (NamesDrive(name)) return -1;
  std::string path = HostPath(name);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return -1;
  const int dirFd = OpenParent(path, base);
  if (dirFd < 0) return -1;
  struct stat st;
  if (fstatat(dirFd, base->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return dirFd;
  close(dirFd);
  return -1;
}

}  // namespace

bool DirectoryThere(const char* name) {
  std::string base;
  const int dirFd = ParentOfDirectory(name, &base);
  if (dirFd < 0) return false;
  close(dirFd);
  return true;
}

bool SetDirectoryTime(const char* name, FileTime time, uint32_t dosStamp) {
  FileTime when;
  if (!TimeToSet(time, dosStamp, &when)) return false;  // no error: the caller ignores a failure
  std::string base;
  const int dirFd = ParentOfDirectory(name, &base);
  if (dirFd < 0) return false;
  const timespec times[2] = {TimespecOf(when), TimespecOf(when)};
  const bool done = utimensat(dirFd, base.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
  close(dirFd);
  return done;
}
