// ahead.h -- host services for entries prepared ahead of the ordered walk:
// the worker threads' host, the sweep of everything they made, and what the
// committer does with it.
//
// A worker thread runs the engine's ordinary ExtractEntry with a WorkerHost
// of its own: the archive is read with pread on one descriptor shared by all
// workers; an output is made only as a new file under its final name
// (O_EXCL), listed for the sweep once it exists; directories are made below
// the output root on descriptors of the worker's own, never by changing the
// process's current directory, and only those that no step has found there
// yet; a key poll only counts. Whatever
// only the ordered path may do (an existing name, an unexpected failure)
// marks the job `ordered`, and the committer then runs the entry itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/host.h"

// A directory on the way of entries in flight, one per directory key,
// shared by every job whose path passes it (the committer keeps them).
struct AheadDir {
  // The sweep slot a worker claimed to make the directory, taken before its
  // mkdir so that an entry found on its way can free it once committed; -1
  // while no worker tried. Whoever finds it claimed waits out that mkdir.
  std::atomic<int> maker{-1};
  // Known to be a directory reached from the output root without a link:
  // the steps through it take no system call.
  std::atomic<bool> there{false};
};

// A job's state word (AheadWork::state): who has it and how far it is. The
// committer sleeps on the word (WaitWord) once it set kJobWatched; every
// change made after that wakes it, and nothing else does.
constexpr uint32_t kJobTaken = 1;       // a worker began it
constexpr uint32_t kJobCommitter = 2;   // the committer took it before any worker began it
constexpr uint32_t kJobRangeKnown = 4;  // the range the local header gives is known
constexpr uint32_t kJobDone = 8;        // the worker's last word is written
constexpr uint32_t kJobWatched = 16;    // the committer waits on the word
constexpr uint32_t kJobTick = 32;       // added while watched, every kPollsPerTick polls
constexpr uint32_t kPollsPerTick = 64;

// Shared between one worker (while it runs the job) and the committer.
struct AheadWork {
  std::atomic<uint32_t> state{0};   // kJob* above
  std::atomic<uint32_t> polls{0};   // worker writes: key polls the decode made so far
  std::atomic<bool> cancel{false};  // committer writes: stop; the next poll gives the abort key
  // Worker writes: how far the entry's input has come (Host::Progress), for
  // the committer to show while it waits for the entry.
  std::atomic<uint64_t> progressDone{0};
  std::atomic<uint64_t> progressTotal{0};
  // Written by the committer before the job is offered; read-only after.
  const EntryPath* path = nullptr;  // the entry's target path, completed
  AheadDir* const* dirs = nullptr;  // one per step of `path`
  // Written by the worker, read by the committer once the job is done:
  bool ordered = false;      // the entry needs the committer's sequential run
  bool abortTaken = false;   // a poll gave the abort key (after `cancel`)
  int fileSlot = -1;         // sweep slot of the file made under its final name, -1 none
};

// Sets `bits` in a job's state word, waking the committer if it waits on it.
void AheadMark(AheadWork& work, uint32_t bits);

// ---- Main thread ----

// Opens the archive for the workers' reads and the current directory as the
// base of their relative paths. False (nothing held) when either fails.
bool AheadBegin(const char* archiveName);
// False while the walk's output root is set but not there yet (it is then
// opened at a later call); workers need it open before they start.
bool AheadRootReady();
// Closes them; every worker has been joined.
void AheadEnd();
// The committed entry's file is the tree's now: no sweep removes it.
void AheadCommitFile(int slot);
// Removes a file made ahead for an entry that is not to be committed as made.
void AheadRemoveFile(int slot);
// A directory made ahead is the tree's now: an entry on its way was committed.
void AheadCommitDir(AheadDir& dir);
// True while a worker makes the directory or has made it and it is not the
// tree's yet: the sweep would remove it.
bool AheadDirHeld(const AheadDir& dir);
// Removes every file made ahead and not committed, newest first, then every
// directory made ahead and not committed, newest first. Once begun, no worker
// makes anything more. Async-signal-safe.
void AheadSweep();
// True when the keys come from a terminal (standard input is one).
bool AheadKeysFromTerminal();
// Blocks every signal on this thread (true) or puts the mask back (false):
// threads started in between inherit the blocked mask, so that handlers run
// on the main thread only.
void AheadHoldSignals(bool hold);

// ---- Worker threads ----

// At a worker thread's start: every signal blocked (again, to be sure).
void AheadThreadEnter();

// A worker thread's host, for one job at a time; also the committer's, on
// the main thread (`onMainThread`), for a job it prepares itself while it
// waits: the fatal signals' sweep is then held off for the job's time, since
// it would wait for what the job is making.
class WorkerHost final : public Host {
 public:
  explicit WorkerHost(bool onMainThread = false);
  ~WorkerHost() override;
  WorkerHost(const WorkerHost&) = delete;
  WorkerHost& operator=(const WorkerHost&) = delete;

  // Around one entry's ExtractEntry, whose path is work->path. The key polls
  // answer `abortKey` once `work->cancel` is set.
  void BeginJob(AheadWork* work, int16_t abortKey);
  void EndJob();

  FileHandle OpenArchive(const char* name, IoStatus* status) override;
  size_t Read(FileHandle file, void* buffer, size_t n, IoStatus* status) override;
  IoStatus Seek(FileHandle file, uint64_t offset) override;
  uint64_t Length(FileHandle file, IoStatus* status) override;
  IoStatus Close(FileHandle file) override;
  FileHandle Create(const char* path, int permissions, IoStatus* status) override;
  size_t Write(FileHandle file, const void* buffer, size_t n, IoStatus* status) override;
  void SetModified(FileHandle file, FileTime exact, uint32_t dosStamp) override;
  IoStatus Commit(FileHandle file) override;
  IoStatus Erase(FileHandle file) override;
  IoStatus MakeLink(const char* path, const char* text, size_t n, FileTime time, uint32_t dosStamp) override;
  bool StepsBegin(IoStatus* status) override;
  bool StepInto(const EntryPath& path, const PathStep& step, IoStatus* status) override;
  bool StepMake(const EntryPath& path, const PathStep& step, IoStatus* status) override;
  void StepsEnd() override;
  bool DirectoryThere(const char* path) override;
  void SetDirectoryModified(const char* path, FileTime time, uint32_t dosStamp) override;
  bool KeyAvailable() override;
  int ReadKeyCode() override;
  bool Interrupted() override;
  void Progress(uint64_t done, uint64_t total) override;
  void Fatal(int code, const char* where) override;

 private:
  // Marks the job for the committer's ordered run.
  void NeedOrdered();
  // The job's own path and the index of one of its steps; -1 when `path` is
  // not the job's (the engine then gets the ordered path).
  int StepIndex(const EntryPath& path, const PathStep& step) const;
  // A descriptor of the directory of the job path's first `keyLength` key
  // bytes (the output root's descriptor for the root), opened at most once
  // per walk; -1 with errno set.
  int DirectoryFd(const EntryPath& path, size_t keyLength);
  void CloseWalk();

  const bool onMainThread_;
  AheadWork* work_ = nullptr;
  int16_t abortKey_ = -1;
  int pendingScan_ = -1;         // second half of an extended abort key
  // The archive as this job reads it: its own position and read-ahead block.
  uint64_t pos_ = 0;
  uint8_t* block_ = nullptr;     // taken once per worker
  uint64_t blockStart_ = 0;
  size_t blockLength_ = 0;
  size_t grow_ = 0;              // size of the last fill; the next sequential one doubles it
  // The output: a new file under its final name.
  int outFd_ = -1;
  // The directory walk: a descriptor of the directory of the first walkKey_
  // key bytes, and the directory just made or found in it (childKey_ bytes,
  // component childName_), which one openat then enters.
  int walkFd_ = -1;
  size_t walkKey_ = 0;
  size_t childKey_ = 0;
  std::string childName_;
};
