// ahead.h -- host services for entries prepared ahead of the ordered walk:
// the worker threads' host, the sweep of everything they made, and what the
// committer does with it.
//
// A worker thread runs the engine's ordinary ExtractEntry with a WorkerHost
// of its own: the archive is read with pread on one descriptor shared by all
// workers; an output is made only as a new file under its final name
// (O_EXCL), listed for the sweep once it exists; directories are made from
// the run's base directory on descriptors of the worker's own, never by
// changing the process's current directory; a key poll only counts. Whatever
// only the ordered path may do (an existing name, an unexpected failure)
// marks the job `ordered`, and the committer then runs the entry itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/host.h"

// Shared between one worker (while it runs the job) and the committer.
struct AheadWork {
  std::atomic<uint32_t> polls{0};   // worker writes: key polls the decode made so far
  std::atomic<bool> cancel{false};  // committer writes: stop; the next poll gives the abort key
  // Written by the worker, read by the committer once the job is done:
  bool ordered = false;      // the entry needs the committer's sequential run
  bool abortTaken = false;   // a poll gave the abort key (after `cancel`)
  int fileSlot = -1;         // sweep slot of the file made under its final name, -1 none
};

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
// Directories made ahead on the way to `path` are the tree's now.
void AheadCommitDirs(const EntryPath& path);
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

// A worker thread's host, for one job at a time.
class WorkerHost final : public Host {
 public:
  WorkerHost();
  ~WorkerHost() override;
  WorkerHost(const WorkerHost&) = delete;
  WorkerHost& operator=(const WorkerHost&) = delete;

  // Around one entry's ExtractEntry. The key polls answer `abortKey` once
  // `work->cancel` is set.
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
  void Fatal(int code, const char* where) override;

 private:
  // Marks the job for the committer's ordered run.
  void NeedOrdered();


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
  // The directory walk: the directory a step reached (-1: the base).
  int walkFd_ = -1;
};
