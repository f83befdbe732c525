// ahead.h -- host services for entries prepared ahead of the ordered walk:
// worker threads' files, the sweep of everything they made, and key polls
// replayed in order on the main thread.
//
// A worker thread runs the engine's ordinary ExtractEntry between
// AheadJobBegin and AheadJobEnd. Inside, the platform's file, directory and
// keyboard calls take their worker forms: the archive is read with pread on
// one descriptor shared by all workers; an output is made only as a new file
// under its final name (O_EXCL), registered for the sweep once it exists;
// directories are made relative to the run's base directory, never by
// changing the process's current directory; a key poll only counts. Whatever
// only the ordered path may do (an existing name, an unexpected failure)
// marks the job `ordered`, and the committer then runs the entry itself.
#pragma once

#include <atomic>
#include <cstdint>

// Shared between one worker (while it runs the job) and the committer.
struct AheadWork {
  std::atomic<uint32_t> polls{0};   // worker writes: key polls the decode made so far
  std::atomic<bool> cancel{false};  // committer writes: stop; the next poll gives the abort key
  // Written by the worker, read by the committer once the job is done:
  bool ordered = false;      // the entry needs the committer's sequential run
  bool reachedCreate = false;  // the output's creation was tried (directories may have been made)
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
// Directories made ahead on the way to targetPath are the tree's now.
void AheadCommitDirs(const char* targetPath);
// Removes every file made ahead and not committed, newest first, then every
// directory made ahead and not committed, newest first. Once begun, no worker
// makes anything more. Async-signal-safe.
void AheadSweep();
// The next `skip` key polls of this thread see no key, and the one after
// sees `code` (an extended key as 256 + its scan code); with `code` -1 the
// polls after those read the keyboard again. (0, -1) clears the plan.
void AheadInjectKey(uint32_t skip, int code);
// True while the key planned by AheadInjectKey has not been polled yet.
bool AheadKeyInjected();
// True when the keys come from a terminal (standard input is one).
bool AheadKeysFromTerminal();
// Creations tried by this thread so far (CreateTruncate calls).
uint32_t AheadCreateCount();

// ---- Worker threads ----

// Blocks every signal on this thread (true) or puts the mask back (false):
// threads started in between inherit the blocked mask, so that handlers run
// on the main thread only.
void AheadHoldSignals(bool hold);
// At a worker thread's start: every signal blocked (again, to be sure).
void AheadThreadEnter();
// At its end: gives back what its jobs held.
void AheadThreadLeave();
// Around one entry's ExtractEntry on a worker thread. The key polls answer
// `abortKey` once `work->cancel` is set.
void AheadJobBegin(AheadWork* work, int16_t abortKey);
void AheadJobEnd();
