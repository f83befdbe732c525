// line_editor.cc -- an answer edited on one screen row: the keys, the row's
// drawing and horizontal scrolling, and the signals that change the screen.
//
// The row is drawn whole after every change that leaves no typed byte
// waiting: a carriage return, the prompt, the part of the line that fits,
// erase to the row's end, then the cursor put in place from the row's start.
// The screen's last column is never written, so no terminal wraps the row.
// Bytes come from terminal.cc's one byte source: what follows an Enter (a
// pasted second answer, keys typed ahead) stays there for whoever reads next.
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "directory/names.h"
#include "platform/line_editor.h"
#include "platform/platform_internal.h"

namespace {

// How long the byte after ESC (and each further byte of a sequence, or of a
// character) may take to count as one key with it. A terminal sends a key's
// sequence in one write, so it is normally there at once.
constexpr int kEscapeWaitMs = 50;
// The longest escape sequence taken; a longer one is dropped.
constexpr size_t kLongestSequence = 32;
// NextByte's answers besides a byte.
constexpr int kByteNone = -1;  // none came in time
constexpr int kByteEnd = -2;   // standard input ended

bool IsControl(uint32_t codePoint) {
  return codePoint < 0x20 || codePoint == 0x7F || (codePoint >= 0x80 && codePoint <= 0x9F);
}

bool IsWordCell(const std::string& text, const Cell& cell) {
  unsigned char c = static_cast<unsigned char>(text[cell.start]);
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsSeparatorCell(const std::string& text, const Cell& cell) {
  char c = text[cell.start];
  return cell.length == 1 && (c == '/' || c == '\\' || c == ' ' || c == '\t');
}

size_t CellStart(const std::vector<Cell>& cells, size_t i, const std::string& text) {
  return i < cells.size() ? cells[i].start : text.size();
}

// A byte offset moved forward onto the next cell boundary.
size_t OnBoundary(const std::string& text, size_t at) {
  // An ASCII byte always begins a cell.
  if (at >= text.size() || static_cast<unsigned char>(text[at]) < 0x80) return at;
  std::vector<Cell> cells = SplitCells(text);
  size_t i = CellAt(cells, at);
  return i < cells.size() && cells[i].start < at ? cells[i].start + cells[i].length : at;
}

}  // namespace

std::vector<Cell> SplitCells(const std::string& line) {
  std::vector<Cell> cells;
  for (size_t at = 0; at < line.size();) {
    uint32_t codePoint = 0;
    int length = Utf8Sequence(line.data() + at, line.size() - at, &codePoint);
    if (length == 0) {
      cells.push_back({at, 1, 1, true});
      at++;
      continue;
    }
    size_t n = static_cast<size_t>(length);
    if (IsControl(codePoint)) {
      cells.push_back({at, n, 1, true});
    } else {
      int width = CodePointColumns(codePoint);
      if (width == 0 && !cells.empty()) {
        cells.back().length += n;  // a combining mark goes with what it marks
      } else {
        // Unassigned code points are shown as they are, in one column, as
        // entry lines count them.
        cells.push_back({at, n, width < 0 ? 1 : width, false});
      }
    }
    at += n;
  }
  return cells;
}

size_t CellAt(const std::vector<Cell>& cells, size_t at) {
  auto after = std::upper_bound(cells.begin(), cells.end(), at,
                                [](size_t offset, const Cell& c) { return offset < c.start + c.length; });
  return static_cast<size_t>(after - cells.begin());
}

size_t FirstShown(const std::vector<Cell>& cells, size_t cursor, size_t first, int room) {
  const size_t n = cells.size();
  if (cursor > n) cursor = n;
  if (first > cursor) first = cursor;
  const int under = cursor < n ? std::max(1, cells[cursor].columns) : 1;
  int before = 0;  // columns from `first` to the cursor
  for (size_t i = first; i < cursor; i++) before += cells[i].columns;
  while (first < cursor && before + under > room) before -= cells[first++].columns;
  int tail = cursor == n ? under : 0;  // columns from `first` to the end, the cursor's included
  for (size_t i = first; i < n; i++) tail += i == cursor ? under : cells[i].columns;
  while (first > 0 && tail + cells[first - 1].columns <= room) tail += cells[--first].columns;
  return first;
}

size_t WordLeft(const std::string& text, size_t cursor) {
  std::vector<Cell> cells = SplitCells(text);
  size_t i = CellAt(cells, cursor);
  while (i > 0 && !IsWordCell(text, cells[i - 1])) i--;
  while (i > 0 && IsWordCell(text, cells[i - 1])) i--;
  return CellStart(cells, i, text);
}

size_t WordRight(const std::string& text, size_t cursor) {
  std::vector<Cell> cells = SplitCells(text);
  size_t i = CellAt(cells, cursor);
  while (i < cells.size() && !IsWordCell(text, cells[i])) i++;
  while (i < cells.size() && IsWordCell(text, cells[i])) i++;
  return CellStart(cells, i, text);
}

size_t RuboutStart(const std::string& text, size_t cursor) {
  std::vector<Cell> cells = SplitCells(text);
  size_t i = CellAt(cells, cursor);
  while (i > 0 && IsSeparatorCell(text, cells[i - 1])) i--;
  while (i > 0 && !IsSeparatorCell(text, cells[i - 1])) i--;
  return CellStart(cells, i, text);
}

bool InsertAt(EditLine* line, const std::string& bytes, size_t room) {
  if (line->text.size() + bytes.size() > room) return false;
  line->text.insert(line->cursor, bytes);
  line->cursor = OnBoundary(line->text, line->cursor + bytes.size());
  return true;
}

void EraseRange(EditLine* line, size_t from, size_t to) {
  line->text.erase(from, to - from);
  line->cursor = OnBoundary(line->text, from);
}

EditKey KeyOfControl(unsigned char byte) {
  switch (byte) {
    case '\r': case '\n': return EditKey::kEnter;
    case 0x01: return EditKey::kHome;          // Ctrl-A
    case 0x04: return EditKey::kCtrlD;
    case 0x05: return EditKey::kEnd;           // Ctrl-E
    case 0x08: case 0x7F: return EditKey::kBackspace;
    case '\t': return EditKey::kTab;
    case 0x0B: return EditKey::kKillToEnd;     // Ctrl-K
    case 0x15: return EditKey::kKillToStart;   // Ctrl-U
    case 0x17: return EditKey::kRubout;        // Ctrl-W
    default: return EditKey::kNone;
  }
}

EditKey KeyOfEscape(const std::string& sequence) {
  if (sequence == "b") return EditKey::kWordLeft;
  if (sequence == "f") return EditKey::kWordRight;
  if (sequence.size() < 2 || (sequence[0] != '[' && sequence[0] != 'O')) return EditKey::kNone;
  // ESC [ or ESC O, numbers separated by ';', one final byte. xterm gives a
  // key pressed with modifiers as "1;<1 + Shift 1 | Alt 2 | Ctrl 4>".
  std::vector<int> numbers(1, -1);
  for (size_t i = 1; i + 1 < sequence.size(); i++) {
    char c = sequence[i];
    if (c == ';') {
      numbers.push_back(-1);
    } else if (c >= '0' && c <= '9') {
      int& n = numbers.back();
      n = std::min(1000, (n < 0 ? 0 : n * 10) + (c - '0'));
    } else {
      return EditKey::kNone;
    }
  }
  const int first = numbers[0] < 0 ? 1 : numbers[0];
  const int modifiers = numbers.size() > 1 && numbers[1] > 0 ? numbers[1] - 1 : 0;
  const bool byWord = (modifiers & (2 | 4)) != 0;
  switch (sequence.back()) {
    case 'A': return EditKey::kUp;
    case 'B': return EditKey::kDown;
    case 'C': return byWord ? EditKey::kWordRight : EditKey::kRight;
    case 'D': return byWord ? EditKey::kWordLeft : EditKey::kLeft;
    case 'H': return EditKey::kHome;
    case 'F': return EditKey::kEnd;
    case 'c': return sequence[0] == 'O' ? EditKey::kWordRight : EditKey::kNone;  // rxvt's Ctrl-Right
    case 'd': return sequence[0] == 'O' ? EditKey::kWordLeft : EditKey::kNone;
    case '~':
      switch (first) {
        case 1: case 7: return EditKey::kHome;
        case 4: case 8: return EditKey::kEnd;
        case 3: return EditKey::kDelete;
        default: return EditKey::kNone;
      }
    default: return EditKey::kNone;
  }
}

bool TerminalCanEdit() {
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

namespace {

// ---- Signals while a question is asked ----
// Outside the waits for input these are blocked, so a handler never runs
// while the row is being drawn; the waits let them in and return.

volatile sig_atomic_t g_resized = 0;  // SIGWINCH: the screen's width changed
volatile sig_atomic_t g_resumed = 0;  // SIGCONT: the terminal may hold anything now

struct SignalsBefore {
  sigset_t mask;
  struct sigaction resize, resume, stop;
  bool stopTaken = false;  // SIGTSTP was not ignored, and is ours now
};
SignalsBefore g_before;
sigset_t g_wake;  // the signals above, let in during the waits
struct sigaction g_onStop;

void OnResize(int) { g_resized = 1; }
void OnResume(int) { g_resumed = 1; }

// Ctrl-Z: the terminal as it was, then stopped as the default action would;
// continued, the editor's mode and the row come back (g_resumed).
void OnStop(int) {
  int saved = errno;
  PauseTerminal();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGTSTP, &dfl, nullptr);
  raise(SIGTSTP);  // waits: a handler's own signal is blocked while it runs
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // stopped here until SIGCONT
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  sigaction(SIGTSTP, &g_onStop, nullptr);
  g_resumed = 1;
  errno = saved;
}

void CatchSignals() {
  sigemptyset(&g_wake);
  for (int sig : {SIGWINCH, SIGCONT, SIGTSTP}) sigaddset(&g_wake, sig);
  sigprocmask(SIG_BLOCK, &g_wake, &g_before.mask);
  g_resized = 0;
  g_resumed = 0;
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnResize;
  sigaction(SIGWINCH, &sa, &g_before.resize);
  sa.sa_handler = OnResume;
  sigaction(SIGCONT, &sa, &g_before.resume);
  sigaction(SIGTSTP, nullptr, &g_before.stop);
  g_before.stopTaken = g_before.stop.sa_handler != SIG_IGN;  // as a shell without job control asked
  if (g_before.stopTaken) {
    g_onStop = sa;
    g_onStop.sa_handler = OnStop;
    sigaction(SIGTSTP, &g_onStop, nullptr);
  }
}

// The handlers first: a stop still waiting then acts by its default, on a
// terminal already put back.
void ReleaseSignals() {
  sigaction(SIGWINCH, &g_before.resize, nullptr);
  sigaction(SIGCONT, &g_before.resume, nullptr);
  if (g_before.stopTaken) sigaction(SIGTSTP, &g_before.stop, nullptr);
  sigprocmask(SIG_SETMASK, &g_before.mask, nullptr);
}

// ---- The editor ----

struct Editor {
  std::string prompt;
  int promptColumns = 0;
  bool promptOnRow = true;  // false: the prompt was too wide, and stands above the row
  Question question = Question::kArchive;
  size_t room = 0;  // the most bytes the line takes
  EditLine line;
  // The earlier answers, oldest first, and the line being typed last; a
  // recalled answer edited keeps its edits until the question is answered.
  std::vector<std::string> slots;
  size_t slot = 0;
  size_t first = 0;  // the first cell shown
  int columns = 80;  // the screen's width
  bool bell = false;  // to ring with the next drawing
  EditKey lastKey = EditKey::kNone;
};

int ScreenColumns() {
  struct winsize size {};
  if (ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// On a screen narrower than the prompt and two columns, the row shows the
// line alone.
bool PromptShown(const Editor& e) { return e.promptOnRow && e.promptColumns + 2 <= e.columns; }

int Room(const Editor& e) { return std::max(1, e.columns - 1 - (PromptShown(e) ? e.promptColumns : 0)); }

// The first cell shown, after every key (not only those drawn), so that
// where the row scrolls to does not depend on how the keys came in.
void Follow(Editor& e, const std::vector<Cell>& cells) {
  e.first = FirstShown(cells, CellAt(cells, e.line.cursor), std::min(e.first, cells.size()), Room(e));
}

void Draw(Editor& e) {
  std::vector<Cell> cells = SplitCells(e.line.text);
  size_t cursor = CellAt(cells, e.line.cursor);
  const bool withPrompt = PromptShown(e);
  const int room = Room(e);
  Follow(e, cells);

  std::string frame;
  if (e.bell) frame += '\a';
  e.bell = false;
  frame += '\r';
  if (withPrompt) frame += e.prompt;
  int used = 0;
  int cursorColumn = withPrompt ? e.promptColumns : 0;
  for (size_t i = e.first; i < cells.size(); i++) {
    if (used + cells[i].columns > room) break;
    if (i < cursor) cursorColumn += cells[i].columns;
    used += cells[i].columns;
    if (cells[i].masked) {
      frame += '?';
    } else {
      frame.append(e.line.text, cells[i].start, cells[i].length);
    }
  }
  frame += "\x1b[K\r";
  if (cursorColumn > 0) frame += "\x1b[" + std::to_string(cursorColumn) + "C";
  TerminalOut(frame.data(), frame.size());
}

// Ctrl-C: the row drawn with the cursor at its end, where "^C" follows.
[[noreturn]] void Interrupted(Editor& e) {
  e.line.cursor = e.line.text.size();
  Draw(e);
  BreakExitNow();
}

void AfterSignals(Editor& e) {
  if (g_resumed) {
    g_resumed = 0;
    g_resized = 1;
    KeyboardEditMode(true);
  }
  if (g_resized) {
    g_resized = 0;
    e.columns = ScreenColumns();
    Draw(e);
  }
}

int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The next byte within waitMs (-1: as long as it takes), consumed unless
// `peek`; kByteNone or kByteEnd. A Ctrl-C ends the run here; a resize or a
// continue redraws.
int NextByte(Editor& e, int waitMs, bool peek = false) {
  const int64_t deadline = waitMs < 0 ? 0 : NowMs() + waitMs;
  for (;;) {
    int c = PeekInputByte();
    if (c >= 0) {
      if (!peek) TakeInputByte();
      return c;
    }
    AfterSignals(e);
    int left = -1;
    if (waitMs >= 0) left = static_cast<int>(std::max<int64_t>(0, deadline - NowMs()));
    int r = WaitInputBytes(left, &g_wake);
    if (r == kInputBreak) Interrupted(e);
    if (r == kInputEnd) return kByteEnd;
    if (r == kInputNone && waitMs >= 0 && NowMs() >= deadline) {
      AfterSignals(e);
      return kByteNone;
    }
  }
}

// The bytes of a key that begins with ESC; kNone for a lone ESC (nothing
// within kEscapeWaitMs), for a sequence cut short or of no key here, and for
// ESC before any other byte, which is left to be read as itself.
EditKey ReadEscape(Editor& e) {
  int c = NextByte(e, kEscapeWaitMs, true);
  if (c < 0) return EditKey::kNone;
  if (c != '[' && c != 'O' && c != 'b' && c != 'f') return EditKey::kNone;
  TakeInputByte();
  if (c == 'b' || c == 'f') return KeyOfEscape(std::string(1, static_cast<char>(c)));
  std::string sequence(1, static_cast<char>(c));
  for (;;) {
    int next = NextByte(e, kEscapeWaitMs);
    if (next < 0) return EditKey::kNone;
    sequence += static_cast<char>(next);
    // The Linux console's function keys are ESC [ [ and a letter.
    if (sequence == "[[") continue;
    if (next >= 0x40 && next <= 0x7E) return KeyOfEscape(sequence);
    if (sequence.size() > kLongestSequence) return EditKey::kNone;
  }
}

// The bytes of the character that begins with `lead`: a UTF-8 sequence's
// continuation bytes are taken with it, as far as they come, so that it is
// inserted as one.
std::string ReadCharacter(Editor& e, int lead) {
  std::string bytes(1, static_cast<char>(lead));
  size_t want = 1;
  if (lead >= 0xC2 && lead <= 0xDF) want = 2;
  if (lead >= 0xE0 && lead <= 0xEF) want = 3;
  if (lead >= 0xF0 && lead <= 0xF4) want = 4;
  while (bytes.size() < want) {
    int c = NextByte(e, kEscapeWaitMs, true);
    if (c < 0x80 || c > 0xBF) break;
    TakeInputByte();
    bytes += static_cast<char>(c);
  }
  return bytes;
}

void Insert(Editor& e, const std::string& bytes) {
  if (!InsertAt(&e.line, bytes, e.room)) e.bell = true;
}

void ShowCandidates(Editor& e, const std::vector<Candidate>& candidates) {
  Draw(e);  // the row above the list shows the line as it is now
  std::string list = "\r\n";
  for (const std::string& row : CandidateRows(candidates, e.columns)) list += row + "\r\n";
  TerminalOut(list.data(), list.size());  // the next drawing is on the row below the list
}

void Complete(Editor& e) {
  Completion found = CompletePath(e.line.text.substr(0, e.line.cursor), e.question == Question::kTarget);
  const std::vector<Candidate>& c = found.candidates;
  if (c.empty()) {
    e.bell = true;
  } else if (c.size() == 1) {
    std::string more = c[0].name.substr(found.typedLength);
    if (c[0].directory) more += '/';
    if (more.empty()) {
      e.bell = true;
    } else {
      Insert(e, more);
    }
  } else {
    std::string common = CommonPrefix(c);
    if (common.size() > found.typedLength) {
      Insert(e, common.substr(found.typedLength));
    } else if (e.lastKey == EditKey::kTab) {
      ShowCandidates(e, c);
    } else {
      e.bell = true;
    }
  }
}

void Recall(Editor& e, size_t slot) {
  e.slots[e.slot] = e.line.text;
  e.slot = slot;
  e.line.text = e.slots[slot];
  e.line.cursor = e.line.text.size();
}

// The answer's line; false when Ctrl-D on the empty line ended it.
bool Edit(Editor& e) {
  bool draw = true;
  std::vector<Cell> cells = SplitCells(e.line.text);  // the line's, kept up to date
  for (;;) {
    // Typed bytes still waiting (a paste) are taken before the row is drawn.
    if (draw && PeekInputByte() < 0) {
      Draw(e);
      draw = false;
    }
    int c = NextByte(e, -1);
    if (c == kByteEnd) return true;  // the line so far is the answer, as from a pipe
    EditKey key;
    std::string bytes;
    if (c == 0x1B) {
      key = ReadEscape(e);
    } else if (c >= 0x20 && c != 0x7F) {
      key = EditKey::kInsert;
      bytes = ReadCharacter(e, c);
    } else {
      key = KeyOfControl(static_cast<unsigned char>(c));
    }
    if (key == EditKey::kNone) continue;

    std::string& text = e.line.text;
    size_t& cursor = e.line.cursor;
    size_t at = CellAt(cells, cursor);
    const size_t next = at < cells.size() ? cells[at].start + cells[at].length : text.size();
    const size_t previous = at > 0 ? cells[at - 1].start : 0;
    switch (key) {
      case EditKey::kInsert: Insert(e, bytes); break;
      case EditKey::kEnter:
        // CR LF, as a paste from some systems brings, is one line end.
        if (c == '\r' && PeekInputByte() == '\n') TakeInputByte();
        return true;
      case EditKey::kLeft: cursor = previous; break;
      case EditKey::kRight: cursor = next; break;
      case EditKey::kHome: cursor = 0; break;
      case EditKey::kEnd: cursor = text.size(); break;
      case EditKey::kWordLeft: cursor = WordLeft(text, cursor); break;
      case EditKey::kWordRight: cursor = WordRight(text, cursor); break;
      case EditKey::kBackspace: EraseRange(&e.line, previous, cursor); break;
      case EditKey::kCtrlD:
        if (text.empty()) return false;
        EraseRange(&e.line, cursor, next);
        break;
      case EditKey::kDelete: EraseRange(&e.line, cursor, next); break;
      case EditKey::kKillToStart: EraseRange(&e.line, 0, cursor); break;
      case EditKey::kKillToEnd: EraseRange(&e.line, cursor, text.size()); break;
      case EditKey::kRubout: EraseRange(&e.line, RuboutStart(text, cursor), cursor); break;
      case EditKey::kUp:
        if (e.slot > 0) {
          Recall(e, e.slot - 1);
        } else {
          e.bell = true;
        }
        break;
      case EditKey::kDown:
        if (e.slot + 1 < e.slots.size()) {
          Recall(e, e.slot + 1);
        } else {
          e.bell = true;
        }
        break;
      case EditKey::kTab: Complete(e); break;
      case EditKey::kNone: break;
    }
    e.lastKey = key;
    cells = SplitCells(text);
    Follow(e, cells);
    draw = true;
  }
}

}  // namespace

void EditAnswer(const char* prompt, Question question, char* out, int max) {
  TerminalOut("", 0);  // whatever the console holds goes first
  if (BreakPending()) BreakExitNow();
  Editor e;
  e.prompt = prompt;
  for (const Cell& cell : SplitCells(e.prompt)) e.promptColumns += cell.columns;
  e.question = question;
  e.room = std::min(max < 0 ? size_t{0} : static_cast<size_t>(max), kEditRoom);
  e.slots = LoadHistory(question);
  e.slots.emplace_back();
  e.slot = e.slots.size() - 1;

  CatchSignals();
  // The mode before the prompt: from when the prompt shows, nothing typed is
  // echoed by the terminal itself.
  KeyboardEditMode(true);
  e.columns = ScreenColumns();
  if (!PromptShown(e)) {
    e.promptOnRow = false;
    std::string above = e.prompt + "\r\n";
    TerminalOut(above.data(), above.size());
  }
  const bool answered = Edit(e);
  e.line.cursor = e.line.text.size();
  Draw(e);
  TerminalOut("\n", 1);
  KeyboardEditMode(false);
  ReleaseSignals();

  if (answered) SaveAnswer(question, e.line.text);
  std::string answer = answered ? ExpandHome(e.line.text) : std::string();
  size_t kept = std::min(answer.size(), max < 0 ? size_t{0} : static_cast<size_t>(max));
  std::memcpy(out, answer.data(), kept);
  out[kept] = '\0';
}
