// line_editor.h -- the parts of the answer editor: the line as the screen
// shows it, the edits, path completion and the history files. Shared by
// line_editor.cc, completion.cc, history.cc and their tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/platform.h"

// The most bytes an edited answer holds: the longest path the host takes.
constexpr size_t kEditRoom = kHostPathRoom - 1;

// ---- The line as the screen shows it ----

// One character on the screen: a well-formed UTF-8 sequence with the
// zero-width code points after it (combining marks), or one byte that begins
// no sequence. Controls (C0, DEL, C1) and such bytes are shown as '?', so a
// line cannot move the cursor or start an escape sequence.
struct Cell {
  size_t start = 0;   // its first byte in the line
  size_t length = 0;  // its bytes
  int columns = 0;    // 0 (only a zero-width code point with nothing before it), 1 or 2
  bool masked = false;
};
std::vector<Cell> SplitCells(const std::string& line);
// The index of the cell beginning at byte `at`; the number of cells when `at`
// is the line's end, and the cell holding it when it falls inside one.
size_t CellAt(const std::vector<Cell>& cells, size_t at);

// The first cell to show when `room` columns follow the prompt and the cursor
// is before cell `cursor` (cells.size(): at the end), starting from the last
// frame's `first`: it moves no further than it must for the cursor's cell to
// show whole, and back as far as the rest of the line still fits.
size_t FirstShown(const std::vector<Cell>& cells, size_t cursor, size_t first, int room);

// ---- Edits ----

// A line and its cursor, a byte offset at a cell boundary.
struct EditLine {
  std::string text;
  size_t cursor = 0;
};

// Word motions as shells' Alt-B and Alt-F: a word is a run of letters and
// digits, where every non-ASCII character counts as a letter.
size_t WordLeft(const std::string& text, size_t cursor);
size_t WordRight(const std::string& text, size_t cursor);
// Where Ctrl-W's erase begins: back over separators ('/', '\', blanks), then
// back to the previous one, so that it erases one path component.
size_t RuboutStart(const std::string& text, size_t cursor);
// Inserts `bytes` at the cursor and leaves the cursor after them (on the next
// cell boundary, should they join the text after them into one character).
// False, and nothing changed, when the line would exceed `room` bytes.
bool InsertAt(EditLine* line, const std::string& bytes, size_t room);
// Erases [from, to) and puts the cursor at `from`.
void EraseRange(EditLine* line, size_t from, size_t to);

// ---- Keys ----

enum class EditKey {
  kNone,       // nothing to do (a lone ESC, a sequence of no key here)
  kInsert,     // the bytes it came with
  kEnter, kLeft, kRight, kHome, kEnd, kWordLeft, kWordRight,
  kBackspace, kDelete, kCtrlD, kKillToStart, kKillToEnd, kRubout,
  kUp, kDown, kTab,
};
// The key of an escape sequence: the bytes after ESC, whole ("[1;5C", "OH",
// "b").
EditKey KeyOfEscape(const std::string& sequence);
// The key of one byte that is not ESC and not part of a character.
EditKey KeyOfControl(unsigned char byte);

// ---- Home directory ----

// $HOME when it is an absolute path, else "".
std::string HomeDirectory();
// A leading "~/" or a lone "~" replaced by the home directory; any other
// answer (or no home directory) as it stands.
std::string ExpandHome(const std::string& answer);

// ---- Completion ----

struct Candidate {
  std::string name;  // the directory entry's name
  bool directory = false;
};
struct Completion {
  std::vector<Candidate> candidates;  // sorted by name, bytewise
  size_t typedLength = 0;             // bytes of the name already typed
};
// What Tab offers for `typed` (the answer up to the cursor, as typed): the
// entries of the directory it names ('/' and '\' both separate, "~/" is the
// home directory) whose names begin with its last component, directories
// and regular files or directories only; names beginning with '.' only when
// that component does. A lone "~" completes to "~/".
Completion CompletePath(const std::string& typed, bool directoriesOnly);
// The longest common prefix of the candidates' names, cut back to whole
// characters.
std::string CommonPrefix(const std::vector<Candidate>& candidates);
// The rows that list `candidates` on a screen of `columns` columns, as ls
// lays them out: down the columns, each as wide as the widest name and two
// spaces, names shown as the line shows them, a directory with its '/'.
std::vector<std::string> CandidateRows(const std::vector<Candidate>& candidates, int columns);

// ---- History ----

// The most answers kept per question.
constexpr size_t kHistoryLines = 200;
// The directory of the history files: none ("") unless HOME is an absolute
// path; then $XDG_STATE_HOME/dezip when that is one, else
// $HOME/.local/state/dezip.
std::string HistoryDirectory();
// The question's history file in that directory ("" for none).
std::string HistoryPath(Question question);
// A history file's lines, oldest first: its last kHistoryLines non-empty
// lines of at most kEditRoom bytes.
std::vector<std::string> ParseHistory(const std::string& bytes);
// `answer` made the newest line: an earlier equal line goes, the empty answer
// is not kept, the oldest lines go past kHistoryLines.
void AddAnswer(std::vector<std::string>* lines, const std::string& answer);
// The question's earlier answers, oldest first; none when the file cannot be
// read.
std::vector<std::string> LoadHistory(Question question);
// Adds `answer` to the question's file, replaced whole by a rename: the
// directory made 0700 where missing, the file 0600. Any failure leaves the
// file as it was and says nothing.
void SaveAnswer(Question question, const std::string& answer);
