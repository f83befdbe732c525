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
#include <string>
#include <thread>

#include "platform/ahead_sweep.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/wake.h"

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

// The worker that made it may not have marked it live yet: it then finds
// it free, and leaves it so.
void AheadCommitDir(AheadDir& dir) {
  const int slot = dir.maker.load();
  if (slot >= 0) SetItemState(g_madeDirs, slot, kItemFree);
}

bool AheadDirHeld(const AheadDir& dir) {
  const int slot = dir.maker.load();
  const SweepItem* item = slot < 0 ? nullptr : ItemAt(g_madeDirs, static_cast<uint32_t>(slot));
  return item != nullptr && item->state.load() != kItemFree;
}

void AheadMark(AheadWork& work, uint32_t bits) {
  if (work.state.fetch_or(bits) & kJobWatched) WakeWord(work.state);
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

WorkerHost::WorkerHost(bool onMainThread)
    : onMainThread_(onMainThread), block_(static_cast<uint8_t*>(AllocBlock(kReadAheadSize))) {}

WorkerHost::~WorkerHost() { FreeBlock(block_, kReadAheadSize); }

void WorkerHost::BeginJob(AheadWork* work, int16_t abortKey) {
  if (onMainThread_) HoldFatalSignals();
  work_ = work;
  abortKey_ = abortKey;
  pendingScan_ = -1;
  pos_ = 0;
  outFd_ = -1;
  CloseWalk();
}

void WorkerHost::EndJob() {
  if (outFd_ >= 0) close(outFd_);
  outFd_ = -1;
  CloseWalk();
  work_ = nullptr;
  if (onMainThread_) ReleaseFatalSignals();  // a signal that came meanwhile acts here
}

void WorkerHost::CloseWalk() {
  if (walkFd_ >= 0) close(walkFd_);
  walkFd_ = -1;
  walkKey_ = childKey_ = 0;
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
  // A directory no step has seen yet is taken to be missing, without a
  // look: the engine then steps along the path, which makes it or finds it.
  const EntryPath* own = work_->path;
  if (own != nullptr && name == own->Text.c_str() && !own->Steps.empty()) {
    const size_t last = own->Steps.size() - 1;
    if (own->Steps[last].Beneath && !work_->dirs[last]->there.load(std::memory_order_acquire)) {
      *status = Failed(kIoPathNotFound);
      return kNoFile;
    }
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
// Steps through directories known to be there take no system call; the first
// one that is not known opens the deepest known one in one call, and only
// what is missing below it is made.
bool WorkerHost::StepsBegin(IoStatus* status) {
  CloseWalk();
  *status = IoStatus{};
  return true;
}

void WorkerHost::StepsEnd() { CloseWalk(); }

int WorkerHost::StepIndex(const EntryPath& path, const PathStep& step) const {
  if (work_->path != &path || !path.Beneath || &step < path.Steps.data() ||
      &step >= path.Steps.data() + path.Steps.size())
    return -1;
  return static_cast<int>(&step - path.Steps.data());
}

int WorkerHost::DirectoryFd(const EntryPath& path, size_t keyLength) {
  const size_t rootEnd = path.RootKeyEnd();
  if (keyLength == 0 || keyLength < rootEnd) return OutputRootFd();
  if (walkFd_ >= 0 && walkKey_ == keyLength) return walkFd_;
  int fd;
  if (walkFd_ >= 0 && childKey_ == keyLength) {
    fd = RetryInterrupted([&] { return openat(walkFd_, childName_.c_str(), kDirFlags | O_NOFOLLOW); });
  } else {
    const int root = OutputRootFd();
    fd = root < 0 ? -1 : OpenDirectoryBelow(root, path.KeyBelowRoot(keyLength));
  }
  if (fd < 0) return -1;
  CloseWalk();
  walkFd_ = fd;
  walkKey_ = keyLength;
  return fd;
}

bool WorkerHost::StepInto(const EntryPath& path, const PathStep& step, IoStatus* status) {
  const int index = StepIndex(path, step);
  if (index < 0 || step.Step == PathStep::kDrive) {
    NeedOrdered();
    *status = Failed(step.Step == PathStep::kDrive ? kIoInvalidDrive : kIoPathNotFound);
    return false;
  }
  // The root's own components, opened before the workers started, and
  // directories known to be there (a "." step is its directory's again).
  if (!step.Beneath || step.KeyLength == 0 || step.KeyLength < path.RootKeyEnd() ||
      work_->dirs[index]->there.load(std::memory_order_acquire)) {
    *status = IoStatus{};
    return true;
  }
  // Not known: StepMake makes it, or finds it there.
  *status = Failed(kIoPathNotFound);
  return false;
}

// The directory is listed for the sweep under its key, the one spelling of
// it every step agrees on, relative to the base directory; its maker's claim
// is published before the mkdir, so that whoever finds it there afterwards
// finds the claim too.
bool WorkerHost::StepMake(const EntryPath& path, const PathStep& step, IoStatus* status) {
  const int index = StepIndex(path, step);
  const std::string key(path.Key(step));
  // The sweep removes by this path: one it could not name is not made ahead.
  if (index < 0 || step.Step != PathStep::kDirectory || key.size() >= kHostPathRoom) {
    NeedOrdered();
    *status = Failed(kIoPathNotFound);
    return false;
  }
  AheadDir& dir = *work_->dirs[index];
  const size_t parentKey = index == 0 ? 0 : path.Steps[static_cast<size_t>(index) - 1].KeyLength;
  const int at = DirectoryFd(path, parentKey);
  if (at < 0) {
    NeedOrdered();
    *status = Failed(MapPathErrno(errno), errno);
    return false;
  }
  const std::string name(path.Text, step.Start, step.Length);
  const int slot = TakeItem(g_madeDirs, key);
  if (slot < 0) {
    NeedOrdered();
    *status = Failed(kIoAccessDenied);
    return false;
  }
  int claimed = -1;
  int r = -1;
  int e = EEXIST;
  if (dir.maker.compare_exchange_strong(claimed, slot)) {
    r = RetryInterrupted([&] { return mkdirat(at, name.c_str(), 0777); });
    e = errno;
    int making = kItemMaking;
    // A commit that came first (the directory found by another entry) leaves it free.
    ItemAt(g_madeDirs, static_cast<uint32_t>(slot))->state.compare_exchange_strong(making, r == 0 ? kItemLive
                                                                                                  : kItemFree);
  } else {
    // Another thread claimed it: its mkdir is over before this one looks.
    SetItemState(g_madeDirs, slot, kItemFree);
    SweepItem* other = ItemAt(g_madeDirs, static_cast<uint32_t>(claimed));
    while (other != nullptr && other->state.load() == kItemMaking) std::this_thread::yield();
  }
  if (r != 0 && e != EEXIST) {
    // The ordered path meets this failure again, and reports it.
    NeedOrdered();
    *status = Failed(MapPathErrno(e), e);
    return false;
  }
  if (r != 0) {
    // There already: entered as long as it is a directory and no link.
    const int fd = RetryInterrupted([&] { return openat(at, name.c_str(), kDirFlags | O_NOFOLLOW); });
    if (fd < 0) {
      NeedOrdered();
      *status = Failed(MapPathErrno(errno), errno);
      return false;
    }
    CloseWalk();
    walkFd_ = fd;
    walkKey_ = step.KeyLength;
  } else {
    childKey_ = step.KeyLength;
    childName_ = name;
  }
  dir.there.store(true, std::memory_order_release);
  *status = IoStatus{};
  return true;
}

// Safe here: below the root nothing is resolved from the current directory.
// The job's own directory, once its steps know it is there, needs no look.
bool WorkerHost::DirectoryThere(const char* path) {
  const EntryPath* own = work_->path;
  if (own != nullptr && path == own->Text.c_str() && own->DirectoryEntry && !own->Steps.empty() &&
      own->Steps.back().Beneath && work_->dirs[own->Steps.size() - 1]->there.load(std::memory_order_acquire))
    return true;
  return ::DirectoryThere(path);
}

// Directory times are set by the committer once the walk is over.
void WorkerHost::SetDirectoryModified(const char*, FileTime, uint32_t) { NeedOrdered(); }

// A worker's poll only counts, so that the committer can poll the keyboard
// as often, in order. Once cancelled, it reads as the abort key.
// While the committer waits on the job, every kPollsPerTick polls wake it
// to replay them.
bool WorkerHost::KeyAvailable() {
  const uint32_t polls = work_->polls.load(std::memory_order_relaxed) + 1;
  work_->polls.store(polls, std::memory_order_release);
  if (polls % kPollsPerTick == 0 && (work_->state.load() & kJobWatched) != 0) {
    work_->state.fetch_add(kJobTick);
    WakeWord(work_->state);
  }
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

void WorkerHost::Progress(uint64_t done, uint64_t total) {
  work_->progressTotal.store(total, std::memory_order_relaxed);
  work_->progressDone.store(done, std::memory_order_relaxed);
}

void WorkerHost::Fatal(int, const char*) { NeedOrdered(); }
