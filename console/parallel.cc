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
// Once any output met a full disk, the work ahead ends and its files go:
// from there every entry is run here.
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
  EntryPath path;            // the target path, split
  uint64_t offset = 0;
  CentralSizes central;      // the central directory's sizes, for ExtractEntry
  uint64_t bytes = 0;        // counted against kBytesAhead: the central uncompressed size
  bool prepare = false;      // false: the committer runs the entry itself
  UnixFields unixFields;     // the central directory's, for the worker's ExtractEntry
  // Shared with the worker; see AheadWork.
  AheadWork work;
  // Written by the worker before `done`, read by the committer after it.
  int result = 0;
  EntryFailure failure;      // why it failed, for the committer to hand on with the result
  std::atomic<bool> done{false};
  std::vector<PendingDirectory> dirTimes;  // the directory entry's time the worker noted
  bool reachedCreate = false;  // the output's creation was tried (directories may have been made)
  // The archive bytes the entry takes, as its local header gives them:
  // written by the worker before `rangeKnown`, for the walk's range check.
  uint64_t rangeStart = 0;
  uint64_t rangeEnd = 0;
  std::atomic<bool> rangeKnown{false};
};

struct Pool {
  bool active = false;
  bool settled = false;  // started, or known not to start in this walk
  bool ended = false;    // no more work ahead in this walk: the disk filled (EndWorkAhead)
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
  PathKeyMap<int> fileNames;  // outputs of the jobs in `jobs`
  PathKeyMap<int> dirNames;   // directories on their way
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

// An entry shares a name with an entry in flight when its output is another's
// output or directory, or one of its directories is another's output: then
// which one the host sees first would decide.
bool SharesName(const Job& j) {
  const Pool& p = g_pool;
  const std::string_view file = j.path.FileKey();
  if (!file.empty() && (p.fileNames.find(file) != p.fileNames.end() || p.dirNames.find(file) != p.dirNames.end()))
    return true;
  for (const PathStep& d : j.path.Steps)
    if (p.fileNames.find(j.path.Key(d)) != p.fileNames.end()) return true;
  return false;
}

void CountNames(const Job& j, int step) {
  Pool& p = g_pool;
  auto count = [step](PathKeyMap<int>& names, std::string_view key) {
    auto it = names.find(key);
    if (it == names.end()) it = names.emplace(std::string(key), 0).first;
    it->second += step;
    if (it->second <= 0) names.erase(it);
  };
  if (j.path.FileKeyLength != 0) count(p.fileNames, j.path.FileKey());
  for (const PathStep& d : j.path.Steps) count(p.dirNames, j.path.Key(d));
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
  r.Path = &j.path;
  r.LocalHeaderOffset = j.offset;
  r.Central = j.central;
  r.AbortKey = abortKey;
  r.Unix = j.unixFields;
  return r;
}

void WorkerMain() {
  Pool& p = g_pool;
  AheadThreadEnter();
  // The worker's own engine, kept for all its jobs.
  WorkerHost host;
  auto engine = std::make_unique<Engine>();
  Engine& e = *engine;
  e.Host = &host;
  e.LibraryMemory = MemoryCheck{WorkerTakesMemory, GiveMemory, nullptr};
  // An entry that writes more than it was counted for goes to the committer.
  e.HandBack = true;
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
      host.BeginJob(&j->work, p.abortKey);
      e.AdmitRange = p.rangeCheck.admit != nullptr ? RangeCheck{RecordRange, j} : RangeCheck{};
      j->result = ExtractEntry(e, RequestOf(*j, p.archiveName.c_str(), p.abortKey));
      j->failure = e.Failure;
      if (e.HandedBack) j->work.ordered = true;
      j->reachedCreate = e.CreateTried;
      TakeDirectoryTimes(e, &j->dirTimes);
      host.EndJob();
    }
    {
      std::lock_guard<std::mutex> hold(p.doneLock);
      j->done.store(true);
    }
    p.jobDone.notify_all();
  }
  EngineReset(e);  // the tables and blocks this engine kept
}

// Queues the directory's next entries while the bounds allow.
void TopUp() {
  Pool& p = g_pool;
  if (p.ended || SpaceRanOut()) return;
  std::vector<Job*> fresh;
  while (p.cursorOpen && p.jobs.size() < p.maxJobs && (p.jobs.empty() || p.bytesAhead < kBytesAhead)) {
    DirectoryCursor& c = p.cursor;
    auto job = std::make_unique<Job>();
    job->path = MakeEntryPath(p.targetDir + c.EntryWholeName, p.targetDir.size());
    job->offset = c.EntryOffset;
    job->central = CentralSizes{c.EntryCompressedSize, c.EntryUncompressedSize, c.EntryUncompressedZip64};
    job->bytes = c.EntryUncompressedSize;
    job->unixFields = c.EntryUnix;
    // A link is made by the committer: an entry through it then meets it
    // as the one-thread program does (its name keeps later ones ordered).
    const bool link = (c.EntryUnix.Mode & kModeTypeMask) == kModeLink;
    // A name that would leave the target is the walk's to refuse.
    job->prepare = !link && !c.EntryWholeName.empty() && !job->path.LeavesTarget && !SharesName(*job);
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

// Stops and joins the workers; whatever they made stays until a sweep.
void StopWorkers() {
  Pool& p = g_pool;
  {
    std::lock_guard<std::mutex> hold(p.workLock);
    p.stopping = true;
    p.pending.clear();
  }
  for (auto& j : p.jobs) j->work.cancel.store(true);
  p.workReady.notify_all();
  for (std::thread& t : p.workers) t.join();
  p.workers.clear();
}

// A full disk or quota, met by any output: the work ahead ends for the rest
// of the walk, and every file and directory made ahead for an entry not yet
// committed goes. From here the committer runs each entry itself, in order,
// so each meets the space the one-thread run would leave it.
void EndWorkAhead() {
  Pool& p = g_pool;
  p.ended = true;
  StopWorkers();
  AheadSweep();
}

// ExtractEntry here, on the main thread, with `e`, the committer's engine;
// the first `skip` polls see no key, and with `key` >= 0 the next one sees
// `key`, as the replay found them (with `key` -1 the later polls read the
// keyboard).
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
  // The replay stands in front of the engine's own host for this entry.
  Host* const own = e.Host;
  ReplayHost replay(*own, skip, key);
  ReplayHost again(*own, 0, -1);
  ReplayHost* keys = &replay;
  e.Host = &replay;
  const uint32_t spaceFailures = ThreadSpaceFailures();
  int result = ExtractEntry(e, request);
  bool createTried = e.CreateTried;
  if (!p.ended && ThreadSpaceFailures() != spaceFailures && result != kExtractAborted) {
    // The disk filled while files made ahead held space this entry may have
    // needed: they go, and the entry runs again. Its range was admitted, and
    // the polls it made saw no key: the run again sees none there either.
    EndWorkAhead();
    uint32_t made = replay.Polls();
    if (key < 0 && made < skip) made = skip;
    e.AdmitRange = RangeCheck{};
    again = ReplayHost(*own, key >= 0 ? skip : made, key);
    keys = &again;
    e.Host = &again;
    result = ExtractEntry(e, request);
    createTried = createTried || e.CreateTried;
  }
  e.Host = own;
  e.AdmitRange = check;
  e.LibraryMemory = memory;
  if (carried) p.keyPending = keys->KeyPending();  // an entry without polls passes it on
  if (createTried) AheadCommitDirs(*request.Path);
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
        e.Failure = EntryFailure{};
        e.Failure.Kind = FailureKind::kOverlap;
        e.Failure.Offset = j.rangeStart;
        e.Failure.End = j.rangeEnd;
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
  // From here the job is done: its fields are the worker's last word. A
  // job done again whose decode had polled (a write error, an entry handed
  // back for its output) had its polls replayed, keys taken and none the
  // abort key: the run here passes over as many, so that it takes no key
  // twice.
  const bool again = j.work.ordered || j.result == kExtractWriteError;
  if (again && !keyFound) skip = replayed;
  redo = redo || again;
  if (redo) {
    AheadRemoveFile(j.work.fileSlot);
    // After a full disk the files made ahead may hold the space this entry needs.
    if (SpaceRanOut()) EndWorkAhead();
    return RunHere(e, RequestOf(j, archiveName, abortKey), skip, key,
                   rangeAdmitted);
  }
  AheadCommitFile(j.work.fileSlot);
  if (j.reachedCreate) AheadCommitDirs(j.path);
  AddDirectoryTimes(e, &j.dirTimes);
  e.Failure = std::move(j.failure);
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
  p.settled = threads <= 1 || SpaceRanOut();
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
  if (!p.ended && SpaceRanOut()) EndWorkAhead();
  if (p.ended) return RunHere(e, request, 0, -1);
  TopUp();
  size_t at = 0;
  if (p.archiveName == request.ArchiveName && p.abortKey == request.AbortKey) {
    while (at < p.jobs.size()) {
      const Job& j = *p.jobs[at];
      if (j.offset == request.LocalHeaderOffset && j.central == request.Central &&
          j.path.Text == request.Path->Text)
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
  StopWorkers();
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
  p.ended = false;
}
