// editor_unit_test.cc -- the answer editor's parts without a terminal: the
// line's cells and scrolling, the edits and word motions, the keys' escape
// sequences, "~", path completion and the history files. editor_test.py
// drives the whole editor on a pseudo-terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/line_editor.h"

namespace {

// Calls the line editor's functions directly and compares their results with literal expectations,
// mostly through tables of cases run in a loop, where the text streamed after a check names the
// row that failed. Positions in a line are byte offsets, while scrolling works on indexes of
// cells. Tests that touch the environment or the disk build a temporary directory and override
// variables with scoped objects, so leaving the test undoes both. The current directory and the
// umask are shared by the whole process as well, and the tests that change them put them back by
// hand.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates first, so a test can call it again on the same path to stand in for another process
// rewriting the file.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Follows links and keeps the setuid, setgid and sticky bits along with the permissions. A path
// that can't be examined gives 0, which differs from the 0700 and 0600 the tests expect, so a file
// that was never created fails the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// An environment variable set (or unset, with nullptr) for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable changes, because setenv and unsetenv
  // may invalidate the pointer getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  // Objects for different variables may be destroyed in any order, but two for the same variable
  // must be nested, since each puts back what it found when it was made.
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  // Tells a variable that was unset from one set to an empty string; old_ is empty in both cases.
  bool had_ = false;
};

// Owns a new directory and removes it with all its contents at the end of the scope. Declare it
// before a ScopedEnv that points into it: destruction runs backwards, so the variable is restored
// before the directory goes.
class TempDir {
 public:
  TempDir() {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X's in place.
    char name[] = "/tmp/dezip-editor-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Flattens cells into one string so that a whole split can be compared at once. A two-byte,
// one-column cell at offset 0 followed by a plain letter reads "0:2w1 2:1w1 ", with a space after
// every cell, the last included.
std::string Widths(const std::vector<Cell>& cells) {
  std::string out;
  for (const Cell& c : cells) {
    out += std::to_string(c.start) + ":" + std::to_string(c.length) + "w" + std::to_string(c.columns);
    if (c.masked) out += "?";
    out += " ";
  }
  return out;
}

TEST(EditorCells, CharactersAsTheScreenShowsThem) {
  struct Case {
    std::string line;
    std::string cells;  // start:length, w columns, ? when shown as '?'
  };
  // Starts and lengths count bytes. In the row with e, the accent's two bytes join the letter's
  // cell, giving length 3 and width 1, so the next cell starts at 3. Bytes that form no valid
  // sequence become one-byte cells, so the two bytes of the cut-short sequence give two question
  // marks, while the C1 control is a valid two-byte sequence and gives just one.
  const Case cases[] = {
      {"ab", "0:1w1 1:1w1 "},
      {"\xc3\xa9x", "0:2w1 2:1w1 "},                  // é is two bytes, one column
      {"\xe6\x97\xa5z", "0:3w2 3:1w1 "},              // 日 takes two columns
      {"e\xcc\x81z", "0:3w1 3:1w1 "},                 // e and a combining acute: one
      {"\xcc\x81z", "0:2w0 2:1w1 "},                  // a mark with nothing before it
      {"a\xffz", "0:1w1 1:1w1? 2:1w1 "},             // a byte that begins no sequence
      {"\xe6\x97", "0:1w1? 1:1w1? "},                 // a sequence cut short
      {"\x1b[", "0:1w1? 1:1w1 "},                     // ESC
      {"\xc2\x9b" "x", "0:2w1? 2:1w1 "},              // U+009B, a C1 control
      {"\x7f", "0:1w1? "},
      {"\xf0\x9f\x98\x80", "0:4w2 "},                 // an emoji, four bytes
  };
  for (const Case& c : cases) EXPECT_EQ(Widths(SplitCells(c.line)), c.cells) << c.line;
}

TEST(EditorCells, CellAtAnOffset) {
  std::vector<Cell> cells = SplitCells("a\xe6\x97\xa5z");  // cells at 0, 1 (3 bytes), 4
  // Offsets 1, 2 and 3 all lie in the three-byte character, so they map to cell 1. Offset 5 is the
  // end of the line and maps to 3, one past the last cell, which is where a cursor at the end
  // stands.
  const size_t expected[] = {0, 1, 1, 1, 2, 3};
  for (size_t at = 0; at <= 5; at++) EXPECT_EQ(CellAt(cells, at), expected[at]) << at;
}

TEST(EditorCells, FirstCellShown) {
  std::string letters = "abcdefghijklmnopqrstuvwxyz";
  std::string wide;
  for (int i = 0; i < 6; i++) wide += "\xe6\x97\xa5";
  struct Case {
    const std::string* line;
    // Both are cell indexes, not bytes: the cell the cursor is on, and the first cell shown before
    // the call.
    size_t cursor, first;
    int room;
    size_t expected;
    const char* why;
  };
  // The cursor past the end takes one column of the room. With 26 letters and a room of 9, cells
  // 18 to 25 use eight columns and the cursor the ninth. With the cursor on cell 23 that extra
  // column isn't needed, so the view starts at 17 and shows nine letters. For six wide cells and
  // the cursor at the end, four cells take 8 columns and the cursor 1, hence 2; with a room of
  // two, a wide cell and the cursor would need 3, so no cell is shown.
  const Case cases[] = {
      {&letters, 26, 0, 9, 18, "the cursor at the end: eight letters and the cursor"},
      {&letters, 0, 18, 9, 0, "the cursor at the start"},
      {&letters, 12, 0, 9, 4, "the cursor one cell past the room: the least move"},
      {&letters, 23, 4, 9, 15, "moved right, as far as the cursor needs"},
      {&letters, 23, 18, 9, 17, "the cursor before the last three: the row filled to the end"},
      {&letters, 20, 18, 9, 17, "inside the row: the row filled to the end"},
      {&letters, 26, 0, 30, 0, "all fits"},
      {&letters, 26, 5, 30, 0, "all fits again: back to the start"},
      {&letters, 5, 0, 1, 5, "a room of one: the cursor's cell alone"},
      {&wide, 6, 0, 9, 2, "wide: four cells and the cursor"},
      {&wide, 5, 0, 9, 2, "wide: the cell under the cursor shows whole"},
      {&wide, 0, 4, 9, 0, "wide: back to the start"},
      {&wide, 6, 0, 2, 6, "wide: a room of two has no place for a wide cell and the cursor"},
  };
  for (const Case& c : cases) {
    std::vector<Cell> cells = SplitCells(*c.line);
    EXPECT_EQ(FirstShown(cells, c.cursor, c.first, c.room), c.expected) << c.why;
  }
}

TEST(EditorEdits, WordMotionsAndRubout) {
  struct Case {
    std::string text;
    size_t cursor;
    size_t left, right, rubout;
  };
  // Separators next to the cursor are crossed first, then the word beyond them. From offset 1 in
  // "a-b.c" the right motion passes '-' and 'b' and stops at 3; from 5 in "one//two" the left
  // motion passes both slashes and reaches 0. The rubout stops at '/' and '\' too, so it takes one
  // path component at a time: from 13 in "one/two/three" it starts at 8.
  const Case cases[] = {
      {"alpha beta", 10, 6, 10, 6},
      {"alpha beta", 6, 0, 10, 0},
      {"alpha beta", 0, 0, 5, 0},
      {"alpha beta", 3, 0, 5, 0},
      {"a-b.c", 0, 0, 1, 0},
      {"a-b.c", 1, 0, 3, 0},
      {"one/two/three", 13, 8, 13, 8},
      {"one/two/", 8, 4, 8, 4},
      {"one//two", 5, 0, 8, 0},
      {"x \\dir", 6, 3, 6, 3},
      {"caf\xc3\xa9 bar", 5, 0, 9, 0},        // é counts as a letter
      {"a/\xe6\x97\xa5\xe6\x9c\xac", 8, 2, 8, 2},
      {"  ", 2, 0, 2, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WordLeft(c.text, c.cursor), c.left) << c.text << " @" << c.cursor;
    EXPECT_EQ(WordRight(c.text, c.cursor), c.right) << c.text << " @" << c.cursor;
    EXPECT_EQ(RuboutStart(c.text, c.cursor), c.rubout) << c.text << " @" << c.cursor;
  }
}

TEST(EditorEdits, InsertKeepsTheRoomAndTheCursorOnABoundary) {
  EditLine line{"abc", 1};
  // The last argument is the largest size of the whole text in bytes: three old and two new fill a
  // room of 5 exactly. The refused insertion that follows must leave the text as it was.
  EXPECT_TRUE(InsertAt(&line, "XY", 5));
  EXPECT_EQ(line.text, "aXYbc");
  EXPECT_EQ(line.cursor, 3u);
  EXPECT_FALSE(InsertAt(&line, "Z", 5)) << "the room is full";
  EXPECT_EQ(line.text, "aXYbc");

  // A lead byte before a stray continuation byte makes one character of the two.
  line = {"a\xa9", 1};
  EXPECT_TRUE(InsertAt(&line, "\xc3", 10));
  EXPECT_EQ(line.text, "a\xc3\xa9");
  // The cursor would stand at 2 after the inserted byte, but that is now inside é, so it moves on
  // to the end of the character.
  EXPECT_EQ(line.cursor, 3u);
  // A letter before a combining mark takes the mark.
  line = {"\xcc\x81", 0};
  EXPECT_TRUE(InsertAt(&line, "e", 10));
  EXPECT_EQ(line.cursor, 3u);

  line = {"a\xe6\x97\xa5z", 4};
  // The range is in bytes, from 1 up to but not including 4. The cursor was at its end and falls
  // back to its start.
  EraseRange(&line, 1, 4);
  EXPECT_EQ(line.text, "az");
  EXPECT_EQ(line.cursor, 1u);
}

TEST(EditorKeys, EscapeSequences) {
  struct Case {
    const char* sequence;
    EditKey key;
  };
  // The sequences are given without the leading ESC, so the empty one is ESC with nothing after
  // it. Letter case matters: "[C" is a plain right arrow, "Oc" a word motion and "[c" nothing. A
  // modifier on Delete is ignored, as is Ctrl on the up arrow.
  const Case cases[] = {
      {"[A", EditKey::kUp}, {"[B", EditKey::kDown}, {"[C", EditKey::kRight}, {"[D", EditKey::kLeft},
      {"OA", EditKey::kUp}, {"OC", EditKey::kRight}, {"OD", EditKey::kLeft},
      {"[H", EditKey::kHome}, {"[F", EditKey::kEnd}, {"OH", EditKey::kHome}, {"OF", EditKey::kEnd},
      {"[1~", EditKey::kHome}, {"[7~", EditKey::kHome}, {"[4~", EditKey::kEnd}, {"[8~", EditKey::kEnd},
      {"[3~", EditKey::kDelete}, {"[3;2~", EditKey::kDelete},
      {"[1;5C", EditKey::kWordRight}, {"[1;5D", EditKey::kWordLeft},  // Ctrl
      {"[1;3C", EditKey::kWordRight}, {"[1;3D", EditKey::kWordLeft},  // Alt
      {"[1;7D", EditKey::kWordLeft},                                   // Ctrl-Alt
      {"[1;2D", EditKey::kLeft},                                       // Shift: a character
      {"[1;5A", EditKey::kUp},
      {"Oc", EditKey::kWordRight}, {"Od", EditKey::kWordLeft},        // rxvt's Ctrl
      {"b", EditKey::kWordLeft}, {"f", EditKey::kWordRight},
      {"[c", EditKey::kNone}, {"B", EditKey::kNone}, {"x", EditKey::kNone},
      {"[2~", EditKey::kNone}, {"[15~", EditKey::kNone}, {"OP", EditKey::kNone}, {"[[A", EditKey::kNone},
      {"[?1;2c", EditKey::kNone}, {"[", EditKey::kNone}, {"", EditKey::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyOfEscape(c.sequence), c.key) << c.sequence;
}

TEST(EditorKeys, ControlBytes) {
  struct Case {
    unsigned char byte;
    EditKey key;
  };
  const Case cases[] = {
      {'\r', EditKey::kEnter}, {'\n', EditKey::kEnter}, {0x01, EditKey::kHome}, {0x05, EditKey::kEnd},
      {0x04, EditKey::kCtrlD}, {0x7f, EditKey::kBackspace}, {0x08, EditKey::kBackspace},
      {'\t', EditKey::kTab}, {0x0b, EditKey::kKillToEnd}, {0x15, EditKey::kKillToStart},
      {0x17, EditKey::kRubout}, {0x00, EditKey::kNone}, {0x07, EditKey::kNone}, {0x0c, EditKey::kNone},
      {0x1a, EditKey::kNone}, {0x1c, EditKey::kNone},
  };
  // The cast prints the byte as a number; streamed as a character, a control byte would be
  // unreadable in the failure message.
  for (const Case& c : cases) EXPECT_EQ(KeyOfControl(c.byte), c.key) << int(c.byte);
}

TEST(EditorHome, TildeMeansHome) {
  {
    // The inner blocks end each override before the next begins. Here only a leading "~" that
    // stands alone or comes before '/' is replaced; a backslash after it doesn't count.
    ScopedEnv home("HOME", "/home/user");
    EXPECT_EQ(ExpandHome("~"), "/home/user");
    EXPECT_EQ(ExpandHome("~/x.zip"), "/home/user/x.zip");
    EXPECT_EQ(ExpandHome("~/"), "/home/user/");
    EXPECT_EQ(ExpandHome("~x"), "~x");
    EXPECT_EQ(ExpandHome("~\\x"), "~\\x");
    EXPECT_EQ(ExpandHome("a/~"), "a/~");
    EXPECT_EQ(ExpandHome(""), "");
  }
  {
    // A HOME that is not an absolute path is treated like an unset one, and the text stays as
    // typed.
    ScopedEnv home("HOME", "relative");
    EXPECT_EQ(ExpandHome("~/x"), "~/x");
  }
  {
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(ExpandHome("~/x"), "~/x");
  }
}

// Joins the candidates in the order they were returned, so the comparisons check the sorting as
// well as the names.
std::string Names(const Completion& c) {
  std::string out;
  for (const Candidate& k : c.candidates) out += k.name + (k.directory ? "/ " : " ");
  return out;
}

TEST(EditorCompletion, NamesInTheDirectoryTyped) {
  TempDir d;
  const std::string& p = d.path();
  // Parents come before children in the list, since mkdir creates one level at a time.
  for (const char* dir : {"/sub", "/sub/deeper", "/subway", "/.hid"}) mkdir((p + dir).c_str(), 0755);
  for (const char* file : {"/sub/inner.zip", "/subfile", "/.hidden.zip", "/a.zip"}) WriteAll(p + file, "x");
  // The target is relative to the link's own directory, so it resolves to the "sub" made above.
  // The link is then expected as a directory, even when only directories are wanted.
  symlink("sub", (p + "/sublink").c_str());
  // The dangling link, and the fifo made after it, begin with "su" but appear in no expected list:
  // neither leads to a regular file or a directory.
  symlink("missing", (p + "/subdangling").c_str());
  mkfifo((p + "/subfifo").c_str(), 0600);
  ScopedEnv home("HOME", p.c_str());
  struct Case {
    std::string typed;
    bool directoriesOnly;
    std::string names;
    // Bytes of the last component as typed, the part a completion extends. It is 2 for "su", 0
    // after a trailing slash, and still counted when the directory doesn't exist.
    size_t typedLength;
  };
  const Case cases[] = {
      {p + "/su", false, "sub/ subfile sublink/ subway/ ", 2},
      {p + "/su", true, "sub/ sublink/ subway/ ", 2},
      {p + "/sub/", false, "deeper/ inner.zip ", 0},
      {p + "/sub\\in", false, "inner.zip ", 2},          // '\' separates too
      {p + "/", false, "a.zip sub/ subfile sublink/ subway/ ", 0},
      {p + "/.", false, ".hid/ .hidden.zip ", 1},       // hidden names once '.' is typed
      {p + "/.h", true, ".hid/ ", 2},
      {p + "/nothing/x", false, "", 1},
      {"~/sub/i", false, "inner.zip ", 1},
      {"~", false, "~/ ", 1},
      {"~su", false, "", 3},
  };
  for (const Case& c : cases) {
    Completion found = CompletePath(c.typed, c.directoriesOnly);
    EXPECT_EQ(Names(found), c.names) << c.typed;
    EXPECT_EQ(found.typedLength, c.typedLength) << c.typed;
  }
  // Relative to the current directory.
  char* before = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(p.c_str()), 0);
  EXPECT_EQ(Names(CompletePath("a", false)), "a.zip ");
  EXPECT_EQ(Names(CompletePath("sub/d", true)), "deeper/ ");
  // The current directory belongs to the whole process, so it has to be restored before the
  // temporary directory is removed and later tests run.
  ASSERT_EQ(chdir(before), 0);
  // getcwd was given a null buffer and allocated the result with malloc, so the caller frees it.
  free(before);
}

TEST(EditorCompletion, CommonPrefixOfWholeCharacters) {
  struct Case {
    std::vector<std::string> names;
    std::string prefix;
  };
  // The prefix is cut back to a character boundary. The names in the last row share two bytes of
  // three, which is no whole character, so the result is empty.
  const Case cases[] = {
      {{"abc", "abd"}, "ab"},
      {{"box1.zip", "box2.zip", "boxes"}, "box"},
      {{"same", "same"}, "same"},
      {{"a", "b"}, ""},
      {{"only"}, "only"},
      // 日本 and 日曜 share the bytes of 日 and the first byte of the next character.
      {{"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9b\x9c"}, "\xe6\x97\xa5"},
      {{"\xe6\x97\xa5", "\xe6\x97\xa6"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<Candidate> candidates;
    for (const std::string& n : c.names) candidates.push_back({n, false});
    EXPECT_EQ(CommonPrefix(candidates), c.prefix) << c.names[0];
  }
}

TEST(EditorCompletion, ListedInColumnsDownFirst) {
  std::vector<Candidate> five = {{"a", false}, {"bb", true}, {"ccc", false}, {"dddd", false}, {"e", false}};
  struct Case {
    int columns;
    std::vector<std::string> rows;
  };
  // The widest is "dddd" (4 columns): a column takes 6, the last one is given 4, and
  // no row reaches the screen's last column. Five columns need 28 and a screen of 29.
  const Case cases[] = {
      {80, {"a     bb/   ccc   dddd  e"}},
      {29, {"a     bb/   ccc   dddd  e"}},
      {28, {"a     ccc   e", "bb/   dddd"}},
      {17, {"a     ccc   e", "bb/   dddd"}},
      {16, {"a     dddd", "bb/   e", "ccc"}},
      {11, {"a     dddd", "bb/   e", "ccc"}},
      {10, {"a", "bb/", "ccc", "dddd", "e"}},
      {3, {"a", "bb/", "ccc", "dddd", "e"}},
  };
  for (const Case& c : cases) EXPECT_EQ(CandidateRows(five, c.columns), c.rows) << c.columns;
  // Wide names are laid out by columns, a control shows as '?'.
  std::vector<Candidate> wide = {{"\xe6\x97\xa5\xe6\x9c\xac", false}, {"x\x1by", false}};
  EXPECT_EQ(CandidateRows(wide, 80), (std::vector<std::string>{"\xe6\x97\xa5\xe6\x9c\xac  x?y"}));
}

TEST(EditorHistory, WhereTheFilesAre) {
  struct Case {
    const char* state;
    const char* home;
    std::string dir;
  };
  // An absolute state directory wins, and a relative or empty one is passed over for the default
  // below the home directory. HOME must be absolute in every case: without it there is no history
  // directory, even when the state directory alone would do.
  const Case cases[] = {
      {"/state", "/home/u", "/state/dezip"},
      {"relative", "/home/u", "/home/u/.local/state/dezip"},
      {"", "/home/u", "/home/u/.local/state/dezip"},
      {nullptr, "/home/u", "/home/u/.local/state/dezip"},
      {"/state", nullptr, ""},
      {"/state", "relative", ""},
      {nullptr, nullptr, ""},
      {"relative", "also-relative", ""},
  };
  for (const Case& c : cases) {
    ScopedEnv state("XDG_STATE_HOME", c.state);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(HistoryDirectory(), c.dir);
    // An empty directory must give an empty path, not "/archive-history" in the root.
    EXPECT_EQ(HistoryPath(Question::kArchive), c.dir.empty() ? "" : c.dir + "/archive-history");
    EXPECT_EQ(HistoryPath(Question::kTarget), c.dir.empty() ? "" : c.dir + "/target-history");
  }
}

TEST(EditorHistory, LinesReadAndAdded) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(ParseHistory("a\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(ParseHistory("a\n\n\nb"), (Lines{"a", "b"})) << "empty lines go, the last needs no end";
  EXPECT_EQ(ParseHistory(""), Lines{});
  // A line one byte over the room is dropped whole rather than cut, and its neighbours stay. The
  // next check shows that a line of exactly kEditRoom bytes is kept.
  EXPECT_EQ(ParseHistory("x\n" + std::string(kEditRoom + 1, 'L') + "\ny\n"), (Lines{"x", "y"}));
  EXPECT_EQ(ParseHistory(std::string(kEditRoom, 'L') + "\n"), Lines{std::string(kEditRoom, 'L')});
  std::string many;
  for (int i = 0; i < 250; i++) many += "line" + std::to_string(i) + "\n";
  Lines parsed = ParseHistory(many);
  // An assertion, because front() and back() below need a list that isn't empty. Of 250 lines the
  // oldest 50 are dropped, so the first one left is "line50".
  ASSERT_EQ(parsed.size(), kHistoryLines);
  EXPECT_EQ(parsed.front(), "line50");
  EXPECT_EQ(parsed.back(), "line249");

  Lines lines = {"a", "b", "c"};
  AddAnswer(&lines, "d");
  EXPECT_EQ(lines, (Lines{"a", "b", "c", "d"}));
  AddAnswer(&lines, "b");
  EXPECT_EQ(lines, (Lines{"a", "c", "d", "b"})) << "a repeat moves to the end";
  AddAnswer(&lines, "");
  // History is stored one answer to a line, so an answer with a line break would come back as two.
  AddAnswer(&lines, "two\nlines");
  EXPECT_EQ(lines, (Lines{"a", "c", "d", "b"})) << "not kept";
  // The list is already full, so the new answer pushes out the oldest, "line50".
  AddAnswer(&parsed, "new");
  ASSERT_EQ(parsed.size(), kHistoryLines);
  EXPECT_EQ(parsed.front(), "line51");
  EXPECT_EQ(parsed.back(), "new");
}

TEST(EditorHistory, FilesWrittenWholeWithTheirModes) {
  TempDir d;
  // Neither "made" nor "state" exists yet, so the first save has to create both as well as "dezip"
  // below them.
  std::string state = d.path() + "/made/state";
  ScopedEnv home("HOME", d.path().c_str());
  ScopedEnv env("XDG_STATE_HOME", state.c_str());
  // With a mask of zero nothing is taken off a requested mode, so the 0700 and 0600 expected below
  // must come from the saving code itself.
  mode_t mask = umask(0);  // the modes must not depend on a permissive umask
  // A history file that doesn't exist yet reads as an empty list.
  EXPECT_TRUE(LoadHistory(Question::kTarget).empty());
  SaveAnswer(Question::kTarget, "first");
  // Stored as typed: the "~" is not expanded on its way into the file.
  SaveAnswer(Question::kTarget, "~/second");
  SaveAnswer(Question::kArchive, "a.zip");
  umask(mask);
  EXPECT_EQ(ModeOf(d.path() + "/made"), 0700u);
  EXPECT_EQ(ModeOf(state), 0700u);
  EXPECT_EQ(ModeOf(state + "/dezip"), 0700u);
  EXPECT_EQ(ModeOf(state + "/dezip/target-history"), 0600u);
  EXPECT_EQ(ReadAll(state + "/dezip/target-history"), "first\n~/second\n");
  EXPECT_EQ(ReadAll(state + "/dezip/archive-history"), "a.zip\n");
  EXPECT_EQ(LoadHistory(Question::kTarget), (std::vector<std::string>{"first", "~/second"}));

  // Another run's answer, written since this one read the file, stays.
  WriteAll(state + "/dezip/target-history", "first\n~/second\nother run\n");
  // Saving has to read the file again instead of relying on an earlier list. "first" leaves the
  // front and goes to the end, behind "other run".
  SaveAnswer(Question::kTarget, "first");
  EXPECT_EQ(ReadAll(state + "/dezip/target-history"), "~/second\nother run\nfirst\n");
  // The file is a new one each time: a link in its place is replaced, not written through.
  std::string elsewhere = d.path() + "/elsewhere";
  WriteAll(elsewhere, "untouched\n");
  unlink((state + "/dezip/target-history").c_str());
  // Saving reads through this link, so "untouched" turns up in the new history, but the file it
  // points to must not gain the new answer.
  symlink(elsewhere.c_str(), (state + "/dezip/target-history").c_str());
  SaveAnswer(Question::kTarget, "after");
  EXPECT_EQ(ReadAll(elsewhere), "untouched\n");
  EXPECT_EQ(ReadAll(state + "/dezip/target-history"), "untouched\nafter\n");
  struct stat st;
  // lstat examines the entry itself; stat would follow a link and report a regular file either
  // way.
  ASSERT_EQ(lstat((state + "/dezip/target-history").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Only the two files: no temporary one left beside them.
  EXPECT_EQ(std::system(("test $(ls -A '" + state + "/dezip' | wc -l) -eq 2").c_str()), 0);
}

}  // namespace
