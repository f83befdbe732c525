// console.cc -- the dialogue, the walk over the archive's entries, and each result's message.
#include "console/console.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "console/diagnostics.h"
#include "console/messages.h"
#include "console/methods.h"
#include "console/overlaps.h"
#include "directory/directory.h"
#include "directory/names.h"
#include "engine/extract.h"
#include "console/parallel.h"
#include "engine/unix_meta.h"
#include "platform/platform.h"

namespace {

// An answer is kept whole when it is a path the host can take: at most
// kPathChars characters. One character more is read, so that a longer
// answer is known to be one.
constexpr int kPathChars = static_cast<int>(kHostPathRoom) - 1;
constexpr int kAnswerChars = kPathChars + 1;
constexpr size_t kNameColumn = 20;   // names up to this many columns are padded to 21
constexpr int16_t kAbortKey = 27;    // ESC, polled by the engine
constexpr int16_t kWalkStopped = -100;

// The run's state; it lives from start to exit.
struct ConsoleState {
  char ArchiveName[kAnswerChars + 1];  // as typed
  char TargetDir[kAnswerChars + 2];    // as typed, plus one appended backslash
  bool TargetTooLong;                  // the target answer is longer than any path
  EntryPath Path;  // TargetDir and the entry's whole name, split; rebuilt for every entry in its buffers
  DirectoryCursor Cursor;
  int16_t WalkResult;
  int Status;  // the exit status the lines so far call for (RunStatus)
  // The first byte an entry's range shared with the ranges taken before,
  // when the range check refused it.
  uint64_t SharedByte;
};

ConsoleState g_console{};

void PrintLine(const char* text) {
  ConsoleWrite(text);
  ConsoleWriteLine();
}

// Prints a name as the cursor holds it and gives the columns it takes. A
// character is a well-formed UTF-8 sequence, or one byte where none begins;
// it takes the columns the platform gives its code point, and one column
// where that gives none. On a terminal, controls (C0, DEL, C1) and bytes
// that begin no sequence are shown as '?', so that a hostile name can
// neither move the cursor nor start an escape sequence (0x9B is ESC [ to
// many terminals); piped, every byte goes out as it is.
size_t PrintName(const char* name) {
  size_t n = std::strlen(name);
  bool terminal = ConsoleIsTerminal();
  std::string shown;
  size_t columns = 0;
  for (size_t at = 0; at < n;) {
    uint32_t cp = 0;
    int length = Utf8Sequence(name + at, n - at, &cp);
    bool masked = length == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
    if (length == 0) {
      length = 1;
      columns += 1;
    } else {
      int width = CodePointColumns(cp);
      columns += width < 0 ? 1 : static_cast<size_t>(width);
    }
    if (terminal && masked) {
      shown += '?';
    } else {
      shown.append(name + at, static_cast<size_t>(length));
    }
    at += static_cast<size_t>(length);
  }
  ConsoleWriteBytes(shown.data(), shown.size());
  return columns;
}

// The words of `method`: nullptr for a method this build neither decodes nor
// names.
const MethodWords* WordsOf(uint16_t method) {
  for (const MethodWords& m : kMethodWords) {
    if (m.Number == method) return m.Number <= kLastAlwaysNamed || MethodSupported(method) ? &m : nullptr;
  }
  return nullptr;
}

// `part` is the variable part of a message that has one.
void PrintMessage(const Message& message, const char* part = "") {
  ConsoleWrite(message.Text);
  if (message.After != nullptr) {
    ConsoleWrite(part);
    ConsoleWrite(message.After);
  }
  ConsoleWriteLine();
}

void PrintResult(int result, uint16_t method) {
  switch (result) {
    case kExtractOk: PrintMessage(kEntryMessages[kMessageOk]); break;
    case kExtractCrcError: PrintMessage(kEntryMessages[kMessageCrcError]); break;
    case kExtractWriteError: PrintMessage(kEntryMessages[kMessageWriteError]); break;
    case kExtractReadError: PrintMessage(kEntryMessages[kMessageReadError]); break;
    case kExtractBadData: PrintMessage(kEntryMessages[kMessageBadData]); break;
    case kExtractAborted: PrintMessage(kEntryMessages[kMessageAborted]); break;
    case kExtractUnsupported:
      if (const MethodWords* words = WordsOf(method)) {
        PrintMessage(kEntryMessages[kMessageNotSupported], words->Name);
      } else {
        PrintMessage(kEntryMessages[kMessageUnknownMethod], std::to_string(method).c_str());
      }
      break;
    case kExtractEncrypted: PrintMessage(kEntryMessages[kMessageEncrypted]); break;
    default: ConsoleWriteLine(); break;  // the engine gives nothing else
  }
}

bool StopsWalk(int result) {
  return result == kExtractReadError || result == kExtractBadData || result == kExtractAborted;
}

// The engine's range check for the walk: every entry takes its range.
bool AdmitUntaken(void* sharedByte, uint64_t start, uint64_t end) {
  return TakeRange(start, end, static_cast<uint64_t*>(sharedByte));
}

// The name of the entry, among the walk's first `passed`, whose range holds
// the archive's byte `shared`: the one with the greatest local header offset
// up to it, as ranges start at their local headers and never overlap. Every
// earlier entry took its range but one skipped for its name (an entry whose
// range check was never reached ends the walk). Read from the directory
// again: a refusal ends the walk, and the ranges keep no names.
bool FindTaker(const ConsoleState& s, uint64_t passed, uint64_t shared, std::string* name) {
  DirectoryCursor c;
  bool found = false;
  uint64_t best = 0;
  const size_t root = std::strlen(s.TargetDir);
  int at = OpenDirectory(s.ArchiveName, &c);
  for (uint64_t i = 0; i < passed && at == kDirEntry; i++, at = NextEntry(&c)) {
    if (c.EntryOffset > shared || (found && c.EntryOffset < best)) continue;
    if (MakeEntryPath(std::string(s.TargetDir) + c.EntryWholeName, root).LeavesTarget) continue;
    found = true;
    best = c.EntryOffset;
    *name = c.EntryWholeName;
  }
  CloseDirectory(&c);
  return found;
}

// The exit status, from the best to the worst end of a run: the highest that
// any line of the run calls for is the run's.
enum RunStatus : int {
  kStatusOk = 0,          // every entry Ok, or none at all
  kStatusSkipped = 1,     // entries skipped (method, encryption, unsafe name), none failed
  kStatusFailed = 2,      // an entry failed, or the directory is damaged
  kStatusUnreadable = 3,  // the archive or its directory could not be read
  kStatusStopped = 4,     // ESC or Ctrl-C during the walk
};

int StatusOf(int result) {
  switch (result) {
    case kExtractOk: return kStatusOk;
    case kExtractUnsupported:
    case kExtractEncrypted: return kStatusSkipped;
    case kExtractAborted: return kStatusStopped;
    default: return kStatusFailed;  // CRC, write, read, structure
  }
}

void NoteStatus(ConsoleState& s, int status) {
  if (status > s.Status) s.Status = status;
}

// One entry's line, and why it failed on standard error; leaves WalkResult
// at the next entry's DirectoryResult, or at kWalkStopped when the entry's
// failure ends the walk. `passed`: the walk's entries before this one.
void HandleEntry(ConsoleState& s, Engine& engine, uint64_t passed) {
  DirectoryCursor& c = s.Cursor;
  size_t n = PrintName(c.EntryName);
  ConsoleWrite(" ... ");
  if (n <= kNameColumn) {
    std::string pad(kNameColumn + 1 - n, ' ');
    ConsoleWrite(pad.c_str());
  }
  const MethodWords* words = WordsOf(c.EntryMethod);
  ConsoleWrite(words != nullptr ? words->Verb : kUnknownMethodVerb);
  ConsoleWrite(" ... ");

  // TargetDir joined with the entry's whole name (not its 79-character
  // cut), so long names neither collide nor turn into directories.
  const size_t root = std::strlen(s.TargetDir);
  s.Path.Text.assign(s.TargetDir, root);
  s.Path.Text += c.EntryWholeName;
  SplitEntryPath(&s.Path, root);
  if (s.Path.LeavesTarget) {
    PrintMessage(kEntryMessages[kMessageUnsafePath]);
    NoteStatus(s, kStatusSkipped);
    s.WalkResult = static_cast<int16_t>(NextEntry(&c));
    return;
  }

  // No file can be made below a target the host cannot name; nothing is
  // made under a cut of it either.
  if (s.TargetTooLong) {
    PrintResult(kExtractWriteError, c.EntryMethod);
    ReportNameTooLong(kFormCannotCreate, s.Path.Text);
    NoteStatus(s, kStatusFailed);
    s.WalkResult = static_cast<int16_t>(NextEntry(&c));
    return;
  }

  EntryRequest request;
  request.ArchiveName = s.ArchiveName;
  request.Path = &s.Path;
  request.LocalHeaderOffset = c.EntryOffset;
  request.Central = CentralSizes{c.EntryCompressedSize, c.EntryUncompressedSize, c.EntryUncompressedZip64};
  request.AbortKey = kAbortKey;
  request.Unix = c.EntryUnix;
  // Once the output is in place the line is as good as shown: a fatal
  // signal that comes before it is written writes it.
  PrepareCommitLine("Ok");
  int result = ExtractInOrder(engine, request);
  s.WalkResult = static_cast<int16_t>(result);
  PrintResult(result, c.EntryMethod);
  std::string taker;
  const bool takerKnown = engine.Failure.Kind == FailureKind::kOverlap &&
                          FindTaker(s, passed, s.SharedByte, &taker);
  ReportEntryFailure(result, engine.Failure, s.ArchiveName, c.EntryWholeName, takerKnown ? &taker : nullptr);
  NoteStatus(s, StatusOf(result));
  if (StopsWalk(result)) {
    s.WalkResult = kWalkStopped;
  } else {
    s.WalkResult = static_cast<int16_t>(NextEntry(&c));
  }
}

}  // namespace

int RunConsole() {
  ConsoleState& s = g_console;

  PrintLine("Supported ZIP methods:");
  for (const MethodWords& m : kMethodWords) {
    if (MethodSupported(m.Number)) PrintLine(m.Name);
  }
  ConsoleWriteLine();

  ConsoleAsk("Please enter ZIP filename:", Question::kArchive, s.ArchiveName, kAnswerChars);
  ConsoleAsk("Please enter target directory:", Question::kTarget, s.TargetDir, kAnswerChars);

  const bool archiveTooLong = std::strlen(s.ArchiveName) > static_cast<size_t>(kPathChars);
  s.TargetTooLong = std::strlen(s.TargetDir) > static_cast<size_t>(kPathChars);

  // Only a backslash ends a directory; "C:" becomes "C:\", the drive's root.
  size_t dirLength = std::strlen(s.TargetDir);
  if (dirLength > 0 && s.TargetDir[dirLength - 1] != '\\') {
    s.TargetDir[dirLength] = '\\';
    s.TargetDir[dirLength + 1] = '\0';
  }

  PrintLine("Press ESC to abort!");
  // From here on ESC, seen by the engine, stops the walk, and so does Ctrl-C:
  // seen by the engine as ESC, or else at the end of the entry.
  SetBreakCheck(false);
  KeyboardWalkMode(true);
  SetOutputRoot(s.TargetDir);

  // Every entry handed to the engine takes its bytes of the archive; one
  // made of bytes an earlier entry took (an overlapping entry, as zip bombs
  // are built) is refused by the engine as bad structure, ending the walk.
  // The walk's engine, the committer's when threads work ahead.
  auto engine = std::make_unique<Engine>();
  engine->Host = &MainHost();
  ForgetRanges();
  engine->AdmitRange = RangeCheck{AdmitUntaken, &s.SharedByte};
  // An archive answer longer than any path names no file that can be read.
  s.WalkResult = archiveTooLong ? static_cast<int16_t>(kDirUnreadable)
                                : static_cast<int16_t>(OpenDirectory(s.ArchiveName, &s.Cursor));
  HoldWalkArchive(s.ArchiveName);
  for (uint64_t passed = 0; s.WalkResult == kDirEntry; passed++) {
    StartAhead(*engine, s.ArchiveName, s.TargetDir, kAbortKey, passed);
    HandleEntry(s, *engine, passed);
    if (s.WalkResult != kWalkStopped && InterruptRequested()) {
      s.WalkResult = kWalkStopped;
      NoteStatus(s, kStatusStopped);  // Ctrl-C, seen at the entry's end
    }
  }
  // Before anything else: what was made ahead and not committed goes; then
  // nothing more is written into the directories: their own times now.
  FinishAhead(*engine);
  HoldWalkArchive(nullptr);
  CloseDirectory(&s.Cursor);
  ApplyDirectoryTimes(*engine);
  EngineReset(*engine);
  SetOutputRoot(nullptr);
  KeyboardWalkMode(false);

  switch (s.WalkResult) {
    case kDirUnreadable:
      PrintMessage(kClosingMessages[kMessageUnreadable]);
      if (archiveTooLong) ReportNameTooLong(kFormCannotOpen, s.ArchiveName);
      else ReportDirectoryFailure(s.Cursor.Failure, s.ArchiveName);
      NoteStatus(s, kStatusUnreadable);
      break;
    case kDirBadStructure:
      PrintMessage(kClosingMessages[kMessageBadDirectory]);
      ReportDirectoryFailure(s.Cursor.Failure, s.ArchiveName);
      NoteStatus(s, kStatusFailed);
      break;
    case kWalkStopped: PrintMessage(kClosingMessages[kMessageWalkStopped]); break;  // the stopping entry's status stands
    default: break;  // 1: the directory ran out
  }
  return s.Status;
}

void ConsoleReset() {
  CloseDirectory(&g_console.Cursor);
  g_console.ArchiveName[0] = '\0';
  g_console.TargetDir[0] = '\0';
  g_console.TargetTooLong = false;
  g_console.Path = EntryPath{};
  g_console.Cursor = DirectoryCursor{};
  g_console.WalkResult = 0;
  g_console.Status = 0;
  g_console.SharedByte = 0;
  SetOutputRoot(nullptr);
  ForgetRanges();
}
