// ahead_internal.h -- the worker forms of the platform calls (ahead.cc), for
// the platform's own files: each ordinary call hands over to its worker form
// first thing when the calling thread runs a job ahead, or when keys are
// injected on this thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

struct AheadJobState;
// Non-null exactly while this thread runs a job ahead.
extern thread_local constinit AheadJobState* t_aheadJob;
// True while this thread's key polls are answered by AheadInjectKey's plan.
extern thread_local constinit bool t_keysInjected;

inline bool InAheadJob() { return t_aheadJob != nullptr; }
inline bool AheadKeysRouted() { return t_aheadJob != nullptr || t_keysInjected; }

FileHandle AheadOpenExisting(const char* name);
FileHandle AheadCreateTruncate(const char* name, int permissions);
size_t AheadReadBlock(FileHandle file, void* buffer, size_t n);
size_t AheadWriteBlock(FileHandle file, const void* buffer, size_t n);
void AheadSeekAbsolute(FileHandle file, uint64_t offset);
uint64_t AheadFileLength(FileHandle file);
void AheadCloseFile(FileHandle file);
void AheadEraseFile(FileHandle file);
bool AheadCommitCreated(FileHandle file);
// The output's descriptor for a time to be set on it; -1 for any other handle.
int AheadOutputFd(FileHandle file);
// A link is made by the ordered path only.
bool AheadMakeLink();
int AheadCurrentDir();
void AheadReturnToDir(int mark);
bool AheadChangeDir(const char* path);
bool AheadMakeDir(const char* path);
// The directory a ChangeDirBelow opens its component against, and the step
// into the component opened there (the descriptor is the job's then).
int AheadWalkFd();
void AheadEnterDir(int fd, const char* path);
bool AheadKeyAvailable();
int AheadReadKeyCode();
// While workers run: true when `path` (relative to the current directory) is
// a directory now, which a worker may have made since the walk found it
// missing. The walk then enters it as it would have a moment earlier; with
// no workers a directory found there by mkdir is one the walk could not
// enter, and it stops there either way.
bool AheadMadeMeanwhile(const char* path);
// Counts a creation tried on this thread (see AheadCreateCount).
void AheadNoteCreate();
