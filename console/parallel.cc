// parallel.cc -- the pool of workers that extract entries ahead, and the
// committer that takes their results in the walk's order.
//
// Work ahead, commit in order: the main thread reads the directory on a
// cursor of its own and queues one job per entry, in directory order; the
// workers take jobs in that order and run the ordinary ExtractEntry on them,
// each with an Engine of its own, with the platform's worker forms underneath (new names only, O_EXCL; key
// polls only counted). When the walk reaches an entry, the committer polls
// the keyboard exactly as often as that entry's decode did, in order, and
// then takes the prepared result as the entry's own. Whatever the work ahead
// cannot give exactly (an existing name, a write error, the abort key inside
// the entry, a name an earlier entry in flight also makes) is run here again
// by ExtractEntry on the main thread, as the one-thread program runs it.
#include "console/parallel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "directory/directory.h"
#include "engine/extract.h"
#include "engine/streams.h"
#include "engine/unix_meta.h"
#include "platform/ahead.h"
#include "platform/platform.h"

namespace {

constexpr int kMaxThreads = 16;
// Entries in flight per worker: enough that small entries keep every worker
// busy while the committer passes them; the bytes bound stops large ones.
constexpr size_t kEntriesPerWorker = 64;
constexpr uint64_t kBytesAhead = uint64_t{256} << 20;  // uncompressed, by the directory's sizes
// What the library methods' streams of all threads hold (dictionaries,
// windows): a worker takes a stream's memory only while the total stays
// within this; else its entry goes to the committer, whose own stream always
// gets its memory (so the total passes the bound by one stream at most).
constexpr uint64_t kLibraryMemoryBound = uint64_t{512} << 20;
// The committer looks at a running entry's polls this often while it waits,
// so that a key reaches it well within 0.1 s.
constexpr std::chrono::milliseconds kPollWait{10};

struct Job {
  // Written by the committer before the job is queued; read-only after.
  std::string targetPath;
  uint64_t offset = 0;
  uint64_t centralSize = 0;
  uint64_t bytes = 0;        // the central uncompressed size
  bool prepare = false;      // false: the committer runs the entry itself
  UnixFields unixFields;     // the central directory's, for the worker's ExtractEntry
  std::string fileKey;       // the output's name, normalised; empty for a directory entry
  std::vector<std::string> dirKeys;  // every directory on the way, normalised
  // Shared with the worker; see AheadWork.
  AheadWork work;
  // Written by the worker before `done`, read by the committer after it.
  int result = 0;
  std::atomic<bool> done{false};
  std::vector<PendingDirectory> dirTimes;  // the directory entry's time the worker noted
  // The archive bytes the entry takes, as its local header gives them:
  // written by the worker before `rangeKnown`, for the walk's range check.
  uint64_t rangeStart = 0;
  uint64_t rangeEnd = 0;
  std::atomic<bool> rangeKnown{false};
};

struct Pool {
  bool active = false;
  bool settled = false;  // started, or known not to start in this walk
  // Set before the workers start, read-only while they run.
  std::string archiveName;
  std::string targetDir;
  int16_t abortKey = -1;
  RangeCheck rangeCheck;            // the walk's, on the main thread; none: admit all
  size_t maxJobs = 0;
  size_t maxWorkers = 0;
  // The committer's own (main thread only).
  DirectoryCursor cursor;
  bool cursorOpen = false;
  std::deque<std::unique_ptr<Job>> jobs;  // not yet committed, in directory order
  uint64_t bytesAhead = 0;
  // On a terminal: the abort key, read by the committer while an entry's
  // decode had already ended, waits for the next poll of a later entry.
  bool keyPending = false;
  std::unordered_map<std::string, int> fileNames;  // outputs of the jobs in `jobs`
  std::unordered_map<std::string, int> dirNames;   // directories on their way
  std::vector<std::thread> workers;
  // workLock guards `pending` and `stopping`: the committer adds, workers take.
  std::mutex workLock;
  std::condition_variable workReady;
  std::deque<Job*> pending;
  bool stopping = false;
  // doneLock guards the change of a job's `done` (workers), for waits on it (committer).
  std::mutex doneLock;
  std::condition_variable jobDone;
  // Taken and given by every thread's library streams (LibraryMemory).
  std::atomic<uint64_t> libraryHeld{0};
};

Pool g_pool;

// A name whose every component stays below the target, by any separator
// (stricter than the walk's own check, which may then skip it; such an
// entry is simply not prepared ahead).
bool PlainName(const std::string& name) {
  if (name.empty() || name[0] == '\\' || name[0] == '/') return false;
  if (NamesDrive(name.c_str())) return false;
  size_t start = 0;
  for (;;) {
    size_t end = name.find_first_of("\\/", start);
    size_t len = (end == std::string::npos ? name.size() : end) - start;
    if (len == 2 && name[start] == '.' && name[start + 1] == '.') return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// The path's components as the host resolves them, without empty and "."
// ones; the last is the output's name unless the path ends in a separator.
void NameKeys(const std::string& path, std::string* fileKey, std::vector<std::string>* dirKeys) {
  std::string at = !path.empty() && (path[0] == '\\' || path[0] == '/') ? "/" : "";
  size_t start = 0;
  for (;;) {
    const size_t end = path.find_first_of("\\/", start);
    const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty() && part != ".") {
      at += (at.empty() || at == "/" ? "" : "/") + part;
      if (end == std::string::npos) *fileKey = at;
      else dirKeys->push_back(at);
    }
    if (end == std::string::npos) return;
    start = end + 1;
  }
}

// An entry shares a name with an entry in flight when its output is another's
// output or directory, or one of its directories is another's output: then
// which one the host sees first would decide.
bool SharesName(const Job& j) {
  const Pool& p = g_pool;
  if (!j.fileKey.empty() && (p.fileNames.count(j.fileKey) || p.dirNames.count(j.fileKey))) return true;
  for (const std::string& d : j.dirKeys)
    if (p.fileNames.count(d)) return true;
  return false;
}

void CountNames(const Job& j, int step) {
  Pool& p = g_pool;
  auto count = [step](std::unordered_map<std::string, int>& names, const std::string& key) {
    auto it = names.find(key);
    if (it == names.end()) it = names.emplace(key, 0).first;
    it->second += step;
    if (it->second <= 0) names.erase(it);
  };
  if (!j.fileKey.empty()) count(p.fileNames, j.fileKey);
  for (const std::string& d : j.dirKeys) count(p.dirNames, d);
}

void WorkerMain();

// The engines' memory checks (Engine::LibraryMemory). A worker's refused
// stream ends its entry with a write error, which the committer runs again.
bool WorkerTakesMemory(void*, uint64_t bytes) {
  std::atomic<uint64_t>& held = g_pool.libraryHeld;
  uint64_t now = held.load();
  do {
    // The committer's stream may have taken the total past the bound.
    if (now >= kLibraryMemoryBound || bytes > kLibraryMemoryBound - now) return false;
  } while (!held.compare_exchange_weak(now, now + bytes));
  return true;
}
bool CommitterTakesMemory(void*, uint64_t bytes) {
  g_pool.libraryHeld.fetch_add(bytes);
  return true;
}
void GiveMemory(void*, uint64_t bytes) { g_pool.libraryHeld.fetch_sub(bytes); }

// A worker's range check, with its job as the context: it admits every
// range and keeps it, for the committer to put to the walk's own check in
// order.
bool RecordRange(void* context, uint64_t start, uint64_t end) {
  Pool& p = g_pool;
  Job* job = static_cast<Job*>(context);
  job->rangeStart = start;
  job->rangeEnd = end;
  {
    std::lock_guard<std::mutex> hold(p.doneLock);
    job->rangeKnown.store(true);
  }
  p.jobDone.notify_all();
  return true;
}

// Workers start as entries wait for them: one fewer than the entries queued,
// since the committer runs the head entry itself when no worker has begun it
// (an archive of one entry starts none).
void StartWorkers() {
  Pool& p = g_pool;
  if (p.workers.size() >= p.maxWorkers || p.workers.size() + 1 >= p.jobs.size()) return;
  AheadHoldSignals(true);
  while (p.workers.size() < p.maxWorkers && p.workers.size() + 1 < p.jobs.size())
    p.workers.emplace_back(WorkerMain);
  AheadHoldSignals(false);
}

// True when no worker took the job yet; it is then the committer's.
bool TakeBack(Job& j) {
  Pool& p = g_pool;
  std::lock_guard<std::mutex> hold(p.workLock);
  for (auto it = p.pending.begin(); it != p.pending.end(); ++it) {
    if (*it == &j) {
      p.pending.erase(it);
      return true;
    }
  }
  return false;
}

// What the job's ExtractEntry is asked.
EntryRequest RequestOf(const Job& j, const char* archiveName, int16_t abortKey) {
  EntryRequest r;
  r.ArchiveName = archiveName;
  r.TargetPath = j.targetPath.c_str();
  r.LocalHeaderOffset = j.offset;
  r.CentralCompressedSize = j.centralSize;
  r.CentralUncompressedSize = j.bytes;
  r.AbortKey = abortKey;
  r.Unix = j.unixFields;
  return r;
}

void WorkerMain() {
  Pool& p = g_pool;
  AheadThreadEnter();
  // The worker's own engine, kept for all its jobs.
  auto engine = std::make_unique<Engine>();
  Engine& e = *engine;
  e.LibraryMemory = MemoryCheck{WorkerTakesMemory, GiveMemory, nullptr};
  for (;;) {
    Job* j;
    {
      std::unique_lock<std::mutex> hold(p.workLock);
      p.workReady.wait(hold, [&] { return p.stopping || !p.pending.empty(); });
      if (p.stopping) break;
      j = p.pending.front();
      p.pending.pop_front();
    }
    if (j->work.cancel.load()) {
      j->work.ordered = true;
    } else {
      AheadJobBegin(&j->work, p.abortKey);
      e.AdmitRange = p.rangeCheck.admit != nullptr ? RangeCheck{RecordRange, j} : RangeCheck{};
      j->result = ExtractEntry(e, RequestOf(*j, p.archiveName.c_str(), p.abortKey));
      TakeDirectoryTimes(e, &j->dirTimes);
      AheadJobEnd();
    }
    {
      std::lock_guard<std::mutex> hold(p.doneLock);
      j->done.store(true);
    }
    p.jobDone.notify_all();
  }
  EngineReset(e);  // the tables and blocks this engine kept
  AheadThreadLeave();
}

// Queues the directory's next entries while the bounds allow.
void TopUp() {
  Pool& p = g_pool;
  std::vector<Job*> fresh;
  while (p.cursorOpen && p.jobs.size() < p.maxJobs && (p.jobs.empty() || p.bytesAhead < kBytesAhead)) {
    DirectoryCursor& c = p.cursor;
    auto job = std::make_unique<Job>();
    job->targetPath = p.targetDir + c.EntryWholeName;
    job->offset = c.EntryOffset;
    job->centralSize = c.EntryCompressedSize;
    job->bytes = c.EntryUncompressedSize;
    job->unixFields = c.EntryUnix;
    NameKeys(job->targetPath, &job->fileKey, &job->dirKeys);
    // A link is made by the committer: an entry through it then meets it
    // as the one-thread program does (its name keeps later ones ordered).
    const bool link = (c.EntryUnix.Mode & kModeTypeMask) == kModeLink;
    job->prepare = !link && PlainName(c.EntryWholeName) && !SharesName(*job);
    CountNames(*job, 1);
    p.bytesAhead += job->bytes;
    if (job->prepare) fresh.push_back(job.get());
    p.jobs.push_back(std::move(job));
    if (NextEntry(&c) != kDirEntry) {
      CloseDirectory(&c);
      p.cursorOpen = false;
    }
  }
  if (fresh.empty()) return;
  StartWorkers();
  {
    std::lock_guard<std::mutex> hold(p.workLock);
    p.pending.insert(p.pending.end(), fresh.begin(), fresh.end());
  }
  if (fresh.size() == 1) p.workReady.notify_one();
  else p.workReady.notify_all();
}

void WaitDone(Job& j) {
  Pool& p = g_pool;
  std::unique_lock<std::mutex> hold(p.doneLock);
  p.jobDone.wait(hold, [&j] { return j.done.load(); });
}

// ExtractEntry here, on the main thread: the first `skip` polls see no key
// and, with `key` >= 0, the next one sees `key`, as the replay found them.
int RunHere(Engine& e, const EntryRequest& request, uint32_t skip, int key, bool rangeAdmitted = false) {
  Pool& p = g_pool;
  // A range the committer already admitted is not put to the check again.
  const RangeCheck check = e.AdmitRange;
  if (rangeAdmitted) e.AdmitRange = RangeCheck{};
  const MemoryCheck memory = e.LibraryMemory;
  e.LibraryMemory = MemoryCheck{CommitterTakesMemory, GiveMemory, nullptr};
  const bool carried = key < 0 && p.keyPending;
  if (carried) {
    key = request.AbortKey;
    skip = 0;
  }
  if (key >= 0 || skip > 0) AheadInjectKey(skip, key);
  const uint32_t creates = AheadCreateCount();
  const int result = ExtractEntry(e, request);
  e.AdmitRange = check;
  e.LibraryMemory = memory;
  if (carried) p.keyPending = AheadKeyInjected();  // an entry without polls passes it on
  AheadInjectKey(0, -1);
  if (AheadCreateCount() != creates) AheadCommitDirs(request.TargetPath);
  return result;
}

// The head job's result, once the keyboard was polled as often as its decode
// polled, in order.
int CommitPrepared(Engine& e, Job& j, const char* archiveName, int16_t abortKey) {
  Pool& p = g_pool;
  // The range check comes right after the local header, before any poll.
  bool rangeAdmitted = false;
  if (p.rangeCheck.admit != nullptr) {
    {
      std::unique_lock<std::mutex> hold(p.doneLock);
      p.jobDone.wait(hold, [&j] { return j.done.load() || j.rangeKnown.load(); });
    }
    if (j.rangeKnown.load()) {
      if (!p.rangeCheck.admit(p.rangeCheck.context, j.rangeStart, j.rangeEnd)) {
        // Refused: bad data, and nothing made for it stays.
        j.work.cancel.store(true);
        WaitDone(j);
        AheadRemoveFile(j.work.fileSlot);
        return kExtractBadData;
      }
      rangeAdmitted = true;
    }
  }
  uint32_t replayed = 0;
  uint32_t abortAt = 0;  // the poll that found the abort key, 0 none
  bool keyFound = p.keyPending;
  e.AbortKey = abortKey;
  for (;;) {
    // `done` first: once it is seen, the count of polls is final.
    const bool done = j.done.load();
    const uint32_t polls = j.work.polls.load();
    while (!keyFound && replayed < polls) {
      replayed++;
      e.AbortRequested = false;
      PollAbortKey(e);
      if (e.AbortRequested) {
        keyFound = true;
        abortAt = replayed;
      }
    }
    if (keyFound || done) break;
    TopUp();
    std::unique_lock<std::mutex> hold(p.doneLock);
    p.jobDone.wait_for(hold, kPollWait, [&j] { return j.done.load(); });
  }
  e.AbortRequested = false;
  bool redo = false;
  uint32_t skip = 0;
  int key = -1;
  if (keyFound) {
    j.work.cancel.store(true);
    WaitDone(j);
  }
  if (keyFound && AheadKeysFromTerminal()) {
    // On a terminal which poll takes a key is a matter of timing: the
    // running decode took it at its next poll, a moment after the one that
    // read it, and stopped as the one-thread program would have there; a
    // decode that ended first leaves it to the next entry's first poll.
    p.keyPending = !j.work.abortTaken;
    if (j.work.abortTaken) {
      skip = j.work.polls.load() - 1;
      key = abortKey;
    }
  } else if (keyFound) {
    // Piped keys fall on exactly the poll that read them: the entry is run
    // again here, and that poll gives the key.
    redo = true;
    skip = abortAt - 1;
    key = abortKey;
  }
  // From here the job is done: its fields are the worker's last word.
  redo = redo || j.work.ordered || j.result == kExtractWriteError;
  // Run again from its start, the entry meets the polls replayed so far first:
  // they found no key, and the keyboard was read for them.
  if (redo && !keyFound) skip = replayed;
  if (redo) {
    AheadRemoveFile(j.work.fileSlot);
    return RunHere(e, RequestOf(j, archiveName, abortKey), skip, key,
                   rangeAdmitted);
  }
  AheadCommitFile(j.work.fileSlot);
  if (j.work.reachedCreate) AheadCommitDirs(j.targetPath.c_str());
  AddDirectoryTimes(e, &j.dirTimes);
  return j.result;
}

// The head job leaves the queue without being committed: what it made goes
// (directories stay listed for the sweep unless a committed entry needs them).
void DropHead() {
  Pool& p = g_pool;
  Job& j = *p.jobs.front();
  if (j.prepare && !TakeBack(j)) {
    j.work.cancel.store(true);
    WaitDone(j);
    AheadRemoveFile(j.work.fileSlot);
  }
}

void RetireHead() {
  Pool& p = g_pool;
  CountNames(*p.jobs.front(), -1);
  p.bytesAhead -= p.jobs.front()->bytes;
  p.jobs.pop_front();
}

}  // namespace

int AheadThreadCount() {
  int n = 0;
  if (const char* text = std::getenv("DEZIP_THREADS")) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && v > 0) n = v > kMaxThreads ? kMaxThreads : static_cast<int>(v);
  }
  if (n == 0) {
    const unsigned cores = std::thread::hardware_concurrency();
    n = cores == 0 ? 1 : cores > kMaxThreads ? kMaxThreads : static_cast<int>(cores);
  }
  return n;
}

void StartAhead(Engine& main, const char* archiveName, const char* targetDir, int16_t abortKey,
                uint64_t passed) {
  Pool& p = g_pool;
  if (p.active || p.settled) return;
  const int threads = AheadThreadCount();
  p.settled = threads <= 1;
  if (p.settled || !AheadRootReady()) return;
  p.settled = true;
  if (!AheadBegin(archiveName)) return;
  p.cursor = DirectoryCursor{};
  int at = OpenDirectory(archiveName, &p.cursor);
  for (uint64_t i = 0; i < passed && at == kDirEntry; i++) at = NextEntry(&p.cursor);
  if (at != kDirEntry) {
    CloseDirectory(&p.cursor);
    AheadEnd();
    return;
  }
  p.cursorOpen = true;
  p.archiveName = archiveName;
  p.targetDir = targetDir;
  p.abortKey = abortKey;
  p.rangeCheck = main.AdmitRange;
  p.maxJobs = kEntriesPerWorker * static_cast<size_t>(threads);
  p.maxWorkers = static_cast<size_t>(threads);
  p.stopping = false;
  p.active = true;
  TopUp();
}

int ExtractInOrder(Engine& e, const EntryRequest& request) {
  Pool& p = g_pool;
  if (!p.active) return ExtractEntry(e, request);
  TopUp();
  size_t at = 0;
  if (p.archiveName == request.ArchiveName && p.abortKey == request.AbortKey) {
    while (at < p.jobs.size()) {
      const Job& j = *p.jobs[at];
      if (j.offset == request.LocalHeaderOffset && j.centralSize == request.CentralCompressedSize &&
          j.targetPath == request.TargetPath)
        break;
      at++;
    }
  } else {
    at = p.jobs.size();
  }
  // Not an entry of the queue: the walk's own, run here.
  if (at == p.jobs.size())
    return RunHere(e, request, 0, -1);
  // Entries before it were passed over by the walk.
  for (; at > 0; at--) {
    DropHead();
    RetireHead();
  }
  Job& j = *p.jobs.front();
  const int result =
      j.prepare && !TakeBack(j)
          ? CommitPrepared(e, j, request.ArchiveName, request.AbortKey)
          : RunHere(e, request, 0, -1);
  RetireHead();
  TopUp();
  return result;
}

void FinishAhead() {
  Pool& p = g_pool;
  p.settled = false;
  if (!p.active) return;
  {
    std::lock_guard<std::mutex> hold(p.workLock);
    p.stopping = true;
    p.pending.clear();
  }
  for (auto& j : p.jobs) j->work.cancel.store(true);
  p.workReady.notify_all();
  for (std::thread& t : p.workers) t.join();
  p.workers.clear();
  AheadSweep();
  p.jobs.clear();
  p.fileNames.clear();
  p.dirNames.clear();
  p.bytesAhead = 0;
  p.keyPending = false;
  if (p.cursorOpen) CloseDirectory(&p.cursor);
  p.cursorOpen = false;
  AheadEnd();
  p.active = false;
}
