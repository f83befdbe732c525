// terminal.cc -- the terminal: raw mode, key polling, console output and
// line input (a question goes to the line editor on a terminal), Ctrl-C, the
// process's start-up and exits, the fatal report.
//
// Standard input is one byte source for the answers and for the keys: every
// byte read from fd 0 lands in g_in and is consumed from there only, so bytes
// past an answer's line end are the first keys.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "directory/names.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {

constexpr size_t kOutRoom = 4096;
constexpr size_t kInRoom = 4096;
// How long a byte after ESC may take to come for the two to be one key.
// Terminals send a sequence in one write, so it is normally there at once.
constexpr int kEscapeWaitMs = 50;

char g_out[kOutRoom];         // console output not yet written to fd 1
size_t g_outLen = 0;
bool g_stdoutFailed = false;  // the fatal report then goes to fd 2
bool g_flushing = false;      // g_out is being written: part of it may be out already
int g_stdoutTerminal = -1;    // isatty(1), asked once; -1 not yet asked

// The rest of the entry line in hand, for the fatal signals' handler: the
// console bytes not yet written when it was prepared, then the result and
// the line end. Ready from PrepareCommitLine; owed from the commit
// (ArmCommitLine) until the console has written all of it, g_lineDone bytes
// so far. While it is owed the console writes inside the fatal signals'
// hold, so that g_lineDone is what went out whenever the handler reads it.
constexpr size_t kLineRoom = kOutRoom + 64;
char g_line[kLineRoom];
size_t g_lineLength = 0;
size_t g_lineDone = 0;
bool g_lineReady = false;
volatile sig_atomic_t g_lineOwed = 0;
// How long the handler waits for room on standard output for the owed line:
// a reader that takes nothing for that long loses it rather than holding
// the run's end.
constexpr int kLineWaitMs = 1000;

// How far the entry in hand is, on a terminal (ShowProgress): drawn after
// what the row holds, written straight to the screen beside the console's
// bytes, and taken off with backspaces before any other byte goes out.
constexpr long kProgressAfterMs = 500;  // a shorter entry shows none
constexpr long kProgressRedrawMs = 100;  // at most ten draws a second
constexpr size_t kProgressRoom = 3;      // "99%"
size_t g_rowColumns = 0;                 // columns written on the screen row so far
bool g_rowBegun = false;                 // a byte of the row went out, at g_rowStart
struct timespec g_rowStart {};
struct timespec g_progressDrawn {};
char g_progress[kProgressRoom + 1] = "";  // the text on the row
volatile sig_atomic_t g_progressShown = 0;  // its length; 0: none

unsigned char g_in[kInRoom];  // bytes read from fd 0 and not yet consumed
size_t g_inPos = 0;
size_t g_inLen = 0;
bool g_inEnd = false;         // fd 0 gave its end (or failed) while polling keys
int g_pendingScan = -1;       // second half of an extended key, or -1

volatile sig_atomic_t g_breakPending = 0;  // SIGINT came while the check was on
volatile sig_atomic_t g_interrupted = 0;   // SIGINT came while the check was off
bool g_breakCheck = true;
bool g_started = false;       // PlatformStartup ran: handlers are ours to set

struct termios g_savedTermios;
volatile sig_atomic_t g_termSaved = 0;     // g_savedTermios is to be put back
volatile sig_atomic_t g_inFatal = 0;

void OnInterrupt(int) { g_breakPending = 1; }
void OnWalkInterrupt(int) { g_interrupted = 1; }

// The bytes that take the progress off the row (backspaces, blanks,
// backspaces) into `out` (room for 3 * kProgressRoom), and no progress shown
// from then on; 0 when none is. Async-signal-safe.
size_t TakeProgressOff(char* out) {
  const size_t n = static_cast<size_t>(g_progressShown);
  g_progressShown = 0;
  if (n == 0 || n > kProgressRoom) return 0;
  std::memset(out, '\b', n);
  std::memset(out + n, ' ', n);
  std::memset(out + 2 * n, '\b', n);
  return 3 * n;
}

// Takes the progress off the row before other bytes go to the screen.
// Async-signal-safe.
void EraseProgress() {
  char erase[3 * kProgressRoom];
  const size_t n = TakeProgressOff(erase);
  if (n > 0 && !g_stdoutFailed) {
    const ssize_t written = write(1, erase, n);
    (void)written;  // a screen that takes nothing keeps it
  }
}

// Follows the columns of the screen row that console bytes fill, and when
// the row began (terminal only).
void NoteRowBytes(const char* text, size_t n) {
  for (size_t at = 0; at < n;) {
    if (text[at] == '\n' || text[at] == '\r') {
      g_rowColumns = 0;
      g_rowBegun = false;
      at++;
      continue;
    }
    if (!g_rowBegun) {
      clock_gettime(CLOCK_MONOTONIC, &g_rowStart);
      g_rowBegun = true;
    }
    uint32_t codePoint = 0;
    const int length = Utf8Sequence(text + at, n - at, &codePoint);
    const int width = length > 0 ? CodePointColumns(codePoint) : 1;
    g_rowColumns += width > 0 ? static_cast<size_t>(width) : 0;
    at += length > 0 ? static_cast<size_t>(length) : 1;
  }
}

long MillisecondsBetween(const struct timespec& from, const struct timespec& to) {
  return static_cast<long>(to.tv_sec - from.tv_sec) * 1000 + (to.tv_nsec - from.tv_nsec) / 1000000;
}

// What is still to go of the owed line, in one write once standard output
// takes it. Async-signal-safe.
void WriteOwedLine() {
  if (!g_lineOwed) return;
  g_lineOwed = 0;  // a second signal that cuts this one short does not write it again
  if (g_stdoutFailed || g_lineDone >= g_lineLength) return;
  struct pollfd pfd = {1, POLLOUT, 0};
  if (poll(&pfd, 1, kLineWaitMs) != 1) return;
  // The progress on the row goes first, in the same write.
  char out[3 * kProgressRoom + kLineRoom];
  const size_t erase = TakeProgressOff(out);
  std::memcpy(out + erase, g_line + g_lineDone, g_lineLength - g_lineDone);
  const ssize_t written = write(1, out, erase + g_lineLength - g_lineDone);
  (void)written;  // nothing more can be done about a short one
}

// SIGTERM, SIGHUP, SIGQUIT: leave nothing half-made, then die by the signal.
// While held, the signal waits for the release instead.
void OnFatalSignal(int sig) {
  if (g_fatalHeld) {
    g_fatalPending = sig;
    return;
  }
  WriteOwedLine();
  EraseProgress();  // with no line owed the screen keeps the row as it was
  RemoveRegisteredTemps();
  RestoreTerminal();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

void InstallInterrupt(bool check) {
  struct sigaction sa {};
  sa.sa_handler = check ? OnInterrupt : OnWalkInterrupt;
  sigemptyset(&sa.sa_mask);
  // With the check on, no SA_RESTART: a blocked read must come back with
  // EINTR. Off, the signal is only noted and nothing is to be cut short.
  sa.sa_flags = check ? 0 : SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
}

// Writes all of [p, p+n) to fd; false when the descriptor fails. With
// `breakable`, an interrupted write first acts on a pending Ctrl-C.
bool WriteAll(int fd, const char* p, size_t n, bool breakable);

[[noreturn]] void BreakExit() {
  EraseProgress();
  // Output cut by the break is dropped rather than written twice.
  if (!g_stdoutFailed && !g_flushing) WriteAll(1, g_out, g_outLen, false);
  g_outLen = 0;
  WriteAll(1, "^C\n", 3, false);
  RemoveRegisteredTemps();
  RestoreTerminal();
  _exit(255);
}

void CheckBreak() {
  if (g_breakCheck && g_breakPending) BreakExit();
}

bool WriteAll(int fd, const char* p, size_t n, bool breakable) {
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    // Not RetryInterrupted: the Ctrl-C that cut the write is acted on first.
    if (r < 0 && errno == EINTR) {
      if (breakable) CheckBreak();
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd pfd = {fd, POLLOUT, 0};
      poll(&pfd, 1, -1);
      continue;
    }
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Console bytes while an entry's line is owed: they are that line's next
// bytes. A fatal signal during the write waits for it, or cuts a write that
// blocks short; either way the handler then writes only what did not go.
void FlushOwedLine() {
  const size_t n = g_outLen;
  HoldFatalSignals();
  g_flushing = true;
  bool ok = true;
  size_t at = 0;
  while (at < n && g_fatalPending == 0) {
    const ssize_t r = write(1, g_out + at, n - at);
    if (r > 0) {
      at += static_cast<size_t>(r);
      g_lineDone += static_cast<size_t>(r);
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd pfd = {1, POLLOUT, 0};
      poll(&pfd, 1, -1);
    } else if (r == 0 || errno != EINTR) {
      ok = false;
      break;
    }
  }
  if (g_lineDone >= g_lineLength) g_lineOwed = 0;
  g_flushing = false;
  g_outLen = 0;
  ReleaseFatalSignals();  // a signal that came meanwhile ends the run here
  if (!ok) {
    g_stdoutFailed = true;
    RuntimeError(kIoWriteFault, "ConsoleWrite");
  }
}

void FlushConsole() {
  if (g_outLen == 0) return;
  if (g_lineOwed) {
    // Bytes that are not the line's next ones (no path writes any) make it no longer owed.
    const size_t rest = g_lineLength - g_lineDone;
    if (g_outLen <= rest && std::memcmp(g_out, g_line + g_lineDone, g_outLen) == 0) return FlushOwedLine();
    g_lineOwed = 0;
  }
  // The prepared line assumed these bytes were still to be written.
  g_lineReady = false;
  g_flushing = true;
  bool ok = WriteAll(1, g_out, g_outLen, true);
  g_flushing = false;
  g_outLen = 0;
  if (!ok) {
    g_stdoutFailed = true;
    RuntimeError(kIoWriteFault, "ConsoleWrite");
  }
}

void AppendOutput(const char* text, size_t n) {
  while (n > 0) {
    if (g_outLen == kOutRoom) FlushConsole();
    size_t take = kOutRoom - g_outLen < n ? kOutRoom - g_outLen : n;
    std::memcpy(g_out + g_outLen, text, take);
    g_outLen += take;
    text += take;
    n -= take;
  }
}

// Waits until fd 0 has something to read. SIGINT is blocked from the check of
// the break flag until pselect unblocks it atomically, so a Ctrl-C that comes
// just before the wait still ends it.
void WaitForInput() {
  sigset_t interrupt, old;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigprocmask(SIG_BLOCK, &interrupt, &old);
  if (g_breakCheck && g_breakPending) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    BreakExit();
  }
  sigset_t during = old;
  sigdelset(&during, SIGINT);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(0, &readable);
  pselect(1, &readable, nullptr, nullptr, nullptr, &during);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  CheckBreak();
}

// Refills g_in for the line reader, waiting as long as it takes. False at
// the end of input; a read error is fatal.
bool FillLineInput() {
  for (;;) {
    WaitForInput();
    ssize_t r = read(0, g_in, kInRoom);
    if (r > 0) {
      g_inPos = 0;
      g_inLen = static_cast<size_t>(r);
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) {  // a Ctrl-C ends the wait here, so no RetryInterrupted
      CheckBreak();
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd pfd = {0, POLLIN, 0};
      poll(&pfd, 1, -1);
      continue;
    }
    RuntimeError(kIoReadFault, "ConsoleReadLine");
  }
}

// Makes a key byte wait in g_in if one comes within waitMs (0: never waits,
// -1: as long as it takes). False when none is there.
bool KeyByteWithin(int waitMs) {
  if (g_inPos < g_inLen) return true;
  if (g_inEnd) return false;
  struct pollfd pfd = {0, POLLIN, 0};
  int ready = poll(&pfd, 1, waitMs);
  if (ready <= 0) return false;  // none yet, or an interrupted poll: ask again later
  ssize_t r = read(0, g_in, kInRoom);
  if (r > 0) {
    g_inPos = 0;
    g_inLen = static_cast<size_t>(r);
    return true;
  }
  // An interrupted read returns: the caller polls again, after the break check.
  if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  g_inEnd = true;  // end of input or a dead keyboard: no key will come
  return false;
}

int ExtendedKey(int scan) {
  g_pendingScan = scan;
  return 0;
}

// After "ESC [" or "ESC O" + parameters: the PC scan code of the key, or 0
// for a sequence without one.
int ScanCodeOf(int final, int param) {
  switch (final) {
    case 'A': return 72;
    case 'B': return 80;
    case 'C': return 77;
    case 'D': return 75;
    case 'E': return 76;  // keypad centre
    case 'H': return 71;
    case 'F': return 79;
    case 'P': return 59;
    case 'Q': return 60;
    case 'R': return 61;
    case 'S': return 62;
    case '~':
      switch (param) {
        case 1: case 7: return 71;
        case 2: return 82;
        case 3: return 83;
        case 4: case 8: return 79;
        case 5: return 73;
        case 6: return 81;
        case 11: case 12: case 13: case 14: case 15: return 59 + (param - 11);
        case 17: case 18: case 19: case 20: case 21: return 64 + (param - 17);
        case 23: return 133;
        case 24: return 134;
        default: return 0;
      }
    default: return 0;
  }
}

// ESC from a terminal: a lone ESC, or the start of a key's escape sequence.
// A sequence is taken whole, so none of its bytes is later read as a key.
int ReadEscapeKey() {
  if (!KeyByteWithin(kEscapeWaitMs)) return 27;
  int intro = g_in[g_inPos];
  if (intro != '[' && intro != 'O') return 27;  // ESC then an ordinary key
  g_inPos++;
  if (!KeyByteWithin(kEscapeWaitMs)) return ExtendedKey(0);
  if (intro == '[' && g_in[g_inPos] == '[') {
    // The Linux console's F1..F5: ESC [ [ A..E.
    g_inPos++;
    if (!KeyByteWithin(kEscapeWaitMs)) return ExtendedKey(0);
    int c = g_in[g_inPos++];
    return ExtendedKey(c >= 'A' && c <= 'E' ? 59 + (c - 'A') : 0);
  }
  int param = -1;  // the first parameter only; modifiers after ';' do not change the key
  bool first = true;
  for (;;) {
    if (!KeyByteWithin(kEscapeWaitMs)) return ExtendedKey(0);
    int c = g_in[g_inPos++];
    if (c >= '0' && c <= '9') {
      if (first) param = (param < 0 ? 0 : param * 10) + (c - '0');
      if (param > 1000) param = 1000;
      continue;
    }
    if (c == ';' || (c >= 0x20 && c <= 0x3F)) {
      first = false;
      continue;
    }
    if (intro == 'O' && c == 'M') return 13;  // keypad Enter
    if (c >= 0x40 && c <= 0x7E) return ExtendedKey(ScanCodeOf(c, param < 0 ? 1 : param));
    // Not a sequence after all: the byte is given as it stands.
    return c;
  }
}

}  // namespace

volatile sig_atomic_t g_fatalHeld = 0;
volatile sig_atomic_t g_fatalPending = 0;

void RestoreTerminal() {
  if (g_termSaved) {
    tcsetattr(0, TCSANOW, &g_savedTermios);
    g_termSaved = 0;
  }
}

void PlatformStartup() {
  // A closed standard descriptor would be taken by the next open file.
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int n = open("/dev/null", O_RDWR);
    if (n >= 0 && n != fd) {
      dup2(n, fd);
      close(n);
    }
  }
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);  // a closed pipe is a failed write (101)
  sigaction(SIGXFSZ, &ign, nullptr);  // the file size limit is a full disk (101)

  TakeTimeZone();

  g_started = true;
  InstallInterrupt(g_breakCheck);
  for (int sig : kFatalSignals) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // as nohup asked
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NODEFER;
    sigaction(sig, &sa, nullptr);
  }
  std::atexit([] {
    if (!g_stdoutFailed && g_outLen > 0) {
      bool ok = WriteAll(1, g_out, g_outLen, false);
      g_outLen = 0;
      if (!ok) {
        g_stdoutFailed = true;
        RuntimeError(kIoWriteFault, "ConsoleWrite");
      }
    }
    RemoveRegisteredTemps();
    RestoreTerminal();
  });
}

void PlatformReset() {
  g_progressShown = 0;
  g_rowColumns = 0;
  g_rowBegun = false;
  g_lineOwed = 0;
  g_lineReady = false;
  g_lineLength = g_lineDone = 0;
  ResetHostFiles();
  ResetColumns();
  LastIoError();
  RestoreTerminal();
  g_outLen = 0;
  g_stdoutFailed = false;
  g_flushing = false;
  g_stdoutTerminal = -1;
  g_inPos = g_inLen = 0;
  g_inEnd = false;
  g_pendingScan = -1;
  g_breakPending = 0;
  g_interrupted = 0;
  g_breakCheck = true;
  if (g_started) InstallInterrupt(true);
}

void RuntimeError(int code, const char* where) {
  const int status = code < 100 ? 10 + code : code;
  if (g_inFatal) _exit(status);
  g_inFatal = 1;
  EraseProgress();
  if (!g_stdoutFailed && !g_flushing && !WriteAll(1, g_out, g_outLen, false)) g_stdoutFailed = true;
  g_outLen = 0;
  char line[160];
  int n = std::snprintf(line, sizeof line, "Runtime error %d at %s.\n", code, where);
  size_t length = n < 0 ? 0 : static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  if (g_stdoutFailed || !WriteAll(1, line, length, false)) WriteAll(2, line, length, false);
  RemoveRegisteredTemps();
  RestoreTerminal();
  _exit(status);
}

void CheckFatal(const char* where) {
  int code = LastIoError();
  if (code != 0) RuntimeError(code, where);
}

void ConsoleWriteBytes(const char* text, size_t n) {
  CheckBreak();
  if (ConsoleIsTerminal()) {
    EraseProgress();
    NoteRowBytes(text, n);
  }
  AppendOutput(text, n);
}

void ShowProgress(uint64_t done, uint64_t total) {
  if (total == 0 || total > (UINT64_MAX >> 8) || !ConsoleIsTerminal() || !g_rowBegun || g_outLen != 0 ||
      g_stdoutFailed)
    return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (MillisecondsBetween(g_rowStart, now) < kProgressAfterMs) return;
  const size_t shown = static_cast<size_t>(g_progressShown);
  if (shown > 0 && MillisecondsBetween(g_progressDrawn, now) < kProgressRedrawMs) return;
  const uint64_t percent = done >= total ? 99 : done * 100 / total > 99 ? 99 : done * 100 / total;
  char text[kProgressRoom + 1];
  const size_t length = static_cast<size_t>(std::snprintf(text, sizeof text, "%u%%", static_cast<unsigned>(percent)));
  // Backspaces cannot leave the row: only what ends before its last column is drawn.
  struct winsize size {};
  const size_t columns = ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  if (g_rowColumns + length >= columns) {
    EraseProgress();
    return;
  }
  g_progressDrawn = now;
  if (shown == length && std::memcmp(text, g_progress, length) == 0) return;
  char out[4 * kProgressRoom];
  size_t n = 0;
  for (size_t i = 0; i < shown; i++) out[n++] = '\b';
  std::memcpy(out + n, text, length);
  n += length;
  for (size_t i = length; i < shown; i++) out[n++] = ' ';
  for (size_t i = length; i < shown; i++) out[n++] = '\b';
  g_progressShown = 0;
  if (!WriteAll(1, out, n, true)) {
    g_stdoutFailed = true;
    RuntimeError(kIoWriteFault, "ConsoleWrite");
  }
  std::memcpy(g_progress, text, length + 1);
  g_progressShown = static_cast<sig_atomic_t>(length);
}

// On a terminal the text shows at once: an entry's name stands on the screen
// while it is extracted. Elsewhere it waits for the line end.
void ConsoleWrite(const char* text) {
  ConsoleWriteBytes(text, std::strlen(text));
  if (ConsoleIsTerminal()) FlushConsole();
}

void DiagnosticWrite(const char* text, size_t n) {
  FlushConsole();
  WriteAll(2, text, n, true);
}

void ConsoleWriteLine() {
  ConsoleWriteBytes("\n", 1);
  FlushConsole();
  g_lineReady = false;  // a prepared line ends with the line it was made for
  CheckBreak();
}

void PrepareCommitLine(const char* result) {
  g_lineOwed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const size_t n = std::strlen(result);
  g_lineReady = g_outLen + n + 1 <= kLineRoom;
  if (!g_lineReady) return;
  std::memcpy(g_line, g_out, g_outLen);
  std::memcpy(g_line + g_outLen, result, n);
  g_line[g_outLen + n] = '\n';
  g_lineLength = g_outLen + n + 1;
  g_lineDone = 0;
}

// Inside the hold: the handler sees the output either still the sweep's or
// its line owed.
void ArmCommitLine() {
  if (!g_lineReady) return;
  g_lineReady = false;
  g_lineOwed = 1;
}

// The line's first `max` characters without a final '\r'; the rest of the
// line, up to and including its '\n', is consumed and dropped, nothing more.
void ConsoleReadLine(char* out, int max) {
  FlushConsole();
  CheckBreak();
  size_t room = max < 0 ? 0 : static_cast<size_t>(max);
  size_t kept = 0;
  size_t total = 0;  // characters of the line so far
  for (;;) {
    if (g_inPos == g_inLen && !FillLineInput()) break;
    unsigned char c = g_in[g_inPos++];
    if (c == '\n') break;
    if (kept < room) out[kept++] = static_cast<char>(c);
    total++;
  }
  // A '\r' that ends the line is no part of the answer; past the cut it was dropped anyway.
  if (total <= room && kept > 0 && out[kept - 1] == '\r') kept--;
  out[kept] = '\0';
  CheckBreak();
}

void ConsoleAsk(const char* prompt, Question question, char* out, int max) {
  if (isatty(0) == 1 && ConsoleIsTerminal() && TerminalCanEdit()) {
    EditAnswer(prompt, question, out, max);
    return;
  }
  ConsoleWrite(prompt);
  ConsoleReadLine(out, max);
}

bool ConsoleIsTerminal() {
  if (g_stdoutTerminal < 0) g_stdoutTerminal = isatty(1) == 1 ? 1 : 0;
  return g_stdoutTerminal == 1;
}

void SetBreakCheck(bool on) {
  g_breakCheck = on;
  g_breakPending = 0;
  g_interrupted = 0;
  if (g_started) InstallInterrupt(on);
}

// A worker's decode never sees it: the committer's replay of its polls does.
bool InterruptRequested() { return g_interrupted != 0; }

void KeyboardWalkMode(bool on) {
  if (!on) {
    RestoreTerminal();
    return;
  }
  if (g_termSaved || isatty(0) != 1) return;
  struct termios t;
  if (tcgetattr(0, &t) != 0) return;
  g_savedTermios = t;
  g_termSaved = 1;
  t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  RetryInterrupted([&] { return tcsetattr(0, TCSANOW, &t); });
}

bool KeyAvailable() {
  return g_pendingScan >= 0 || KeyByteWithin(0);
}

int ReadKeyCode() {
  if (g_pendingScan >= 0) {
    int scan = g_pendingScan;
    g_pendingScan = -1;
    return scan;
  }
  // Without a key to come (end of input), "none" reads as the extended key 0, 0.
  while (!KeyByteWithin(-1))
    if (g_inEnd) return ExtendedKey(0);
  int c = g_in[g_inPos++];
  if (c == 0) return ExtendedKey(3);
  if (c == 27 && isatty(0) == 1) return ReadEscapeKey();
  return c;
}

// ---- The line editor's side (line_editor.cc) ----

void KeyboardEditMode(bool on) {
  if (!on) {
    RestoreTerminal();
    return;
  }
  if (!g_termSaved) {
    struct termios t;
    if (tcgetattr(0, &t) != 0) return;
    g_savedTermios = t;
    g_termSaved = 1;
  }
  struct termios t = g_savedTermios;
  t.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR | IXON | ISTRIP));
  t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | IEXTEN));
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  RetryInterrupted([&] { return tcsetattr(0, TCSANOW, &t); });
}

void PauseTerminal() {
  if (g_termSaved) tcsetattr(0, TCSANOW, &g_savedTermios);
}

int PeekInputByte() { return g_inPos < g_inLen ? g_in[g_inPos] : -1; }

void TakeInputByte() {
  if (g_inPos < g_inLen) g_inPos++;
}

int WaitInputBytes(int waitMs, const sigset_t* wake) {
  if (g_inPos < g_inLen) return kInputCame;
  sigset_t interrupt, old;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigprocmask(SIG_BLOCK, &interrupt, &old);
  if (g_breakCheck && g_breakPending) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return kInputBreak;
  }
  sigset_t during = old;
  sigdelset(&during, SIGINT);
  for (int sig = 1; sig < NSIG; sig++)
    if (sigismember(wake, sig) == 1) sigdelset(&during, sig);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(0, &readable);
  struct timespec limit = {waitMs / 1000, static_cast<long>(waitMs % 1000) * 1000000L};
  int ready = pselect(1, &readable, nullptr, nullptr, waitMs < 0 ? nullptr : &limit, &during);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (g_breakCheck && g_breakPending) return kInputBreak;
  if (ready <= 0) return kInputNone;  // time is up, or a signal came
  ssize_t r = read(0, g_in, kInRoom);
  if (r > 0) {
    g_inPos = 0;
    g_inLen = static_cast<size_t>(r);
    return kInputCame;
  }
  if (r == 0) return kInputEnd;
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return kInputNone;
  RuntimeError(kIoReadFault, "ConsoleReadLine");
}

bool BreakPending() { return g_breakCheck && g_breakPending; }

void BreakExitNow() { BreakExit(); }

void TerminalOut(const char* text, size_t n) {
  AppendOutput(text, n);
  FlushConsole();
}
