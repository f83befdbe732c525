// platform_internal.h -- the slot table and hooks shared by the platform's own files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host.h"
#include "platform/platform.h"

enum class SlotKind { Free, HostRead, HostCreated, MemoryIn, MemoryOut };

// Read-ahead over a file read at a position of the reader's own (pread), so
// that the engine's 2048-byte refills and 30-byte headers cost no call of
// their own: a fill after a seek is small (a small entry's header and data),
// and each fill that follows on grows up to the block's size. Requests at
// least as large as the next fill go straight to the caller's buffer.
constexpr size_t kReadAheadSize = 128 * 1024;
constexpr size_t kReadAheadFirst = 8 * 1024;
struct ReadAhead {
  uint8_t* block = nullptr;  // kReadAheadSize bytes; null: every read goes to the caller's buffer
  uint64_t start = 0;        // file offset of the block's first byte
  size_t length = 0;         // valid bytes in the block
  size_t grow = 0;           // size of the last fill
};
// Up to n bytes of `fd` at *pos into `out` through `ahead`, *pos moved on.
// A read that fails sets 100 with its errno (SetIoError) and ends the count.
size_t ReadThrough(ReadAhead& ahead, int fd, uint64_t* pos, uint8_t* out, size_t n);

struct FileSlot {
  SlotKind kind = SlotKind::Free;
  int fd = -1;                 // host descriptor; -1 once closed
  uint8_t mode = 0;            // open-mode byte of a read slot
  dev_t dev = 0;               // identity of a read slot's file (sharing)
  ino_t ino = 0;
  // Created slot: the target's final component is `targetBase`; the data go
  // to `temp`. With an earlier file of the target's name, `temp` is a fresh
  // name in the same directory, renamed over it at the commit; both are
  // resolved against `dirFd`, that directory opened at creation, so a later
  // change of the current directory cannot redirect the rename or the
  // removal. With none, the file is made under its own name (`inPlace`):
  // `temp` is then the final component (against `dirFd`) or, with dirFd -1,
  // the target's absolute path.
  std::string targetBase;
  std::string temp;
  int dirFd = -1;
  bool inPlace = false;
  bool rootDir = false;        // dirFd is the output root's, not the slot's to close
  mode_t createMode = 0666;    // permission bits the file is created with
  bool ownMode = false;        // createMode is the entry's: not the earlier file's
  // Read slot on a regular file: reads go through a read-ahead block at the
  // slot's own position `pos`, so the descriptor's offset is never used.
  bool positioned = false;
  uint64_t pos = 0;            // next byte the caller reads
  int ahead = -1;              // read-ahead block of the slots' pool in use, -1 = none yet
  ReadAhead readAhead;         // its block is the pool's block `ahead`
  struct stat identity {};     // read slot: the file as opened (for parking)
  std::string readPath;        // read slot: host path it was opened under
  // In-memory files.
  const uint8_t* memIn = nullptr;
  uint8_t* memOut = nullptr;
  size_t memSize = 0;
  size_t memPos = 0;
  size_t* memWritten = nullptr;
};

constexpr int kMaxSlots = 16;
extern FileSlot g_slots[kMaxSlots];

// Records a failure for LastIoError and TakeIoStatus: its code and the
// host's errno behind it (0 when the failure has none).
void SetIoError(int code, int sysErrno = 0);
FileSlot* SlotOf(FileHandle file);
FileHandle TakeSlot(SlotKind kind);
void ReleaseSlot(FileHandle file);

// A closed read slot's descriptor and read-ahead block are kept (files.cc)
// for the next opening of the same unchanged file: the engine opens the
// archive once per entry. ParkRead takes over s's descriptor and block.
void ParkRead(FileSlot* s);
// The parked descriptor when `path` still names the same, unchanged file
// (its identity goes to *st and its block to s); else -1, and any parked
// descriptor is closed.
int TakeParkedRead(const std::string& path, struct stat* st, FileSlot* s);
void DropParkedRead();
// Gives s's read-ahead block back.
void ReleaseReadAhead(FileSlot* s);

// Host side of the slot operations (reading.cc; HostWrite in output.cc).
size_t HostRead(FileSlot* s, void* buffer, size_t n);
size_t HostWrite(FileSlot* s, const void* buffer, size_t n);
// Writes n bytes to `fd`, again after EINTR; the bytes that went, with 101
// set when not all did.
size_t WriteWhole(int fd, const void* buffer, size_t n);
void HostSeek(FileSlot* s, uint64_t offset);
uint64_t HostLength(FileSlot* s);

// Error code of a failed creation of a file or directory, or change of
// directory; and of a failed opening of an existing file (errors.cc).
int MapPathErrno(int e);
int MapOpenErrno(int e);
// 101 for a failed write or close of an output (errors.cc). This and
// MapPathErrno note a full disk or quota for SpaceRanOut.
int MapWriteErrno(int e);
// Forgets every full disk noted so far (a test's next run).
void ResetSpaceNotes();
// A fresh temporary name beside the final component `base` (output.cc).
std::string TempName(const std::string& base);
// A DOS stamp (time low 16 bits, date high, local time) as a host time; false
// for an impossible stamp (times.cc).
bool DosStampTime(uint32_t dosStamp, time_t* when);

// A DOS-style name in host form: '\' becomes '/' (paths.cc).
std::string HostPath(const char* name);

// The result of `call`, made again for as long as it fails with EINTR: for
// the calls that a signal may cut short and that are safe to repeat. Not for
// close(), which on Linux has released the descriptor even when it reports
// EINTR, nor for the terminal's reads and writes, which act on a Ctrl-C first.
template <typename Call>
auto RetryInterrupted(Call call) {
  auto r = call();
  while (r < 0 && errno == EINTR) r = call();
  return r;
}

// True, with `code` as the error, when `path` names a drive: no host
// operation acts on one.
inline bool RefuseDrive(const char* path, int code) {
  if (!NamesDrive(path)) return false;
  SetIoError(code, kCauseDrive);
  return true;
}

// The output root (beneath.cc). Its descriptor, opened at the first use and
// kept; -1 with errno set when there is none or it cannot be opened.
int OutputRootFd();
// True when no root is set or its descriptor is open: from then on
// OutputRootFd only reads, so that worker threads may call it.
bool OutputRootReady();
// openat below `at` in one call that follows no link and never leaves `at`;
// -1 with errno ENOSYS where the kernel has no such call.
int OpenBeneath(int at, const char* rel, int flags, mode_t mode);
// The directory `name`, one component in `at`, opened as long as it is no
// link (nor ".."); -1 with errno set.
int OpenComponent(int at, const std::string& name);
// The directory `relDir` below `at` ("" is `at` itself), a new descriptor,
// in one openat2 where the kernel has it; -1 with errno set when it is
// missing, not a directory or a link is on the way.
int OpenDirectoryBelow(int at, const std::string& relDir);
// The time a file or directory is given: `exact` when it is known and the
// host can hold it, else the DOS stamp's; false when neither can be had.
bool TimeToSet(FileTime exact, uint32_t dosStamp, FileTime* when);
timespec TimespecOf(FileTime t);
// While workers run: true when `path` (relative to the current directory) is
// a directory now, which a worker may have made since the walk found it
// missing. The walk then enters it as it would have a moment earlier; with
// no workers a directory found there by mkdir is one the walk could not
// enter, and it stops there either way (ahead.cc).
bool AheadMadeMeanwhile(const char* path);
void ResetOutputRoot();
// The directory holding the final component of the host path `path` (not
// ending in '/'), opened, and that component in *base. Below the root no link
// is followed on the way; elsewhere the path resolves as the host does. -1
// with errno set.
int OpenParent(const std::string& path, std::string* base);

// Takes the local time zone once, for every later time stamp (times.cc).
void TakeTimeZone();

// The signals whose handler removes the registered files before the process
// dies by them (terminal.cc installs it).
constexpr int kFatalSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
// While g_fatalHeld is set, the handler only notes its signal in
// g_fatalPending and returns; ReleaseFatalSignals then raises it again.
// Holding costs no system call, where blocking costs two per hold.
extern volatile sig_atomic_t g_fatalHeld;
extern volatile sig_atomic_t g_fatalPending;

// The signal sweep's table (sweep.cc): a created slot's unfinished file by
// its name (shorter than kRegisteredRoom, resolved against dirFd), listed
// from its creation until it is renamed, removed or left as the output.
constexpr size_t kRegisteredRoom = kHostPathRoom;  // PATH_MAX, with its NUL
void RegisterTemp(FileHandle h, int dirFd, const std::string& name);
void UnregisterTemp(FileHandle h);
// Hold the fatal signals' sweep while a name on disk and the table may
// disagree; the release acts on a signal that came meanwhile.
void HoldFatalSignals();
void ReleaseFatalSignals();
// The temporary link of a link entry, listed from the moment it exists
// until it is renamed or removed (the signals held around both).
void RegisterLinkTemp(int dirFd, const std::string& name);
void UnregisterLinkTemp();

// Called by a commit, inside the hold, once the output is the tree's and no
// longer the sweep's: the line PrepareCommitLine made is now owed (terminal.cc).
void ArmCommitLine();

// Removes every registered unfinished output file. Async-signal-safe: it uses
// only unlinkat over a fixed table, so signal handlers may call it.
void RemoveRegisteredTemps();
// Closes every slot's descriptors and frees the slots (temporaries removed first).
void CloseAllSlots();
// CloseAllSlots, and the host files' other state back to its start.
void ResetHostFiles();

// Drops the UTF-8 locale that CodePointColumns took (columns.cc).
void ResetColumns();

// Terminal side (terminal.cc), used by the fatal report and the exit paths.
// Puts the terminal back as it was before KeyboardWalkMode(true); async-signal-safe.
void RestoreTerminal();

// The line editor (line_editor.cc) over terminal.cc's console output and its
// one byte source, so that bytes typed after an answer's Enter stay there for
// the next question or the keys.
// False when TERM says the terminal moves no cursor ("dumb"): then a question
// is read as a line, as from a pipe.
bool TerminalCanEdit();
// Edits one answer on the screen: see ConsoleAsk.
void EditAnswer(const char* prompt, Question question, char* out, int max);
// Puts the terminal on standard input into the editor's mode (true): no echo,
// no line of its own, Enter as CR, no flow control; the keys that send
// signals still send them. Saved and put back as KeyboardWalkMode does, so
// every way out restores it.
void KeyboardEditMode(bool on);
// The terminal as it was before KeyboardEditMode(true), for a stop: what to
// put back is kept, so that KeyboardEditMode(true) after the stop applies
// the editor's mode to the same settings. Async-signal-safe.
void PauseTerminal();
// The next byte read from standard input and not yet consumed, or -1.
int PeekInputByte();
void TakeInputByte();  // consumes the byte PeekInputByte gave
// Waits until standard input has bytes (reading them) or waitMs is up (-1:
// no limit). The signals in `wake` are to be blocked by the caller; they, and
// SIGINT, are let in during the wait only, so that one that comes after the
// caller last looked still ends it. A read error is fatal (100).
enum InputWait : int { kInputBreak = -2, kInputEnd = -1, kInputNone = 0, kInputCame = 1 };
int WaitInputBytes(int waitMs, const sigset_t* wake);
// A Ctrl-C waits to end the run (the break check is on).
bool BreakPending();
// "^C", a line end, the terminal restored, exit 255.
[[noreturn]] void BreakExitNow();
// Console output written at once, without looking for a Ctrl-C first.
void TerminalOut(const char* text, size_t n);
