// ahead.cc -- worker threads' files and directories, the sweep of what they
// made, and key polls that count or replay (see ahead.h).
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
#include <unordered_map>

#include "platform/ahead_internal.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

thread_local constinit AheadJobState* t_aheadJob = nullptr;
thread_local constinit bool t_keysInjected = false;

// One worker thread's platform state; lives in the thread's storage.
struct AheadJobState {
  AheadWork* work = nullptr;
  int16_t abortKey = -1;
  int pendingScan = -1;         // second half of an extended abort key
  // The archive as this job reads it: its own position and read-ahead block.
  uint64_t pos = 0;
  uint8_t* block = nullptr;     // kBlockSize bytes, taken once per thread
  uint64_t blockStart = 0;
  size_t blockLength = 0;
  size_t grow = 0;              // size of the last fill; the next sequential one doubles it
  // The output: a new file under its final name.
  int outFd = -1;
  // The directory walk: the directory a ChangeDir reached (-1: the base) and
  // its path as the walk spelled it (relative to the base, or absolute).
  int walkFd = -1;
  std::string walkPath;
};

namespace {

constexpr FileHandle kAheadArchive = 1000;  // beyond every slot number
constexpr FileHandle kAheadOutput = 1001;
constexpr size_t kBlockSize = 128 * 1024;
constexpr size_t kFirstFill = 8 * 1024;

thread_local AheadJobState t_state;

// What the workers share; written by the main thread before they start.
int g_archiveFd = -1;
int g_baseFd = -1;                  // the current directory at the walk's start
std::string g_archivePath;          // the archive's name as the console gave it

// A list of things made ahead that a sweep may have to remove, append-only,
// in chunks that are never moved: a signal handler walks it while workers add
// to it. An item's `state` is written last by whoever fills it.
enum ItemState : int { kItemFree = 0, kItemMaking = 1, kItemLive = 2 };
struct SweepItem {
  std::atomic<int> state;
  char* name;  // relative to g_baseFd, or absolute; freed by the main thread only
};
constexpr uint32_t kChunkItems = 4096;
constexpr uint32_t kChunks = 1024;  // 4 M items: far beyond any look-ahead's reach
struct SweepList {
  std::atomic<SweepItem*> chunks[kChunks];
  std::atomic<uint32_t> count;
  std::mutex grow;  // guards the allocation of chunks
};
SweepList g_files{};
SweepList g_dirs{};
// Set once a sweep begins: from then on no worker makes a file or directory.
std::atomic<int> g_sweeping{0};

// Directories made ahead and not yet committed: their walk path to their
// sweep slot. Workers add; the committer takes out.
std::mutex g_madeLock;
std::unordered_map<std::string, uint32_t> g_made;

thread_local uint32_t t_creates = 0;

// Main thread's key plan (AheadInjectKey).
thread_local uint32_t t_injectSkip = 0;
thread_local int t_injectCode = -1;
thread_local int t_injectScan = -1;

SweepItem* ItemAt(SweepList& list, uint32_t index) {
  SweepItem* chunk = list.chunks[index / kChunkItems].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk[index % kChunkItems];
}

// A new item in the making, or -1 when the list is full or a sweep began.
int TakeItem(SweepList& list, const std::string& name) {
  const uint32_t index = list.count.fetch_add(1);
  if (index >= kChunks * kChunkItems) return -1;
  std::atomic<SweepItem*>& chunk = list.chunks[index / kChunkItems];
  if (chunk.load(std::memory_order_acquire) == nullptr) {
    std::lock_guard<std::mutex> hold(list.grow);
    if (chunk.load() == nullptr) chunk.store(new SweepItem[kChunkItems]());
  }
  SweepItem* item = ItemAt(list, index);
  item->name = strdup(name.c_str());
  if (item->name == nullptr) return -1;
  item->state.store(kItemMaking);
  // A sweep that began before this point has passed or waits for the item;
  // one that begins later sees it making and waits.
  if (g_sweeping.load()) {
    item->state.store(kItemFree);
    return -1;
  }
  return static_cast<int>(index);
}

void SetItemState(SweepList& list, int index, int state) {
  if (index < 0) return;
  SweepItem* item = ItemAt(list, static_cast<uint32_t>(index));
  if (item != nullptr) item->state.store(state);
}

// Newest first; waits for items still in the making. Async-signal-safe.
void SweepListOut(SweepList& list, int flags) {
  uint32_t count = list.count.load();
  if (count > kChunks * kChunkItems) count = kChunks * kChunkItems;
  for (uint32_t i = count; i-- > 0;) {
    SweepItem* item = ItemAt(list, i);
    if (item == nullptr) continue;
    int state;
    while ((state = item->state.load()) == kItemMaking) {
    }
    if (state == kItemLive) {
      unlinkat(g_baseFd, item->name, flags);
      item->state.store(kItemFree);
    }
  }
}

void FreeList(SweepList& list) {
  for (std::atomic<SweepItem*>& chunk : list.chunks) {
    SweepItem* items = chunk.load();
    if (items == nullptr) continue;
    for (uint32_t i = 0; i < kChunkItems; i++) std::free(items[i].name);
    delete[] items;
    chunk.store(nullptr);
  }
  list.count.store(0);
}

// The walk's path one component further; "." stays where it is, so that
// every spelling of a directory gives one key.
std::string JoinWalk(const std::string& at, const char* component) {
  if (std::strcmp(component, ".") == 0) return at.empty() ? "." : at;
  std::string joined(at == "." ? std::string() : at);
  if (!joined.empty() && joined != "/") joined += '/';
  joined.append(component);
  return joined;
}

// Everything only the committer may decide.
void NeedOrdered() {
  if (t_aheadJob != nullptr) t_aheadJob->work->ordered = true;
}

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
#ifdef O_PATH
  const int base = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  const int base = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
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
  FreeList(g_files);
  FreeList(g_dirs);
  std::lock_guard<std::mutex> hold(g_madeLock);
  g_made.clear();
}

void AheadCommitFile(int slot) { SetItemState(g_files, slot, kItemFree); }

void AheadRemoveFile(int slot) {
  if (slot < 0) return;
  SweepItem* item = ItemAt(g_files, static_cast<uint32_t>(slot));
  if (item == nullptr || item->state.load() != kItemLive) return;
  unlinkat(g_baseFd, item->name, 0);
  item->state.store(kItemFree);
}

void AheadCommitDirs(const char* targetPath) {
  {
    std::lock_guard<std::mutex> hold(g_madeLock);
    if (g_made.empty()) return;
  }
  // The walk's own spelling of each directory on the way (WalkDirectories).
  std::string path(targetPath);
  for (char& c : path)
    if (c == '/') c = '\\';
  const size_t finalStart = path.rfind('\\');
  if (finalStart == std::string::npos) return;
  std::string at;
  size_t start = 0;
  bool first = true;
  std::lock_guard<std::mutex> hold(g_madeLock);
  while (start <= finalStart) {
    const size_t end = path.find('\\', start);
    const std::string token = path.substr(start, end - start);
    start = end + 1;
    if (first) {
      first = false;
      if (token.empty()) {
        at.assign(1, '/');
        continue;
      }
      if (NamesDrive(token.c_str())) return;
    }
    if (token.empty()) continue;
    at = JoinWalk(at, token.c_str());
    auto made = g_made.find(at);
    if (made != g_made.end()) {
      SetItemState(g_dirs, static_cast<int>(made->second), kItemFree);
      g_made.erase(made);
    }
  }
}

void AheadSweep() {
  g_sweeping.store(1);
  if (g_baseFd < 0) return;
  SweepListOut(g_files, 0);
  SweepListOut(g_dirs, AT_REMOVEDIR);
}

void AheadInjectKey(uint32_t skip, int code) {
  t_injectSkip = skip;
  t_injectCode = code;
  t_injectScan = -1;
  t_keysInjected = code >= 0 || skip > 0;
}

bool AheadKeyInjected() { return t_keysInjected; }

bool AheadMadeMeanwhile(const char* path) {
  struct stat st;
  return g_baseFd >= 0 && lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool AheadKeysFromTerminal() {
  static const bool terminal = isatty(0) == 1;
  return terminal;
}

uint32_t AheadCreateCount() { return t_creates; }

void AheadNoteCreate() { t_creates++; }

// ---- Worker threads ----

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

void AheadThreadLeave() {
  AheadJobState& s = t_state;
  if (s.block != nullptr) FreeBlock(s.block, kBlockSize);
  s.block = nullptr;
  s.blockLength = 0;
}

void AheadJobBegin(AheadWork* work, int16_t abortKey) {
  AheadJobState& s = t_state;
  if (s.block == nullptr) s.block = static_cast<uint8_t*>(AllocBlock(kBlockSize));
  s.work = work;
  s.abortKey = abortKey;
  s.pendingScan = -1;
  s.pos = 0;
  s.outFd = -1;
  s.walkFd = -1;
  s.walkPath.clear();
  t_creates = 0;
  t_aheadJob = &s;
}

void AheadJobEnd() {
  AheadJobState& s = t_state;
  if (s.outFd >= 0) close(s.outFd);
  if (s.walkFd >= 0) close(s.walkFd);
  s.outFd = s.walkFd = -1;
  s.work->reachedCreate = t_creates > 0;
  s.work = nullptr;
  t_aheadJob = nullptr;
}

// ---- Worker forms of the platform calls ----

FileHandle AheadOpenExisting(const char* name) {
  if (g_archivePath != name) {
    NeedOrdered();
    SetIoError(kIoAccessDenied);
    return kNoFile;
  }
  t_aheadJob->pos = 0;
  return kAheadArchive;
}

size_t AheadReadBlock(FileHandle file, void* buffer, size_t n) {
  AheadJobState& s = *t_aheadJob;
  if (file != kAheadArchive) {
    SetIoError(kIoReadFault);
    return 0;
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < n) {
    if (s.blockLength > 0 && s.pos >= s.blockStart && s.pos - s.blockStart < s.blockLength) {
      const size_t offset = static_cast<size_t>(s.pos - s.blockStart);
      size_t take = s.blockLength - offset;
      if (take > n - done) take = n - done;
      std::memcpy(out + done, s.block + offset, take);
      done += take;
      s.pos += take;
      continue;
    }
    const bool onward = s.blockLength > 0 && s.pos == s.blockStart + s.blockLength;
    const size_t fill = onward ? (s.grow * 2 > kBlockSize ? kBlockSize : s.grow * 2) : kFirstFill;
    const size_t want = n - done;
    ssize_t r;
    if (want >= fill) {
      r = RetryInterrupted([&] { return pread(g_archiveFd, out + done, want, static_cast<off_t>(s.pos)); });
      if (r > 0) {
        done += static_cast<size_t>(r);
        s.pos += static_cast<uint64_t>(r);
      }
    } else {
      r = RetryInterrupted([&] { return pread(g_archiveFd, s.block, fill, static_cast<off_t>(s.pos)); });
      if (r >= 0) {
        s.blockStart = s.pos;
        s.blockLength = static_cast<size_t>(r);
        s.grow = fill;
      }
    }
    if (r < 0) {
      SetIoError(kIoReadFault);
      break;
    }
    if (r == 0) break;
  }
  return done;
}

// The engine treats a failed seek as fatal: here it sends the entry to the
// ordered path, which meets the failure (and reports it) in order.
void AheadSeekAbsolute(FileHandle file, uint64_t offset) {
  if (file != kAheadArchive || offset > static_cast<uint64_t>(INT64_MAX)) {
    NeedOrdered();
    return;
  }
  t_aheadJob->pos = offset;
}

uint64_t AheadFileLength(FileHandle file) {
  struct stat st;
  const int fd = file == kAheadArchive ? g_archiveFd : file == kAheadOutput ? t_aheadJob->outFd : -1;
  if (fd < 0 || fstat(fd, &st) != 0) {
    SetIoError(kIoReadFault);
    return 0;
  }
  return static_cast<uint64_t>(st.st_size);
}

// Below the output root no link on the way is followed, as for the ordered
// path's creation; any failure but a missing directory is the ordered path's.
FileHandle AheadCreateTruncate(const char* name, int permissions) {
  AheadJobState& s = *t_aheadJob;
  t_creates++;
  if (RefuseDrive(name, kIoPathNotFound)) return kNoFile;
  const std::string path = HostPath(name);
  if (path.empty() || path.back() == '/') {
    SetIoError(kIoAccessDenied);
    return kNoFile;
  }
  if (s.outFd >= 0 || path.size() >= kHostPathRoom) {  // one output per entry; a name the sweep can use
    NeedOrdered();
    SetIoError(kIoTooManyOpen);
    return kNoFile;
  }
  const int slot = TakeItem(g_files, path);
  if (slot < 0) {
    NeedOrdered();
    SetIoError(kIoAccessDenied);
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
    SetItemState(g_files, slot, kItemFree);
    // A missing directory is the walk's to make; anything else, an earlier
    // file above all, is the ordered path's.
    if (e == ENOENT) {
      SetIoError(kIoPathNotFound);
    } else {
      NeedOrdered();
      SetIoError(MapPathErrno(e));
    }
    return kNoFile;
  }
  SetItemState(g_files, slot, kItemLive);
  s.outFd = fd;
  s.work->fileSlot = slot;
  return kAheadOutput;
}

size_t AheadWriteBlock(FileHandle file, const void* buffer, size_t n) {
  AheadJobState& s = *t_aheadJob;
  if (file != kAheadOutput || s.outFd < 0) {
    SetIoError(kIoWriteFault);
    return 0;
  }
  return WriteWhole(s.outFd, buffer, n);
}

// Failures of the calls the engine treats as fatal send the entry to the
// ordered path instead, where they are met (and reported) in order.
void AheadCloseFile(FileHandle file) {
  AheadJobState& s = *t_aheadJob;
  if (file == kAheadOutput && s.outFd >= 0) {
    if (close(s.outFd) != 0 && errno != EINTR) NeedOrdered();
    s.outFd = -1;
  }
}

void AheadEraseFile(FileHandle file) {
  AheadJobState& s = *t_aheadJob;
  if (file != kAheadOutput) return;
  if (s.outFd >= 0) {
    close(s.outFd);
    s.outFd = -1;
  }
  const int slot = s.work->fileSlot;
  SweepItem* item = slot < 0 ? nullptr : ItemAt(g_files, static_cast<uint32_t>(slot));
  if (item != nullptr && item->state.load() == kItemLive) {
    if (unlinkat(g_baseFd, item->name, 0) != 0 && errno != ENOENT) NeedOrdered();
    item->state.store(kItemFree);
  }
}

bool AheadCommitCreated(FileHandle file) {
  AheadJobState& s = *t_aheadJob;
  if (file != kAheadOutput) return false;
  // Already under its name; it stays registered until the committer takes it.
  if (s.outFd >= 0) {
    if (close(s.outFd) != 0 && errno != EINTR) NeedOrdered();
    s.outFd = -1;
  }
  return true;
}

int AheadOutputFd(FileHandle file) { return file == kAheadOutput ? t_aheadJob->outFd : -1; }

bool AheadMakeLink() {
  NeedOrdered();
  SetIoError(kIoAccessDenied);
  return false;
}

// The walk moves a descriptor of this thread's own, never the process's
// current directory, which the main thread may be walking at the same time.
int AheadCurrentDir() {
  AheadJobState& s = *t_aheadJob;
  if (s.walkFd >= 0) close(s.walkFd);
  s.walkFd = -1;
  s.walkPath.clear();
  return 0;
}

void AheadReturnToDir(int) { AheadCurrentDir(); }

bool AheadChangeDir(const char* path) {
  AheadJobState& s = *t_aheadJob;
  if (path[0] == '\0') return true;
  if (RefuseDrive(path, kIoInvalidDrive)) return false;
  const std::string host = HostPath(path);
  const int at = s.walkFd >= 0 ? s.walkFd : g_baseFd;
#ifdef O_PATH
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  const int fd = RetryInterrupted([&] { return openat(at, host.c_str(), kFlags); });
  if (fd < 0) {
    SetIoError(MapPathErrno(errno));
    return false;
  }
  AheadEnterDir(fd, path);
  return true;
}

int AheadWalkFd() { return t_aheadJob->walkFd >= 0 ? t_aheadJob->walkFd : g_baseFd; }

void AheadEnterDir(int fd, const char* path) {
  AheadJobState& s = *t_aheadJob;
  const std::string host = HostPath(path);
  if (s.walkFd >= 0) close(s.walkFd);
  s.walkFd = fd;
  s.walkPath = host == "/" ? "/" : JoinWalk(s.walkPath, host.c_str());
}

bool AheadMakeDir(const char* path) {
  AheadJobState& s = *t_aheadJob;
  if (RefuseDrive(path, kIoPathNotFound)) return false;
  const std::string host = HostPath(path);
  const std::string walked = JoinWalk(s.walkPath, host.c_str());
  const int at = s.walkFd >= 0 ? s.walkFd : g_baseFd;
  // The sweep removes by this path: one it could not name is not made ahead.
  if (walked.size() >= kHostPathRoom) {
    NeedOrdered();
    SetIoError(kIoPathNotFound);
    return false;
  }
  std::lock_guard<std::mutex> hold(g_madeLock);
  const int slot = TakeItem(g_dirs, walked);
  if (slot < 0) {
    NeedOrdered();
    SetIoError(kIoAccessDenied);
    return false;
  }
  const int r = RetryInterrupted([&] { return mkdirat(at, host.c_str(), 0777); });
  if (r != 0) {
    const int e = errno;
    SetItemState(g_dirs, slot, kItemFree);
    // Another thread may have made it since this walk found it missing; the
    // walk then enters it, as it would have a moment earlier.
    struct stat st;
    if (e == EEXIST && fstatat(at, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      return true;
    SetIoError(MapPathErrno(e));
    return false;
  }
  SetItemState(g_dirs, slot, kItemLive);
  g_made[walked] = static_cast<uint32_t>(slot);
  return true;
}

// A worker's poll only counts, so that the committer can poll the keyboard
// as often, in order. Once cancelled, it reads as the abort key.
bool AheadKeyAvailable() {
  if (t_aheadJob == nullptr) {
    if (t_injectSkip > 0) {
      t_injectSkip--;
      // A plan of skips only: once they are used, polls read the keyboard.
      if (t_injectSkip == 0 && t_injectCode < 0) t_keysInjected = false;
      return false;
    }
    return true;
  }
  AheadWork* w = t_aheadJob->work;
  w->polls.store(w->polls.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  return t_aheadJob->pendingScan >= 0 || w->cancel.load(std::memory_order_acquire);
}

int AheadReadKeyCode() {
  int& scan = t_aheadJob != nullptr ? t_aheadJob->pendingScan : t_injectScan;
  if (scan >= 0) {
    const int code = scan;
    scan = -1;
    if (t_aheadJob == nullptr) t_keysInjected = false;
    return code;
  }
  if (t_aheadJob != nullptr) t_aheadJob->work->abortTaken = true;
  const int key = t_aheadJob != nullptr ? t_aheadJob->abortKey : t_injectCode;
  if (key >= 256) {
    scan = key - 256;
    return 0;
  }
  if (t_aheadJob == nullptr) t_keysInjected = false;
  return key < 0 ? 0 : key;
}
