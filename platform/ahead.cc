// ahead.cc -- the worker threads' host and the committer's side of what they
// made ahead (see ahead.h).
#include "platform/ahead.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/ahead_sweep.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {

constexpr FileHandle kAheadArchive = 1000;  // beyond every slot number
constexpr FileHandle kAheadOutput = 1001;

#ifdef O_PATH
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// What the workers share; written by the main thread before they start.
int g_archiveFd = -1;
int g_baseFd = -1;                  // the current directory at the walk's start
std::string g_archivePath;          // the archive's name as the console gave it

IoStatus Failed(int code, int sysErrno = 0) { return IoStatus{code, sysErrno}; }

}  // namespace

// ---- Main thread ----

bool AheadBegin(const char* archiveName) {
  if (NamesDrive(archiveName) || !OutputRootReady()) return false;
  const std::string path = HostPath(archiveName);
  const int fd = RetryInterrupted([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  const int base = open(".", kDirFlags);
  if (base < 0) {
    close(fd);
    return false;
  }
  g_archiveFd = fd;
  g_baseFd = base;
  g_archivePath = archiveName;
  g_sweeping.store(0);
  return true;
}

bool AheadRootReady() { return OutputRootReady(); }

void AheadEnd() {
  if (g_archiveFd >= 0) close(g_archiveFd);
  if (g_baseFd >= 0) close(g_baseFd);
  g_archiveFd = g_baseFd = -1;
  g_archivePath.clear();
  FreeList(g_madeFiles);
  FreeList(g_madeDirs);
  std::lock_guard<std::mutex> hold(g_madeLock);
  g_made.clear();
}

void AheadCommitFile(int slot) {
  SweepItem* item = slot < 0 ? nullptr : ItemAt(g_madeFiles, static_cast<uint32_t>(slot));
  if (item == nullptr || item->state.load() != kItemLive) return;  // a failed entry's, removed
  // Out of the sweep's list it is the tree's: from then on its line is owed.
  HoldFatalSignals();
  item->state.store(kItemFree);
  ArmCommitLine();
  ReleaseFatalSignals();
}

void AheadRemoveFile(int slot) {
  if (slot < 0) return;
  SweepItem* item = ItemAt(g_madeFiles, static_cast<uint32_t>(slot));
  if (item == nullptr || item->state.load() != kItemLive) return;
  unlinkat(g_baseFd, item->name, 0);
  item->state.store(kItemFree);
}

void AheadCommitDirs(const EntryPath& given) {
  std::lock_guard<std::mutex> hold(g_madeLock);
  if (g_made.empty()) return;
  EntryPath room;
  const EntryPath& path = CompletedPath(given, &room);
  for (const PathStep& step : path.Steps) {
    auto made = g_made.find(path.Key(step));
    if (made != g_made.end()) {
      SetItemState(g_madeDirs, static_cast<int>(made->second), kItemFree);
      g_made.erase(made);
    }
  }
}

void AheadSweep() {
  g_sweeping.store(1);
  if (g_baseFd < 0) return;
  SweepListOut(g_madeFiles, g_baseFd, 0);
  SweepListOut(g_madeDirs, g_baseFd, AT_REMOVEDIR);
}

bool AheadMadeMeanwhile(const char* path) {
  struct stat st;
  return g_baseFd >= 0 && lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool AheadKeysFromTerminal() {
  static const bool terminal = isatty(0) == 1;
  return terminal;
}

thread_local sigset_t t_heldMask;

void AheadHoldSignals(bool hold) {
  if (hold) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &t_heldMask);
  } else {
    pthread_sigmask(SIG_SETMASK, &t_heldMask, nullptr);
  }
}

void AheadThreadEnter() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// ---- The worker's host ----

WorkerHost::WorkerHost() : block_(static_cast<uint8_t*>(AllocBlock(kReadAheadSize))) {}

WorkerHost::~WorkerHost() { FreeBlock(block_, kReadAheadSize); }

void WorkerHost::BeginJob(AheadWork* work, int16_t abortKey) {
  work_ = work;
  abortKey_ = abortKey;
  pendingScan_ = -1;
  pos_ = 0;
  outFd_ = -1;
  walkFd_ = -1;
}

void WorkerHost::EndJob() {
  if (outFd_ >= 0) close(outFd_);
  if (walkFd_ >= 0) close(walkFd_);
  outFd_ = walkFd_ = -1;
  work_ = nullptr;
}

void WorkerHost::NeedOrdered() { work_->ordered = true; }

FileHandle WorkerHost::OpenArchive(const char* name, IoStatus* status) {
  if (g_archivePath != name) {
    NeedOrdered();
    *status = Failed(kIoAccessDenied);
    return kNoFile;
  }
  pos_ = 0;
  *status = IoStatus{};
  return kAheadArchive;
}

size_t WorkerHost::Read(FileHandle file, void* buffer, size_t n, IoStatus* status) {
  if (file != kAheadArchive) {
    *status = Failed(kIoReadFault);
    return 0;
  }
  ReadAhead ahead{block_, blockStart_, blockLength_, grow_};
  const size_t done = ReadThrough(ahead, g_archiveFd, &pos_, static_cast<uint8_t*>(buffer), n);
  blockStart_ = ahead.start;
  blockLength_ = ahead.length;
  grow_ = ahead.grow;
  *status = TakeIoStatus();
  return done;
}

// A failed seek is fatal to the engine: here it sends the entry to the
// ordered path, which meets the failure (and reports it) in order.
IoStatus WorkerHost::Seek(FileHandle file, uint64_t offset) {
  if (file != kAheadArchive || offset > static_cast<uint64_t>(INT64_MAX)) {
    NeedOrdered();
    return IoStatus{};
  }
  pos_ = offset;
  return IoStatus{};
}

uint64_t WorkerHost::Length(FileHandle file, IoStatus* status) {
  struct stat st;
  const int fd = file == kAheadArchive ? g_archiveFd : file == kAheadOutput ? outFd_ : -1;
  if (fd < 0 || fstat(fd, &st) != 0) {
    *status = Failed(kIoReadFault, fd < 0 ? 0 : errno);
    return 0;
  }
  *status = IoStatus{};
  return static_cast<uint64_t>(st.st_size);
}

// Below the output root no link on the way is followed, as for the ordered
// path's creation; any failure but a missing directory is the ordered path's.
FileHandle WorkerHost::Create(const char* name, int permissions, IoStatus* status) {
  if (NamesDrive(name)) {
    *status = Failed(kIoPathNotFound);
    return kNoFile;
  }
  const std::string path = HostPath(name);
  if (path.empty() || path.back() == '/') {
    *status = Failed(kIoAccessDenied);
    return kNoFile;
  }
  if (outFd_ >= 0 || path.size() >= kHostPathRoom) {  // one output per entry; a name the sweep can use
    NeedOrdered();
    *status = Failed(kIoTooManyOpen);
    return kNoFile;
  }
  const int slot = TakeItem(g_madeFiles, path);
  if (slot < 0) {
    NeedOrdered();
    *status = Failed(kIoAccessDenied);
    return kNoFile;
  }
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  const mode_t mode = permissions >= 0 ? static_cast<mode_t>(permissions & 0777) : 0666;
  const size_t below = BelowOutputRoot(path.c_str());
  int fd;
  if (below == kNotBelowRoot) {
    fd = RetryInterrupted([&] { return openat(g_baseFd, path.c_str(), kFlags, mode); });
  } else {
    // The root was opened before the workers started (AheadBegin).
    fd = OpenBeneath(OutputRootFd(), path.c_str() + below, kFlags, mode);
    if (fd < 0 && errno == ENOSYS) {
      std::string base;
      const int dir = OpenParent(path, &base);
      fd = dir;
      if (dir >= 0) {
        fd = RetryInterrupted([&] { return openat(dir, base.c_str(), kFlags | O_NOFOLLOW, mode); });
        const int e = errno;
        close(dir);
        errno = e;
      }
    }
  }
  if (fd < 0) {
    const int e = errno;
    SetItemState(g_madeFiles, slot, kItemFree);
    // A missing directory is the walk's to make; anything else, an earlier
    // file above all, is the ordered path's.
    if (e != ENOENT) NeedOrdered();
    *status = Failed(e == ENOENT ? kIoPathNotFound : MapPathErrno(e), e);
    return kNoFile;
  }
  SetItemState(g_madeFiles, slot, kItemLive);
  outFd_ = fd;
  work_->fileSlot = slot;
  *status = IoStatus{};
  return kAheadOutput;
}

size_t WorkerHost::Write(FileHandle file, const void* buffer, size_t n, IoStatus* status) {
  if (file != kAheadOutput || outFd_ < 0) {
    *status = Failed(kIoWriteFault);
    return 0;
  }
  const size_t written = WriteWhole(outFd_, buffer, n);
  *status = TakeIoStatus();
  return written;
}

void WorkerHost::SetModified(FileHandle file, FileTime exact, uint32_t dosStamp) {
  if (file != kAheadOutput || outFd_ < 0) return;
  FileTime when;
  if (!TimeToSet(exact, dosStamp, &when)) return;
  const timespec times[2] = {TimespecOf(when), TimespecOf(when)};
  futimens(outFd_, times);
}

// Failures of the calls the engine treats as fatal send the entry to the
// ordered path instead, where they are met (and reported) in order.
IoStatus WorkerHost::Close(FileHandle file) {
  if (file == kAheadOutput && outFd_ >= 0) {
    if (close(outFd_) != 0 && errno != EINTR) {
      MapWriteErrno(errno);  // a full disk is noted for the run
      NeedOrdered();
    }
    outFd_ = -1;
  }
  return IoStatus{};
}

IoStatus WorkerHost::Erase(FileHandle file) {
  if (file != kAheadOutput) return IoStatus{};
  if (outFd_ >= 0) {
    close(outFd_);
    outFd_ = -1;
  }
  const int slot = work_->fileSlot;
  SweepItem* item = slot < 0 ? nullptr : ItemAt(g_madeFiles, static_cast<uint32_t>(slot));
  if (item != nullptr && item->state.load() == kItemLive) {
    if (unlinkat(g_baseFd, item->name, 0) != 0 && errno != ENOENT) NeedOrdered();
    item->state.store(kItemFree);
  }
  return IoStatus{};
}

// Already under its name; it stays listed until the committer takes it.
IoStatus WorkerHost::Commit(FileHandle file) {
  if (file != kAheadOutput) return Failed(kIoInvalidHandle);
  return IoStatus{};
}

// A link is made by the ordered path only.
IoStatus WorkerHost::MakeLink(const char*, const char*, size_t, FileTime, uint32_t) {
  NeedOrdered();
  return Failed(kIoAccessDenied);
}

// The walk moves a descriptor of this worker's own, never the process's
// current directory, which the main thread may be walking at the same time.
bool WorkerHost::StepsBegin(IoStatus* status) {
  StepsEnd();
  *status = IoStatus{};
  return true;
}

void WorkerHost::StepsEnd() {
  if (walkFd_ >= 0) close(walkFd_);
  walkFd_ = -1;
}

bool WorkerHost::StepInto(const EntryPath& path, const PathStep& step, IoStatus* status) {
  if (step.Step == PathStep::kDrive) {
    *status = Failed(kIoInvalidDrive);
    return false;
  }
  const std::string host = HostPath(path.Component(step).c_str());
  const int at = walkFd_ >= 0 ? walkFd_ : g_baseFd;
  // Below the output root a link on the way is refused, as a missing directory is.
  const int fd = step.Beneath ? OpenComponent(at, host)
                              : RetryInterrupted([&] { return openat(at, host.c_str(), kDirFlags); });
  if (fd < 0) {
    *status = Failed(MapPathErrno(errno), errno);
    return false;
  }
  if (walkFd_ >= 0) close(walkFd_);
  walkFd_ = fd;
  *status = IoStatus{};
  return true;
}

// The directory is listed for the sweep under its key, the one spelling of
// it every step agrees on, relative to the base directory.
bool WorkerHost::StepMake(const EntryPath& path, const PathStep& step, IoStatus* status) {
  const std::string host = HostPath(path.Component(step).c_str());
  const std::string key(path.Key(step));
  const int at = walkFd_ >= 0 ? walkFd_ : g_baseFd;
  // The sweep removes by this path: one it could not name is not made ahead.
  if (step.Step != PathStep::kDirectory || key.size() >= kHostPathRoom) {
    NeedOrdered();
    *status = Failed(kIoPathNotFound);
    return false;
  }
  std::lock_guard<std::mutex> hold(g_madeLock);
  const int slot = TakeItem(g_madeDirs, key);
  if (slot < 0) {
    NeedOrdered();
    *status = Failed(kIoAccessDenied);
    return false;
  }
  const int r = RetryInterrupted([&] { return mkdirat(at, host.c_str(), 0777); });
  if (r != 0) {
    const int e = errno;
    SetItemState(g_madeDirs, slot, kItemFree);
    // Another thread may have made it since this walk found it missing; the
    // walk then enters it, as it would have a moment earlier.
    struct stat st;
    if (e == EEXIST && fstatat(at, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      *status = IoStatus{};
      return true;
    }
    *status = Failed(MapPathErrno(e), e);
    return false;
  }
  SetItemState(g_madeDirs, slot, kItemLive);
  g_made[key] = static_cast<uint32_t>(slot);
  *status = IoStatus{};
  return true;
}

// Safe here: below the root nothing is resolved from the current directory.
bool WorkerHost::DirectoryThere(const char* path) { return ::DirectoryThere(path); }

// Directory times are set by the committer once the walk is over.
void WorkerHost::SetDirectoryModified(const char*, FileTime, uint32_t) { NeedOrdered(); }

// A worker's poll only counts, so that the committer can poll the keyboard
// as often, in order. Once cancelled, it reads as the abort key.
bool WorkerHost::KeyAvailable() {
  work_->polls.store(work_->polls.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  return pendingScan_ >= 0 || work_->cancel.load(std::memory_order_acquire);
}

int WorkerHost::ReadKeyCode() {
  if (pendingScan_ >= 0) {
    const int code = pendingScan_;
    pendingScan_ = -1;
    return code;
  }
  work_->abortTaken = true;
  if (abortKey_ >= 256) {
    pendingScan_ = abortKey_ - 256;
    return 0;
  }
  return abortKey_ < 0 ? 0 : abortKey_;
}

// The committer's replay of the polls sees Ctrl-C.
bool WorkerHost::Interrupted() { return false; }

void WorkerHost::Fatal(int, const char*) { NeedOrdered(); }
