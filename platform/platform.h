// platform.h -- the host services dezip relies on; the only code that calls POSIX.
//
// Console, keyboard, files, directories, memory and the fatal-error report.
// Every file or directory operation whose outcome matters sets the error that
// LastIoError() then gives (and resets); callers read it right after the call.
#pragma once

#include <limits.h>

#include <cstddef>
#include <cstdint>

struct EntryPath;

// Bytes of the longest path the host takes, its NUL included (PATH_MAX).
constexpr size_t kHostPathRoom = PATH_MAX;

// Error codes, as the old DOS services numbered them; 0 is success.
enum IoError : int {
  kIoOk = 0,
  kIoFileNotFound = 2,
  kIoPathNotFound = 3,   // a directory on the path is missing or not a directory
  kIoTooManyOpen = 4,
  kIoAccessDenied = 5,
  kIoInvalidHandle = 6,  // no such open slot
  kIoInvalidDrive = 15,  // a path naming a drive letter: this host has none
  kIoSharing = 32,       // the file is held open with deny-write sharing
  kIoReadFault = 100,    // console or file read failed
  kIoWriteFault = 101,   // write failed or disk full
  kIoOutOfMemory = 203,
};

// Open-mode bytes.
constexpr uint8_t kOpenReadDenyNone = 0x40;
constexpr uint8_t kOpenReadDenyWrite = 0x20;

// A file handle is a slot number; kNoFile is none.
using FileHandle = int;
constexpr FileHandle kNoFile = -1;

// ---- Start-up and test reset ----

// Reopens closed standard descriptors on /dev/null, ignores SIGPIPE, installs
// the SIGINT/SIGTERM/SIGHUP/SIGQUIT handlers. Called once by main().
void PlatformStartup();
// Closes every slot and clears all platform state, so tests can run many cases
// in one process. Temporary output files still registered are removed.
void PlatformReset();

// ---- Fatal steps ----

// Prints "Runtime error <code> at <where>." and a line end (to standard output,
// or standard error when standard output is what failed), removes any
// temporary output file, restores the terminal and exits with `code`.
// The exit status is `code`, or 10 + `code` for the DOS codes below 100, which
// would read as the run's own statuses 0 to 4.
[[noreturn]] void RuntimeError(int code, const char* where);
// Reads LastIoError(); a non-zero code is fatal at `where`.
void CheckFatal(const char* where);

// ---- Console and keyboard ----

void ConsoleWrite(const char* text);                 // no line end
void ConsoleWriteBytes(const char* text, size_t n);  // n bytes as they stand
void ConsoleWriteLine();                             // "\n", then flush
// Reads one line from standard input into `out` (room for max + 1): its first
// `max` characters, a trailing '\r' dropped, the rest of the line discarded.
// End of input gives "". A read error is fatal (100).
void ConsoleReadLine(char* out, int max);
// Which question an answer is for: each keeps its own history of answers, and
// Tab offers files and directories for the archive, directories only for the
// target.
enum class Question { kArchive, kTarget };
// Writes `prompt`, then reads the answer into `out` (room for max + 1) as
// ConsoleReadLine does. When standard input and standard output are both
// terminals (and TERM is not "dumb") the answer is edited on the screen
// instead (line_editor.cc): at most the longest path the host takes, a
// leading "~/" or a lone "~" meaning $HOME, earlier answers recalled, and
// the answer as typed added to the question's history.
void ConsoleAsk(const char* prompt, Question question, char* out, int max);
// True when standard output is a terminal.
bool ConsoleIsTerminal();
// How far the entry whose line is being written has come: `done` of its
// `total` bytes. On a terminal, once the line has stood for half a second,
// the share (at most 99 %) is drawn after what the line holds, at most ten
// times a second and only while it fits on the screen row; before any other
// console byte (or a fatal signal's end) it is taken off again with
// backspaces, so the screen is left as without it. Elsewhere nothing.
void ShowProgress(uint64_t done, uint64_t total);
// Writes n bytes, a whole line of diagnostics, to standard error at once,
// after any console output still waiting. A failure is passed over: the
// transcript on standard output is the run's record.
void DiagnosticWrite(const char* text, size_t n);
// The host's words for the errno `errnum` (strerror_r), as a NUL-terminated
// text in `out` of `room` bytes; "error N" when the host has none.
void ErrnoText(int errnum, char* out, size_t room);
// The rest of the entry line in hand should its output be put in place: the
// console bytes not yet written, then `result` and a line end, copied now.
// From the commit that puts the output in place until the console has
// written those bytes itself, a fatal signal makes its handler write what of
// them is still to go (one write) before it ends the run, so that no file
// stands in the tree without its line. A line end clears it.
void PrepareCommitLine(const char* result);
// The columns a terminal gives the Unicode code point `codePoint`: wcwidth's
// answer under C.UTF-8 (under the environment's locale only where C.UTF-8 is
// missing and that one is UTF-8), so the same whatever LANG says; -1 where it
// gives none (controls, unassigned code points). Without any UTF-8 locale,
// 1 for printable ASCII and -1 for every other code point.
int CodePointColumns(uint32_t codePoint);
// On at start-up. While on, SIGINT makes the pending or next console read or
// write print "^C" and a line end and exit with 255; while off it is only
// recorded, for InterruptRequested.
void SetBreakCheck(bool on);
// True once SIGINT came while the break check was off (until it is on again).
bool InterruptRequested();
// Puts a terminal on standard input into non-canonical, no-echo mode (true)
// or back as it was (false). Restored on every way out as well.
void KeyboardWalkMode(bool on);
// Never waits. Standard input is the keyboard: on a pipe or file every byte
// after the answers is a key; its end means no key waits.
bool KeyAvailable();
// Ordinary key: its code 1..255. Extended key: 0, then its scan code.
int ReadKeyCode();

// ---- Files ----
// Paths: every '\' is a '/' on this host. A path that begins with a drive
// designator (NamesDrive) names a drive; every operation on it fails. Every
// other ':' is an ordinary character of a name.

// A drive designator is an ASCII letter and ':' as the first two characters
// of a path's first component ("C:\x", "C:x", "a:b/c"; not "1:x" or "x/C:y").
// The console's unsafe-name test, the engine's drive step and the operations
// below all use this one definition.
inline bool NamesDrive(const char* path) {
  char c = path[0];
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

FileHandle OpenExisting(const char* name, uint8_t mode);
// From here until HoldWalkArchive(nullptr), opening `name` again after a
// close takes the descriptor the close kept without asking whether the name
// still gives the same file: a walk reads the archive it opened first, as
// the threads working ahead of it do, and a renamed or replaced archive
// changes nothing for it. Other names are looked up again as ever.
void HoldWalkArchive(const char* name);
// Output files are never written in place: this checks the target name (code 3
// when a directory on its path is missing; 5 when it is empty, a directory or
// not writable; 32 when it is held open with deny-write) and then creates a new
// temporary file beside it. CommitFile() moves it onto the name; EraseFile()
// removes it. Until one of them, the temporary file is removed on every fatal
// or signalled way out.
FileHandle CreateTruncate(const char* name);
// CreateTruncate for a file that is to have the permission bits `permissions`
// (0..0777, less the umask) from its creation on, instead of those of an
// earlier file of that name.
FileHandle CreateTruncateMode(const char* name, uint32_t permissions);
size_t ReadBlock(FileHandle file, void* buffer, size_t n);
size_t WriteBlock(FileHandle file, const void* buffer, size_t n);
void SeekAbsolute(FileHandle file, uint64_t offset);
uint64_t FileLength(FileHandle file);
// Closes the descriptor. A created file's slot stays bound to its names until
// CommitFile or EraseFile; any other slot is freed.
void CloseFile(FileHandle file);
// Removes a created (closed) file's temporary file; the target is untouched.
void EraseFile(FileHandle file);
// Renames a created (closed) file's temporary file onto its target name; the
// file takes the permission bits of an earlier file of that name. On failure
// the temporary file is removed and the earlier file stays as it was.
bool CommitFile(FileHandle file);
// Sets an open file's modification time from a DOS stamp (time in the low 16
// bits, date in the high 16, local time). Fails on an impossible stamp.
bool SetFileDateTime(FileHandle file, uint32_t dosStamp);

// A modification time in UTC, when a record gives one.
struct FileTime {
  bool known = false;
  int64_t seconds = 0;  // since 1970-01-01 UTC
  uint32_t nanos = 0;   // below 10^9
};
// Sets an open file's modification (and access) time. Fails on a time the
// host cannot hold.
bool SetFileTime(FileHandle file, FileTime time);

// In-memory files for tests and fuzzers: an input over `data`, and an output
// into `buffer` that takes at most `capacity` bytes (more is a short write
// with error 101). `*written` counts the bytes taken.
FileHandle OpenMemoryInput(const uint8_t* data, size_t size);
FileHandle OpenMemoryOutput(uint8_t* buffer, size_t capacity, size_t* written);

// ---- Directories ----

// A mark of the current directory (an open descriptor of it), for ReturnToDir.
int CurrentDir();
// Changes back to the marked directory and releases the mark.
void ReturnToDir(int mark);
// "" does nothing; a path naming a drive fails with 15; otherwise chdir.
bool ChangeDir(const char* path);
// Creates one directory, mode 0777 less the umask.
bool MakeDir(const char* path);

// ---- Below the output root ----
// The output root is a directory prefix of later paths (the target directory
// as typed, with its final separator; "" is the current directory). It may
// itself hold symbolic links; below it no link is ever followed: creating,
// replacing and committing files, making links, entering directories
// (ChangeDirBelow) and setting directory times all refuse a link on the way,
// and a final component that is a link is replaced, never written through.
// nullptr (the start) sets none: every path then resolves as the host does.
// Called while no created file is open.
void SetOutputRoot(const char* prefix);
// Where the part of `path` below the output root begins; kNotBelowRoot when
// no root is set or `path` does not begin with it.
constexpr size_t kNotBelowRoot = static_cast<size_t>(-1);
size_t BelowOutputRoot(const char* path);
// ChangeDir into one component of the current directory that is a directory,
// not a link to one (code 3 for a link, as for a missing one).
bool ChangeDirBelow(const char* component);
// Makes `name` a symbolic link holding the n bytes of `text` (empty, too long
// or holding a NUL fails with 5), with modification time `time` or, when that
// is unknown, the DOS stamp's.
// The link is made beside the name and then renamed onto it, so an earlier
// file or link of that name is replaced only by a whole link; a directory or
// device there is never replaced (5). Code 3 when a directory on the way is
// missing or a link.
bool MakeLink(const char* name, const char* text, size_t n, FileTime time, uint32_t dosStamp);
// Host::MakeStepsBelowRoot's rules (host.h), for the thread that extracts
// in order: the directories of the path's steps below the output root, the
// deepest one there opened in one call and only the missing ones made.
bool MakeDirectoriesBelowRoot(const EntryPath& path);
// True when `name` (a trailing separator allowed) is a directory: not a link
// to one, and below the output root reached without following a link. Safe
// on worker threads: below the root nothing is resolved from the current
// directory.
bool DirectoryThere(const char* name);
// Sets the modification time of the directory `name` (a trailing separator
// allowed) from `time` or, when that is unknown, from the DOS stamp. Leaves
// alone a name that is not a directory or has a link on its way.
bool SetDirectoryTime(const char* name, FileTime time, uint32_t dosStamp);

int LastIoError();  // the last error code, reset to 0 by the read

// The codes above do not tell a full disk from a refused write. True once an
// output of this run (a file, directory or link made or written, on any
// thread) failed for want of space or quota (ENOSPC, EDQUOT); and how many
// such failures the calling thread met so far.
bool SpaceRanOut();
uint32_t ThreadSpaceFailures();

// ---- Processors ----

// The cores this process may run on: the CPUs of its affinity mask, or fewer
// where a cgroup (v2) CPU quota gives it the time of fewer (cpu.max: quota
// over period, rounded up; the smallest from its cgroup up to the root).
int CoresAllowed();
// The cores one cpu.max line allows ("150000 100000": 2), or 0 when it sets
// no quota ("max 100000") or cannot be read.
int CoresOfCpuMax(const char* text);

// ---- Memory ----

// Never gives none: exhausted memory is fatal (203).
void* AllocBlock(size_t n);
void FreeBlock(void* block, size_t n);
