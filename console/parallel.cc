// parallel.cc -- the pool of workers that extract entries ahead, and the
// committer that takes their results in the walk's order.
//
// Work ahead, commit in order: the main thread reads the directory on a
// cursor of its own and makes one job per entry, in directory order, in
// runs of consecutive entries of one directory (so that one worker creates
// in one directory at a time); each worker takes a whole run and runs the
// ordinary ExtractEntry on its jobs in order, with an Engine of its own and
// the platform's worker host underneath (new names only, O_EXCL; key polls
// only counted); a worker with no run left to take begins the next job of
// another's. The committer takes any job no worker has begun with one
// compare-exchange on the job's state word and runs it itself. When the walk
// reaches an entry a worker prepared, the committer polls the keyboard
// exactly as often as that entry's decode did, in order, and then takes the
// prepared result as the entry's own. Whatever the work ahead cannot give
// exactly (an existing name, a write error, the abort key inside the entry,
// a name an earlier entry in flight also makes) is run here again by
// ExtractEntry on the main thread, as the one-thread program runs it. Once
// any output met a full disk, the work ahead ends and its files go: from
// there every entry is run here.
//
// Nobody waits on a lock held across a system call: the committer sleeps on
// the word of the job it waits for (platform/wake.h), which only that job's
// worker changes, and an idle worker on a word of its own, which the
// committer changes once per run it offers.
#include "console/parallel.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "directory/directory.h"
#include "engine/extract.h"
#include "engine/streams.h"
#include "engine/unix_meta.h"
#include "platform/ahead.h"
#include "platform/platform.h"
#include "platform/wake.h"

namespace {

constexpr int kMaxThreads = 16;
// Entries in flight per thread: enough that small entries keep every worker
// busy while the committer passes them; the bytes bound stops large ones.
constexpr size_t kEntriesPerThread = 128;
constexpr uint64_t kBytesAhead = uint64_t{256} << 20;  // uncompressed, by the directory's sizes
// A run: consecutive entries of one directory, at most this many and this
// many bytes (uncompressed, by the directory's sizes; a larger entry is a
// run of its own). Large entries one after another in one run would be one
// worker's, the others waiting for them at the archive's end.
constexpr size_t kRunEntries = 32;
constexpr uint64_t kRunBytes = uint64_t{1} << 20;
// On a terminal the committer looks at a running entry's polls this often
// while it waits, so that a key reaches it well within 0.1 s.
constexpr int kPollWaitMs = 10;
// On a terminal with piped keys, how often the committer redraws the
// progress of the entry it waits for.
constexpr int kProgressWaitMs = 100;
// Directory records kept for directories no entry in flight passes, beyond
// which those that no made-ahead directory needs are dropped.
constexpr size_t kDirsKept = 16384;
// The largest entry (either size) the committer prepares itself while it
// waits: small enough that the head's commit waits a moment at most.
constexpr uint64_t kHelpBytes = 128 << 10;
// Runs a worker looks at when it takes one.
constexpr uint32_t kRunsLooked = 256;
// Directory times per thread below which one thread sets them all.
constexpr size_t kTimesPerThread = 64;

struct Run;
// What the library methods' streams of all threads hold (dictionaries,
// windows): a worker takes a stream's memory only while the total stays
// within this; else its entry goes to the committer, whose own stream always
// gets its memory (so the total passes the bound by one stream at most).
constexpr uint64_t kLibraryMemoryBound = uint64_t{512} << 20;

struct Job {
  // Written by the committer before the job is offered; read-only after.
  EntryPath path;            // the target path, completed
  uint64_t offset = 0;
  CentralSizes central;      // the central directory's sizes, for ExtractEntry
  uint64_t bytes = 0;        // counted against kBytesAhead: the central uncompressed size
  bool prepare = false;      // false: the committer runs the entry itself
  UnixFields unixFields;     // the central directory's, for the worker's ExtractEntry
  std::vector<AheadDir*> dirs;  // the directory of each of path's steps
  Run* run = nullptr;
  // Shared with the worker; see AheadWork.
  AheadWork work;
  // Written by the worker before kJobDone, read by the committer after it.
  int result = 0;
  EntryFailure failure;      // why it failed, for the committer to hand on with the result
  std::vector<PendingDirectory> dirTimes;  // the directory entry's time the worker noted
  bool reachedCreate = false;  // the output's creation was tried (directories may have been made)
  // The archive bytes the entry takes, as its local header gives them:
  // written by the worker before kJobRangeKnown, for the walk's range check.
  uint64_t rangeStart = 0;
  uint64_t rangeEnd = 0;
};

// One directory key's record, shared by every job whose path passes it.
struct DirRecord : AheadDir {
  int inFlight = 0;  // steps of jobs in flight that pass it (committer only)
  std::atomic<int> runs{0};  // runs that name it (their dir or parent), which may outlive their jobs
  // Workers in a run that makes entries in this directory: others prefer
  // runs elsewhere, since the host makes one directory's entries one at a time.
  std::atomic<int> takers{0};
};

// Consecutive jobs of one directory, which one worker takes in order. It
// lives while the committer has jobs of it to commit, while it stands in the
// ring of offers, and while a worker runs it: whoever lets go last deletes it.
struct Run {
  Run(DirRecord* in, DirRecord* madeIn) : dir(in), parent(madeIn) {
    dir->runs.fetch_add(1);
    parent->runs.fetch_add(1);
  }
  ~Run() {
    dir->runs.fetch_sub(1);
    parent->runs.fetch_sub(1);
  }
  std::vector<std::unique_ptr<Job>> jobs;
  uint64_t bytes = 0;
  DirRecord* const dir;          // the directory its entries are made in
  DirRecord* const parent;       // the one that directory is made in, if it is not there yet
  DirRecord* held = nullptr;     // whose takers count the worker that took it (under takeLock)
  size_t retired = 0;            // jobs the committer is done with (committer only)
  bool claimed = false;          // a worker took it (under the pool's takeLock)
  std::atomic<int> holders{1};
};

void Release(Run* run, int holds = 1) {
  if (run->holders.fetch_sub(holds) == holds) delete run;
}

struct Worker {
  std::thread thread;
  std::atomic<uint32_t> wake{0};  // changed by the committer to end the worker's wait for a run
  // The run it is in, for idle workers to take a job of it no one began
  // (under runLock, which only workers take).
  std::mutex runLock;
  Run* current = nullptr;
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
  std::deque<Job*> jobs;  // not yet committed, in directory order
  uint64_t bytesAhead = 0;
  // On a terminal: the abort key, read by the committer while an entry's
  // decode had already ended, waits for the next poll of a later entry.
  bool keyPending = false;
  PathKeyMap<int> fileNames;    // outputs of the jobs in `jobs`
  PathKeyMap<DirRecord> dirs;   // every directory on the way of a job, in flight or not
  size_t dirsAfterDrop = 0;
  DirRecord rootDir;            // the output root's, for entries made in it
  // The runs offered to the workers: a ring the committer writes at
  // `offered`; workers take runs from it in any order, under takeLock (which
  // the committer never takes), and move `taken` past those taken.
  std::unique_ptr<std::atomic<Run*>[]> offers;
  uint32_t offerRoom = 0;
  std::atomic<uint32_t> offered{0};
  std::atomic<uint32_t> taken{0};
  std::mutex takeLock;
  std::atomic<uint32_t> idle{0};  // a bit per worker that waits for a run
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<Worker>> workers;  // the committer's
  // The same for the workers to look at: started[i] for i < startedCount.
  std::atomic<Worker*> started[kMaxThreads] = {};
  std::atomic<size_t> startedCount{0};
  // The committer's own host and engine for the work ahead it takes on
  // while it waits (main thread only; made at the first use).
  std::unique_ptr<WorkerHost> helperHost;
  std::unique_ptr<Engine> helper;
  // Taken and given by every thread's library streams (LibraryMemory).
  std::atomic<uint64_t> libraryHeld{0};
};

Pool g_pool;

// ---- Waiting on a job ----

// The job's state once it holds any of `until`, or after one sleep on its
// word (a change, a tick of its polls, or timeoutMs >= 0 passing).
uint32_t WaitOnJob(Job& j, uint32_t until, int timeoutMs) {
  uint32_t s = j.work.state.load();
  if (s & until) return s;
  if (!(s & kJobWatched)) {
    s = j.work.state.fetch_or(kJobWatched) | kJobWatched;
    if (s & until) return s;
  }
  WaitWord(j.work.state, s, timeoutMs);
  return j.work.state.load();
}

uint32_t WaitFor(Job& j, uint32_t until) {
  uint32_t s;
  while (!((s = WaitOnJob(j, until, -1)) & until)) {
  }
  return s;
}

void WaitDone(Job& j) { WaitFor(j, kJobDone); }

// True when the committer has the job: it took it now, before any worker
// began it, or it was never offered.
bool TakeForCommitter(Job& j) {
  uint32_t s = 0;
  if (j.work.state.compare_exchange_strong(s, kJobCommitter)) return true;
  return (s & kJobCommitter) != 0;
}

// ---- Names and directories of the jobs in flight ----

// A directory's record, made at its first use. The root's own components
// are there: the workers start once the root is open.
DirRecord& RecordOf(std::string_view key, bool beneath) {
  Pool& p = g_pool;
  auto it = p.dirs.find(key);
  if (it == p.dirs.end()) {
    it = p.dirs.try_emplace(std::string(key)).first;
    if (!beneath) it->second.there.store(true);
  }
  return it->second;
}

// An entry shares a name with an entry in flight when its output is another's
// output or directory, or one of its directories is another's output: then
// which one the host sees first would decide.
bool SharesName(const Job& j) {
  const Pool& p = g_pool;
  const std::string_view file = j.path.FileKey();
  if (!file.empty()) {
    if (p.fileNames.find(file) != p.fileNames.end()) return true;
    auto dir = p.dirs.find(file);
    if (dir != p.dirs.end() && dir->second.inFlight > 0) return true;
  }
  for (const PathStep& d : j.path.Steps)
    if (p.fileNames.find(j.path.Key(d)) != p.fileNames.end()) return true;
  return false;
}

void CountNames(const Job& j, int step) {
  Pool& p = g_pool;
  if (j.path.FileKeyLength != 0) {
    const std::string_view file = j.path.FileKey();
    auto it = p.fileNames.find(file);
    if (it == p.fileNames.end()) it = p.fileNames.emplace(std::string(file), 0).first;
    it->second += step;
    if (it->second <= 0) p.fileNames.erase(it);
  }
  for (AheadDir* d : j.dirs) static_cast<DirRecord*>(d)->inFlight += step;
}

// Past kDirsKept records, those that no job in flight passes, no run names
// and no directory made ahead and not yet committed needs go. Nothing else
// leads a worker to a record.
void DropIdleRecords() {
  Pool& p = g_pool;
  if (p.dirs.size() <= kDirsKept || p.dirs.size() <= 2 * p.dirsAfterDrop) return;
  for (auto it = p.dirs.begin(); it != p.dirs.end();) {
    if (it->second.inFlight == 0 && it->second.runs.load() == 0 && !AheadDirHeld(it->second))
      it = p.dirs.erase(it);
    else ++it;
  }
  p.dirsAfterDrop = p.dirs.size();
}

// The directories made ahead on the way to an entry the committer committed
// are the tree's now.
void CommitDirs(const Job* j, const EntryPath& given) {
  Pool& p = g_pool;
  if (j != nullptr) {
    for (AheadDir* d : j->dirs) AheadCommitDir(*d);
    return;
  }
  EntryPath room;
  const EntryPath& path = CompletedPath(given, &room);
  for (const PathStep& step : path.Steps) {
    auto it = p.dirs.find(path.Key(step));
    if (it != p.dirs.end()) AheadCommitDir(it->second);
  }
}

// ---- The workers ----

void WorkerMain(Worker* self, uint32_t bit);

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
  Job* job = static_cast<Job*>(context);
  job->rangeStart = start;
  job->rangeEnd = end;
  AheadMark(job->work, kJobRangeKnown);
  return true;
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

// One job taken for the work ahead (its state holds kJobTaken), with a
// worker's host and engine, up to kJobDone.
void RunJob(Job& j, WorkerHost& host, Engine& e) {
  Pool& p = g_pool;
  if (j.work.cancel.load()) {
    j.work.ordered = true;
  } else {
    host.BeginJob(&j.work, p.abortKey);
    e.AdmitRange = p.rangeCheck.admit != nullptr ? RangeCheck{RecordRange, &j} : RangeCheck{};
    j.result = ExtractEntry(e, RequestOf(j, p.archiveName.c_str(), p.abortKey));
    j.failure = e.Failure;
    if (e.HandedBack) j.work.ordered = true;
    j.reachedCreate = e.CreateTried;
    TakeDirectoryTimes(e, &j.dirTimes);
    host.EndJob();
  }
  AheadMark(j.work, kJobDone);
}

// The jobs of one run in order, each unless the committer took it first.
// Once the run's directory is there, the worker counts as one making entries
// in it, no longer in the one it was made in.
void RunJobs(Run& run, WorkerHost& host, Engine& e) {
  Pool& p = g_pool;
  for (std::unique_ptr<Job>& held : run.jobs) {
    Job& j = *held;
    if (p.stopping.load(std::memory_order_relaxed)) break;
    uint32_t free = 0;
    if (j.work.state.compare_exchange_strong(free, kJobTaken)) RunJob(j, host, e);
    if (run.held != run.dir && run.dir->there.load(std::memory_order_relaxed)) {
      run.dir->takers.fetch_add(1);
      run.held->takers.fetch_sub(1);
      run.held = run.dir;
    }
  }
}

// Of the runs offered and not taken (the first kRunsLooked), the first that
// would make nothing in a directory another worker makes something in (its
// own, or while that is not there yet the one it is made in), else the
// first; null when none is there. The ring lets go of the runs before the
// first one not taken.
Run* TakeRun() {
  Pool& p = g_pool;
  Run* passed[kRunsLooked];
  size_t passedCount = 0;
  Run* best = nullptr;
  {
    std::lock_guard<std::mutex> hold(p.takeLock);
    uint32_t at = p.taken.load();
    const uint32_t end = p.offered.load();
    for (uint32_t i = at; i != end && i - at < kRunsLooked; i++) {
      Run* r = p.offers[i % p.offerRoom].load();
      if (r->claimed) continue;
      r->held = r->dir->there.load(std::memory_order_relaxed) ? r->dir : r->parent;
      if (r->held->takers.load() == 0) {
        best = r;
        break;
      }
      if (best == nullptr) best = r;
    }
    if (best != nullptr) {
      best->claimed = true;
      best->held->takers.fetch_add(1);
    }
    while (at != end && passedCount < kRunsLooked && p.offers[at % p.offerRoom].load()->claimed)
      passed[passedCount++] = p.offers[at++ % p.offerRoom].load();
    p.taken.store(at);
  }
  for (size_t i = 0; i < passedCount; i++) Release(passed[i]);
  return best;
}

// An engine for the work ahead, on `host`. An entry that writes more than
// it was counted for goes to the committer.
std::unique_ptr<Engine> WorkerEngine(WorkerHost& host) {
  auto engine = std::make_unique<Engine>();
  engine->Host = &host;
  engine->LibraryMemory = MemoryCheck{WorkerTakesMemory, GiveMemory, nullptr};
  engine->HandBack = true;
  return engine;
}

// With no run left to take: the first job no one began of a run another
// worker is in, run here (a run of large entries would otherwise be one
// worker's to its end). False when there is none.
bool TakeOver(const Worker& self, WorkerHost& host, Engine& e) {
  Pool& p = g_pool;
  const size_t count = p.startedCount.load();
  for (size_t i = 0; i < count; i++) {
    Worker* other = p.started[i].load();
    if (other == nullptr || other == &self) continue;
    Run* run;
    {
      std::lock_guard<std::mutex> hold(other->runLock);
      run = other->current;
      if (run == nullptr) continue;
      run->holders.fetch_add(1);  // it lives while it is someone's current run
    }
    bool ran = false;
    for (std::unique_ptr<Job>& held : run->jobs) {
      uint32_t free = 0;
      if (held->work.state.compare_exchange_strong(free, kJobTaken)) {
        RunJob(*held, host, e);
        ran = true;
        break;
      }
    }
    Release(run);
    if (ran) return true;
  }
  return false;
}

void WorkerMain(Worker* self, uint32_t bit) {
  Pool& p = g_pool;
  AheadThreadEnter();
  // The worker's own engine, kept for all its jobs.
  WorkerHost host;
  std::unique_ptr<Engine> engine = WorkerEngine(host);
  Engine& e = *engine;
  while (!p.stopping.load()) {
    if (Run* run = TakeRun()) {
      {
        std::lock_guard<std::mutex> hold(self->runLock);
        self->current = run;
      }
      RunJobs(*run, host, e);
      {
        std::lock_guard<std::mutex> hold(self->runLock);
        self->current = nullptr;
      }
      run->held->takers.fetch_sub(1);
      Release(run);
      continue;
    }
    if (TakeOver(*self, host, e)) continue;
    // Idle: the committer wakes one idle worker per run it offers.
    const uint32_t seen = self->wake.load();
    p.idle.fetch_or(bit);
    if (!p.stopping.load() && p.taken.load() == p.offered.load()) WaitWord(self->wake, seen);
    p.idle.fetch_and(~bit);
  }
  EngineReset(e);  // the tables and blocks this engine kept
}

void WakeWorker(Worker& w) {
  w.wake.fetch_add(1);
  WakeWord(w.wake);
}

// One idle worker, if any waits.
void WakeIdleWorker() {
  Pool& p = g_pool;
  uint32_t idle = p.idle.load();
  while (idle != 0) {
    const uint32_t bit = idle & (~idle + 1);
    if (p.idle.compare_exchange_weak(idle, idle & ~bit)) {
      WakeWorker(*p.workers[static_cast<size_t>(std::countr_zero(bit))]);
      return;
    }
  }
}

// Workers start as entries wait for them: one fewer than the entries queued,
// since the committer runs the head entry itself when no worker has begun it
// (an archive of one entry starts none).
void StartWorkers() {
  Pool& p = g_pool;
  if (p.workers.size() >= p.maxWorkers || p.workers.size() + 1 >= p.jobs.size()) return;
  AheadHoldSignals(true);
  while (p.workers.size() < p.maxWorkers && p.workers.size() + 1 < p.jobs.size()) {
    p.workers.push_back(std::make_unique<Worker>());
    Worker* w = p.workers.back().get();
    w->thread = std::thread(WorkerMain, w, uint32_t{1} << (p.workers.size() - 1));
    p.started[p.workers.size() - 1].store(w);
    p.startedCount.store(p.workers.size());
  }
  AheadHoldSignals(false);
}

// Offers a run to the workers; when the ring is full of runs no worker took
// yet, its jobs are the committer's.
void Offer(Run* run) {
  Pool& p = g_pool;
  const uint32_t at = p.offered.load();
  if (at - p.taken.load() >= p.offerRoom) {
    for (std::unique_ptr<Job>& j : run->jobs) j->work.state.store(kJobCommitter);
    return;
  }
  // The committer's, the ring's, and the worker's that will take it.
  run->holders.store(3);
  p.offers[at % p.offerRoom].store(run);
  p.offered.store(at + 1);
  StartWorkers();
  WakeIdleWorker();
}

// Queues the directory's next entries while the bounds allow, in batches of
// at least a run's length (so that runs are whole), and offers their runs.
void TopUp() {
  Pool& p = g_pool;
  if (p.ended || SpaceRanOut()) return;
  if (!p.jobs.empty() && (p.jobs.size() + kRunEntries > p.maxJobs || p.bytesAhead >= kBytesAhead)) return;
  DropIdleRecords();
  Run* open = nullptr;        // the run being filled
  std::string_view openDir;   // the key of its directory
  while (p.cursorOpen && p.jobs.size() < p.maxJobs && (p.jobs.empty() || p.bytesAhead < kBytesAhead)) {
    DirectoryCursor& c = p.cursor;
    auto job = std::make_unique<Job>();
    Job& j = *job;
    j.path = MakeEntryPath(p.targetDir + c.EntryWholeName, p.targetDir.size());
    j.offset = c.EntryOffset;
    j.central = CentralSizes{c.EntryCompressedSize, c.EntryUncompressedSize, c.EntryUncompressedZip64};
    j.bytes = c.EntryUncompressedSize;
    j.unixFields = c.EntryUnix;
    j.dirs.reserve(j.path.Steps.size());
    for (const PathStep& step : j.path.Steps)
      j.dirs.push_back(&RecordOf(j.path.Key(step), step.Beneath));
    j.work.path = &j.path;
    j.work.dirs = j.dirs.data();
    // A link is made by the committer: an entry through it then meets it
    // as the one-thread program does (its name keeps later ones ordered).
    const bool link = (c.EntryUnix.Mode & kModeTypeMask) == kModeLink;
    // A name that would leave the target is the walk's to refuse.
    j.prepare = !link && !c.EntryWholeName.empty() && !j.path.LeavesTarget && !SharesName(j);
    CountNames(j, 1);
    p.bytesAhead += j.bytes;
    p.jobs.push_back(&j);
    const std::string_view dir =
        j.path.Steps.empty() ? std::string_view() : j.path.Key(j.path.Steps.back());
    if (open != nullptr && (!j.prepare || open->jobs.size() == kRunEntries ||
                            open->bytes + j.bytes > kRunBytes || dir != openDir)) {
      Offer(open);
      open = nullptr;
    }
    if (j.prepare) {
      if (open == nullptr) {
        const size_t n = j.dirs.size();
        open = new Run(n == 0 ? &p.rootDir : static_cast<DirRecord*>(j.dirs[n - 1]),
                       n < 2 ? &p.rootDir : static_cast<DirRecord*>(j.dirs[n - 2]));
        openDir = dir;  // in the run's first job, which the run holds
      }
      j.run = open;
      open->bytes += j.bytes;
      open->jobs.push_back(std::move(job));
    } else {
      // The committer's alone, never offered.
      j.work.state.store(kJobCommitter);
      j.run = new Run(&p.rootDir, &p.rootDir);
      j.run->jobs.push_back(std::move(job));
    }
    if (NextEntry(&c) != kDirEntry) {
      CloseDirectory(&c);
      p.cursorOpen = false;
    }
  }
  if (open != nullptr) Offer(open);
}

// Stops and joins the workers; whatever they made stays until a sweep.
void StopWorkers() {
  Pool& p = g_pool;
  p.stopping.store(true);
  for (Job* j : p.jobs) j->work.cancel.store(true);
  for (std::unique_ptr<Worker>& w : p.workers) WakeWorker(*w);
  for (std::unique_ptr<Worker>& w : p.workers) w->thread.join();
  p.startedCount.store(0);
  p.workers.clear();
  // The runs still in the ring are let go on its behalf, and on the
  // workers' where none took them.
  for (uint32_t at = p.taken.load(); at != p.offered.load(); at++) {
    Run* run = p.offers[at % p.offerRoom].load();
    Release(run, run->claimed ? 1 : 2);
  }
  p.taken.store(p.offered.load());
  p.idle.store(0);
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

// ---- The committer ----

// ExtractEntry here, on the main thread, with `e`, the committer's engine;
// the first `skip` polls see no key, and with `key` >= 0 the next one sees
// `key`, as the replay found them (with `key` -1 the later polls read the
// keyboard). `job`: the request's job, if it is one.
int RunHere(Engine& e, const EntryRequest& request, uint32_t skip, int key, bool rangeAdmitted, const Job* job) {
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
  if (createTried) CommitDirs(job, *request.Path);
  return result;
}

// While a worker runs the head job, the committer takes the job after it,
// as that worker would next, when it is a small one no worker began:
// prepared here as a worker prepares it, and committed in its turn. True
// when it ran one.
bool HelpAhead() {
  Pool& p = g_pool;
  if (p.jobs.size() < 2) return false;
  Job& next = *p.jobs[1];
  if (!next.prepare || next.central.compressed > kHelpBytes || next.central.uncompressed > kHelpBytes) return false;
  uint32_t free = 0;
  if (!next.work.state.compare_exchange_strong(free, kJobTaken)) return false;
  if (p.helper == nullptr) {
    p.helperHost = std::make_unique<WorkerHost>(true);
    p.helper = WorkerEngine(*p.helperHost);
  }
  RunJob(next, *p.helperHost, *p.helper);
  return true;
}

// The head job's result, once the keyboard was polled as often as its decode
// polled, in order.
int CommitPrepared(Engine& e, Job& j, const char* archiveName, int16_t abortKey) {
  Pool& p = g_pool;
  // The range check comes right after the local header, before any poll.
  bool rangeAdmitted = false;
  if (p.rangeCheck.admit != nullptr) {
    if (WaitFor(j, kJobDone | kJobRangeKnown) & kJobRangeKnown) {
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
  // Piped keys fall where the polls' count puts them, so the committer need
  // only look when the worker's ticks or its end wake it; a terminal's keys
  // are looked at as they come, and on a terminal the entry's progress is
  // drawn while it waits.
  const int waitMs = AheadKeysFromTerminal() ? kPollWaitMs : ConsoleIsTerminal() ? kProgressWaitMs : -1;
  for (;;) {
    // `done` first: once it is seen, the count of polls is final.
    const bool done = (j.work.state.load() & kJobDone) != 0;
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
    ShowProgress(j.work.progressDone.load(std::memory_order_relaxed),
                 j.work.progressTotal.load(std::memory_order_relaxed));
    TopUp();
    if (!HelpAhead()) WaitOnJob(j, kJobDone, waitMs);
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
    return RunHere(e, RequestOf(j, archiveName, abortKey), skip, key, rangeAdmitted, &j);
  }
  AheadCommitFile(j.work.fileSlot);
  if (j.reachedCreate) CommitDirs(&j, j.path);
  AddDirectoryTimes(e, &j.dirTimes);
  e.Failure = std::move(j.failure);
  return j.result;
}

// The head job leaves the queue without being committed: what it made goes
// (directories stay listed for the sweep unless a committed entry needs them).
void DropHead() {
  Pool& p = g_pool;
  Job& j = *p.jobs.front();
  if (j.prepare && !TakeForCommitter(j)) {
    j.work.cancel.store(true);
    WaitDone(j);
    AheadRemoveFile(j.work.fileSlot);
  }
}

void RetireHead() {
  Pool& p = g_pool;
  Job& j = *p.jobs.front();
  CountNames(j, -1);
  p.bytesAhead -= j.bytes;
  p.jobs.pop_front();
  Run* run = j.run;
  if (++run->retired == run->jobs.size()) Release(run);
}

// A directory entry's path as one spelling of it: its components, empty and
// "." ones left out, joined by '/' (behind a '/' for a path from the root).
std::string DirectoryKey(const std::string& path) {
  std::string key;
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) key = "/";
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string::npos) end = path.size();
    const size_t n = end - start;
    if (n != 0 && !(n == 1 && path[start] == '.')) {
      if (!key.empty() && key != "/") key += '/';
      key.append(path, start, n);
    }
    start = end + 1;
  }
  return key;
}

// The directory entries' times, set on `threads` threads: each directory on
// one thread, deepest first and in entry order as ApplyDirectoryTimes sets
// them, so that every directory ends with the time one thread would give
// it. Few are left to ApplyDirectoryTimes.
void SetDirectoryTimesAcross(Engine& e, size_t threads) {
  std::vector<PendingDirectory>& pending = e.PendingDirectories;
  if (pending.size() / kTimesPerThread < 2 || threads < 2 || !AheadRootReady()) return;
  if (threads > pending.size() / kTimesPerThread) threads = pending.size() / kTimesPerThread;
  SortDirectoryTimes(e);
  std::vector<std::vector<const PendingDirectory*>> lists(threads);
  for (const PendingDirectory& d : pending)
    lists[std::hash<std::string>{}(DirectoryKey(d.Path)) % threads].push_back(&d);
  auto set = [](const std::vector<const PendingDirectory*>& list) {
    for (const PendingDirectory* d : list) SetDirectoryTime(d->Path.c_str(), d->Time, d->DosStamp);
  };
  std::vector<std::thread> helpers;
  AheadHoldSignals(true);
  for (size_t i = 1; i < threads; i++) helpers.emplace_back(set, std::cref(lists[i]));
  AheadHoldSignals(false);
  set(lists[0]);
  for (std::thread& t : helpers) t.join();
  pending.clear();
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
    const int cores = CoresAllowed();
    n = cores < 1 ? 1 : cores > kMaxThreads ? kMaxThreads : cores;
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
  p.maxJobs = kEntriesPerThread * static_cast<size_t>(threads);
  // The committer is one of the threads once they fill the cores.
  p.maxWorkers = static_cast<size_t>(threads >= CoresAllowed() ? threads - 1 : threads);
  p.offerRoom = static_cast<uint32_t>(2 * p.maxJobs);
  p.offers = std::make_unique<std::atomic<Run*>[]>(p.offerRoom);
  p.offered.store(0);
  p.taken.store(0);
  p.idle.store(0);
  p.stopping.store(false);
  p.active = true;
  TopUp();
}

int ExtractInOrder(Engine& e, const EntryRequest& request) {
  Pool& p = g_pool;
  if (!p.active) return ExtractEntry(e, request);
  if (!p.ended && SpaceRanOut()) EndWorkAhead();
  if (p.ended) return RunHere(e, request, 0, -1, false, nullptr);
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
  if (at == p.jobs.size()) return RunHere(e, request, 0, -1, false, nullptr);
  // Entries before it were passed over by the walk.
  for (; at > 0; at--) {
    DropHead();
    RetireHead();
  }
  Job& j = *p.jobs.front();
  const int result = TakeForCommitter(j) ? RunHere(e, request, 0, -1, false, &j)
                                         : CommitPrepared(e, j, request.ArchiveName, request.AbortKey);
  RetireHead();
  TopUp();
  return result;
}

void FinishAhead(Engine& e) {
  Pool& p = g_pool;
  p.settled = false;
  if (!p.active) return;
  StopWorkers();
  AheadSweep();
  while (!p.jobs.empty()) RetireHead();
  p.fileNames.clear();
  p.dirs.clear();
  p.dirsAfterDrop = 0;
  p.bytesAhead = 0;
  p.keyPending = false;
  if (p.cursorOpen) CloseDirectory(&p.cursor);
  p.cursorOpen = false;
  p.offers.reset();
  if (p.helper != nullptr) EngineReset(*p.helper);
  p.helper.reset();
  p.helperHost.reset();
  AheadEnd();
  p.active = false;
  p.ended = false;
  // Nothing more is written into the directories: their own times now.
  SetDirectoryTimesAcross(e, p.maxWorkers + 1);
}
