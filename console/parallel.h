// parallel.h -- entries extracted ahead on worker threads and committed in
// the walk's order, so that every thread count gives the one-thread
// program's transcript and tree.
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "engine/extract.h"

// Threads the run uses: DEZIP_THREADS when it is a positive number, else the
// cores allowed to the process (CoresAllowed); at most 16. One means the
// one-thread path: no thread started. The committer, the main thread, is one
// of them once they fill the cores allowed: T - 1 workers then, else T.
int AheadThreadCount();

// Before each entry the walk hands on, `passed` entries after the first:
// starts the workers, which read the directory on a cursor of their own from
// that entry on and prepare entries ahead, within a bound of entries and
// bytes in flight. Does nothing once started, for one thread, or when the
// archive or the current directory cannot be held; waits (the walk's next
// entry tries again) while the target directory is not there yet. The
// workers check ranges as `main`, the committer's engine, does.
void StartAhead(Engine& main, const char* archiveName, const char* targetDir, int16_t abortKey,
                uint64_t passed);

// ExtractEntry for the walk, in order: the entry's result as ExtractEntry
// gives it, taken from the work done ahead where that is the same thing, and
// from ExtractEntry itself on the main thread where it is not (an existing
// name, a write error, the abort key within the entry, and every entry once
// an output met a full disk or quota: the work ahead then ends, and what it
// made for entries not committed is removed first), run with `e`, the
// committer's engine. e.Failure is then the entry's, as ExtractEntry leaves
// it, wherever the entry ran.
int ExtractInOrder(Engine& e, const EntryRequest& request);

// At the walk's end, however it ended: stops and joins the workers, then
// removes what they made for entries the walk did not commit, newest first.
// Then, when the work went ahead on threads, sets the times of the
// directory entries `e` noted on as many threads, each directory's as
// ApplyDirectoryTimes would (it sets those left, and a one-thread run's).
void FinishAhead(Engine& e);
