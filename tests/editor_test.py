"""editor_test -- the two questions edited on a terminal: keys, characters of more than
one byte and more than one column, scrolling, Tab, "~", the history files, Ctrl-C,
Ctrl-Z, a resized window and a fatal signal, all through a pseudo-terminal.

Each answer is judged by what the run did with it (the directory it extracted into, the
archive it opened) and, where that is the point, by the screen as a terminal emulator
shows it. Expected names are written out by hand from the keys typed.
"""
import os
import signal
import stat
import subprocess
import unittest
import zipfile

from terminal_session import Session
from ziptools import BUILD, DEZIP, entry_line, exit_status, tempdir

ARCHIVE_PROMPT = "Please enter ZIP filename:"
TARGET_PROMPT = "Please enter target directory:"
CONTENT = b"extracted bytes\n"

LEFT, RIGHT, UP, DOWN = b"\x1b[D", b"\x1b[C", b"\x1b[A", b"\x1b[B"
HOME, END, DELETE = b"\x1b[H", b"\x1b[F", b"\x1b[3~"
CTRL_LEFT, CTRL_RIGHT = b"\x1b[1;5D", b"\x1b[1;5C"
ALT_B, ALT_F = b"\x1bb", b"\x1bf"
BACKSPACE, TAB, ENTER = b"\x7f", b"\t", b"\r"
CTRL_A, CTRL_C, CTRL_D, CTRL_E = b"\x01", b"\x03", b"\x04", b"\x05"
CTRL_K, CTRL_U, CTRL_W, CTRL_Z = b"\x0b", b"\x15", b"\x17", b"\x1a"


def write_archive(path, name="f.txt"):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(name, CONTENT)


def extracted_into(directory):
    """True when the run put the archive's file into `directory` (str or bytes)."""
    path = os.path.join(os.fsencode(directory), b"f.txt")
    if not os.path.isfile(path):
        return False
    with open(path, "rb") as f:
        return f.read() == CONTENT


class EditorCase(unittest.TestCase):
    """A temporary directory holding a.zip, run in with a home and state directory of
    its own."""

    def setUp(self):
        self._tmp = tempdir()
        self.tmp = os.path.realpath(self._tmp.__enter__())
        self.work = os.path.join(self.tmp, "work")
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.work)
        os.mkdir(self.home)
        write_archive(os.path.join(self.work, "a.zip"))
        self.env = dict(os.environ, TERM="xterm", HOME=self.home, LC_ALL="C")
        self.env.pop("XDG_STATE_HOME", None)
        self.state = os.path.join(self.home, ".local", "state", "dezip")

    def tearDown(self):
        self._tmp.__exit__(None, None, None)

    def start(self, columns=80, env=None, program=None, **kw):
        return Session(program or [os.path.abspath(DEZIP)], cwd=self.work,
                       env=self.env if env is None else env, columns=columns, **kw)

    def answer_archive(self, s, keys=b"a.zip", shown="a.zip"):
        s.wait_row(ARCHIVE_PROMPT)
        s.send(keys)
        s.wait_row(ARCHIVE_PROMPT + shown)
        s.send(ENTER)
        s.wait_row(TARGET_PROMPT)

    def run_target(self, keys, columns=80):
        """Answers a.zip, then types `keys` and Enter at the target question; the exit
        status."""
        with self.start(columns) as s:
            self.answer_archive(s)
            s.send(keys + ENTER)
            s.wait_for(lambda: "Press ESC to abort!" in s.raw.decode("utf-8", "replace"),
                       "the walk")
            return s.finish()


class Keys(EditorCase):
    CASES = [  # (what, keys at the target question, the directory the answer names)
        ("plain typing", b"out", "out"),
        ("Left, then an insert", b"abc" + LEFT * 2 + b"X", "aXbc"),
        ("Left and Right", b"abc" + LEFT * 3 + RIGHT + b"X", "aXbc"),
        ("Right at the end does nothing", b"ab" + RIGHT + b"c", "abc"),
        ("Home and End", b"abc" + HOME + b"X" + END + b"Y", "XabcY"),
        ("Ctrl-A and Ctrl-E", b"abc" + CTRL_A + b"X" + CTRL_E + b"Y", "XabcY"),
        ("Home and End as ESC O", b"abc" + b"\x1bOH" + b"X" + b"\x1bOF" + b"Y", "XabcY"),
        ("Home and End as ESC [1~ and [4~", b"abc" + b"\x1b[1~" + b"X" + b"\x1b[4~" + b"Y", "XabcY"),
        ("Backspace", b"abcd" + LEFT + BACKSPACE, "abd"),
        ("Ctrl-H as Backspace", b"abcd" + b"\x08", "abc"),
        ("Backspace at the start does nothing", b"ab" + HOME + BACKSPACE + b"c", "cab"),
        ("Delete", b"abcd" + LEFT * 2 + DELETE, "abd"),
        ("Ctrl-D inside the line", b"abcd" + LEFT * 2 + CTRL_D, "abd"),
        ("Ctrl-D at the end does nothing", b"abcd" + CTRL_D, "abcd"),
        ("Ctrl-U", b"abcd" + LEFT * 2 + CTRL_U, "cd"),
        ("Ctrl-K", b"abcd" + LEFT * 2 + CTRL_K, "ab"),
        ("Ctrl-W: one path component", b"one/two/three" + CTRL_W, "one/two"),
        ("Ctrl-W after a separator", b"one/two/" + CTRL_W, "one"),
        ("Ctrl-W in the middle", b"one/two/three" + LEFT * 5 + CTRL_W + b"X", "one/Xthree"),
        ("Alt-B", b"alpha beta" + ALT_B + b"X", "alpha Xbeta"),
        ("Alt-B twice", b"alpha beta" + ALT_B * 2 + b"X", "Xalpha beta"),
        ("Alt-F", b"alpha beta" + HOME + ALT_F + b"X", "alphaX beta"),
        ("Alt-F twice, past punctuation", b"a-b.c" + HOME + ALT_F * 2 + b"X", "a-bX.c"),
        ("Ctrl-Left and Ctrl-Right", b"alpha beta gamma" + CTRL_LEFT * 2 + b"X" + CTRL_RIGHT + b"Y",
         "alpha XbetaY gamma"),
        ("Ctrl-Left as rxvt sends it", b"alpha beta" + b"\x1bOd" + b"X", "alpha Xbeta"),
        ("Alt-Left as xterm sends it", b"alpha beta" + b"\x1b[1;3D" + b"X", "alpha Xbeta"),
        ("ESC before an ordinary key is no key", b"ab" + b"\x1bx", "abx"),
        ("a function key inserts nothing", b"ab" + b"\x1b[15~" + b"\x1bOP" + b"\x1b[[A" + b"c", "abc"),
        ("other controls insert nothing", b"a\x07\x0c\x0e\x10b", "ab"),
        ("Up and Down without a history", b"ab" + UP + DOWN + b"c", "abc"),
        # Characters of more than one byte move and erase as one.
        ("UTF-8: Left twice, then Backspace", "Grüße".encode() + LEFT * 2 + BACKSPACE, "Grße"),
        ("UTF-8: insert between two", "Grße".encode() + LEFT * 2 + "ü".encode(), "Grüße"),
        ("UTF-8: Delete", "Grüße".encode() + LEFT * 3 + DELETE, "Grße"),
        ("wide: Backspace", "日本語".encode() + LEFT + BACKSPACE, "日語"),
        ("wide: insert", "日語".encode() + LEFT + "本".encode(), "日本語"),
        ("a combining mark goes with its letter", "xe\u0301y".encode() + LEFT * 2 + DELETE, "xy"),
        ("Alt-B over letters beyond ASCII", "café bar".encode() + ALT_B * 2 + b"X", "Xcafé bar"),
        ("Ctrl-W over letters beyond ASCII", "a/日本".encode() + CTRL_W + b"b", "a/b"),
    ]

    def test_keys_at_the_question(self):
        for what, keys, expected in self.CASES:
            with self.subTest(what):
                for name in os.listdir(self.work):
                    if name != "a.zip":
                        subprocess.run(["rm", "-rf", "--", os.path.join(self.work, name)], check=True)
                self.assertEqual(self.run_target(keys), 0)
                self.assertTrue(extracted_into(os.path.join(self.work, expected)),
                                f"{os.listdir(self.work)}")
                top = expected.split("/")[0]
                self.assertEqual(sorted(os.listdir(self.work)), sorted(["a.zip", top]))

    def test_both_answers_pasted_at_once(self):
        # What follows an Enter stays for the next question, whatever the line end.
        for what, paste in [("CR", b"a.zip\rout\r"), ("LF", b"a.zip\nout\n"),
                            ("CR LF", b"a.zip\r\nout\r\n")]:
            with self.subTest(what), self.start() as s:
                s.wait_row(ARCHIVE_PROMPT)
                s.send(paste)
                self.assertEqual(s.finish(), 0)
                self.assertTrue(extracted_into(os.path.join(self.work, "out")))
                self.assertIn(ARCHIVE_PROMPT + "a.zip", s.rows())
                self.assertIn(TARGET_PROMPT + "out", s.rows())

    def test_a_key_typed_after_the_answers_is_a_key_of_the_walk(self):
        # The ESC in the same paste as the answers stops the first deflated entry.
        data = os.urandom(200000)
        with zipfile.ZipFile(os.path.join(self.work, "d.zip"), "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("big.bin", data)
            z.writestr("after.bin", data)
        with self.start() as s:
            s.wait_row(ARCHIVE_PROMPT)
            s.send(b"d.zip\rout\r\x1b")
            status = s.finish()
        aborted = entry_line(b"big.bin", b"inflating", b"Aborted by user!")
        self.assertEqual(status, exit_status(aborted + b"Unzipping aborted!\n"))
        aborted = aborted.decode().rstrip()
        self.assertEqual([r for r in s.rows() if r][-2:], [aborted, "Unzipping aborted!"])
        self.assertEqual(os.listdir(os.path.join(self.work, "out")), [])

    def test_ctrl_d_on_the_empty_line_ends_the_answer(self):
        # The empty target is the current directory.
        with self.start() as s:
            self.answer_archive(s)
            s.send(CTRL_D)
            self.assertEqual(s.finish(), 0)
        self.assertTrue(extracted_into(self.work))

    def test_a_lone_escape_does_nothing(self):
        with self.start() as s:
            self.answer_archive(s)
            s.send(b"ab")
            s.wait_row(TARGET_PROMPT + "ab")
            s.send(b"\x1b")
            s.wait_idle()  # the ESC's wait for a next byte is over
            # A 'b' long after the ESC is a letter, not Alt-B.
            s.send(b"b")
            s.wait_cursor(TARGET_PROMPT + "abb", len(TARGET_PROMPT) + 3)
            s.send(ENTER)
            self.assertEqual(s.finish(), 0)
        self.assertTrue(extracted_into(os.path.join(self.work, "abb")))

    def test_the_cursor_on_the_screen(self):
        # Columns, not bytes: a wide character takes two, a combining mark none.
        cases = [  # (keys, the row, the cursor's column after the prompt)
            ("日本語".encode() + LEFT, TARGET_PROMPT + "日本語", 4),
            ("日本語".encode() + LEFT * 3 + RIGHT, TARGET_PROMPT + "日本語", 2),
            # The emulator composes the mark with its letter.
            ("ae\u0301z".encode() + LEFT, TARGET_PROMPT + "a\u00e9z", 2),
            ("Grüße".encode() + HOME + RIGHT * 3, TARGET_PROMPT + "Grüße", 3),
        ]
        for keys, row, column in cases:
            with self.subTest(row=row, column=column), self.start() as s:
                self.answer_archive(s)
                s.send(keys)
                s.wait_cursor(row, len(TARGET_PROMPT) + column)
                s.send(CTRL_C)
                self.assertEqual(s.finish(), 255)

    def test_bytes_that_are_not_utf8_are_kept_as_typed(self):
        # A Latin-1 terminal's é: one byte that begins no sequence, shown as '?'.
        with self.start() as s:
            self.answer_archive(s)
            s.send(b"caf\xe9" + LEFT + b"e")
            s.wait_cursor(TARGET_PROMPT + "cafe?", len(TARGET_PROMPT) + 4)
            s.send(ENTER)
            self.assertEqual(s.finish(), 0)
        self.assertTrue(extracted_into(os.path.join(os.fsencode(self.work), b"cafe\xe9")))

    def test_controls_in_a_line_are_shown_as_question_marks(self):
        # A name completed from the directory may hold any byte; the row shows a '?'.
        os.mkdir(os.path.join(self.work, "x\x1b[2Jy"))
        with self.start() as s:
            self.answer_archive(s)
            s.send(b"x" + TAB)
            s.wait_row(TARGET_PROMPT + "x?[2Jy/")
            s.send(ENTER)
            self.assertEqual(s.finish(), 0)
        self.assertTrue(extracted_into(os.path.join(self.work, "x\x1b[2Jy")))
        self.assertNotIn(b"\x1b[2J", s.raw)


class Scrolling(EditorCase):
    def test_an_answer_wider_than_the_screen_scrolls(self):
        # 40 columns: the prompt's 30, then 9 for the line; the last column stays empty.
        letters = b"abcdefghijklmnopqrstuvwxyz"
        with self.start(columns=40) as s:
            self.answer_archive(s)
            s.send(letters)
            s.wait_cursor(TARGET_PROMPT + "stuvwxyz", 38)
            s.send(HOME)
            s.wait_cursor(TARGET_PROMPT + "abcdefghi", 30)
            s.send(RIGHT * 12)
            s.wait_cursor(TARGET_PROMPT + "efghijklm", 38)
            # The cursor off the end, the row fills again as far as the line's end.
            s.send(END + LEFT * 3)
            s.wait_cursor(TARGET_PROMPT + "rstuvwxyz", 36)
            s.send(ENTER)
            self.assertEqual(s.finish(), 0)
        self.assertTrue(extracted_into(os.path.join(self.work, letters.decode())))

    def test_wide_characters_at_the_screen_edge(self):
        # 9 columns for the line: four wide characters (8 columns) and the cursor.
        with self.start(columns=40) as s:
            self.answer_archive(s)
            s.send("日本語日本語".encode())
            s.wait_cursor(TARGET_PROMPT + "語日本語", 38)
            s.send(HOME)
            s.wait_cursor(TARGET_PROMPT + "日本語日", 30)
            s.send(CTRL_C)
            self.assertEqual(s.finish(), 255)

    def test_a_resized_window_redraws_the_row(self):
        letters = "abcdefghijklmnopqrstuvwxyz0123456789"
        with self.start(columns=50) as s:
            self.answer_archive(s)
            s.send(letters.encode())
            # 50 columns: 19 for the line, the cursor after the last.
            s.wait_cursor(TARGET_PROMPT + letters[-18:], 48)
            s.resize(100, 24)
            s.wait_cursor(TARGET_PROMPT + letters, 30 + len(letters))
            s.send(ENTER)
            self.assertEqual(s.finish(), 0)
        self.assertTrue(extracted_into(os.path.join(self.work, letters)))

    def test_a_screen_narrower_than_the_prompt(self):
        # The prompt wraps; the row then shows the line alone, and the answer is whole.
        with self.start(columns=20) as s:
            s.wait_for(lambda: "ename:" in s.rows(), "the first prompt")
            s.send(b"a.zip" + ENTER)
            s.wait_for(lambda: "directory:" in s.rows(), "the second prompt")
            # The prompt stands above the row, which keeps its last column free.
            s.send(b"narrow-answer-of-many-letters")
            s.wait_cursor("er-of-many-letters", 18)
            s.send(ENTER)
            self.assertEqual(s.finish(), 0)
        self.assertTrue(extracted_into(os.path.join(self.work, "narrow-answer-of-many-letters")))

    def test_answers_reach_the_longest_path(self):
        # keyprobe reads its answer with the same question, and prints it whole.
        probe = os.path.join(BUILD, "keyprobe")
        for typed, kept in [(4094, 4094), (4095, 4095), (4100, 4095)]:
            with self.subTest(typed=typed), self.start(
                    program=[probe, "--ask", "--chars", "4096", "--no-keys"]) as s:
                s.wait_row("?")
                s.send(b"p" * typed + ENTER)
                self.assertEqual(s.finish(), 0)
                text = s.raw.replace(b"\r", b"")
                self.assertIn(b"\nanswer [" + b"p" * kept + b"]\n", text)
                # Every key past the room rang the bell; none before it.
                self.assertEqual(b"\a" in s.raw, typed > kept)


class Completion(EditorCase):
    def setUp(self):
        super().setUp()
        for name in ["box1.zip", "box2.zip", "sub/inner.zip", "target-file", ".hidden.zip"]:
            os.makedirs(os.path.dirname(os.path.join(self.work, name)), exist_ok=True)
            write_archive(os.path.join(self.work, name))
        os.mkdir(os.path.join(self.work, "target-dir"))
        os.mkdir(os.path.join(self.work, "boxes"))

    def archive_then_quit(self, keys, shown):
        """Types keys at the archive question until the row shows `shown`, then Enter,
        and an empty target: the archive is extracted into the current directory."""
        with self.start() as s:
            s.wait_row(ARCHIVE_PROMPT)
            s.send(keys)
            s.wait_row(ARCHIVE_PROMPT + shown)
            s.send(ENTER)
            s.wait_row(TARGET_PROMPT)
            s.send(b"t" + ENTER)
            self.assertEqual(s.finish(), 0)
        return s

    def test_a_unique_file_is_inserted(self):
        self.archive_then_quit(b"a." + TAB, "a.zip")
        self.assertTrue(extracted_into(os.path.join(self.work, "t")))

    def test_a_unique_directory_gets_its_separator_then_its_file(self):
        self.archive_then_quit(b"su" + TAB + b"i" + TAB, "sub/inner.zip")
        self.assertTrue(extracted_into(os.path.join(self.work, "t")))

    def test_several_give_their_common_prefix_then_a_list(self):
        with self.start() as s:
            s.wait_row(ARCHIVE_PROMPT)
            s.send(b"b" + TAB)
            s.wait_row(ARCHIVE_PROMPT + "box")
            s.send(TAB)
            # The candidates in columns under the prompt, then prompt and line again.
            s.wait_for(lambda: s.rows()[s.screen.cursor.y - 1] == "box1.zip  box2.zip  boxes/"
                       and s.row() == ARCHIVE_PROMPT + "box", "the list")
            s.send(b"2" + TAB)
            s.wait_row(ARCHIVE_PROMPT + "box2.zip")
            s.send(ENTER + b"t" + ENTER)
            self.assertEqual(s.finish(), 0)
        rows = s.rows()
        at = rows.index(ARCHIVE_PROMPT + "box")
        self.assertEqual(rows[at + 1], "box1.zip  box2.zip  boxes/")
        self.assertEqual(rows[at + 2], ARCHIVE_PROMPT + "box2.zip")
        self.assertTrue(extracted_into(os.path.join(self.work, "t")))

    def test_the_list_is_laid_out_in_columns_down_the_screen(self):
        names = [f"item{i:02d}-{'x' * (i % 4)}.zip" for i in range(10)]
        for name in names:
            write_archive(os.path.join(self.work, name))
        with self.start(columns=40) as s:
            s.wait_row(ARCHIVE_PROMPT)
            # The first Tab adds the common "0", the second lists.
            s.send(b"item" + TAB + TAB)
            s.wait_for(lambda: s.row() == ARCHIVE_PROMPT + "item0"
                       and s.screen.cursor.y > 8, "the list")
            s.send(CTRL_C)
            self.assertEqual(s.finish(), 255)
        # The widest name takes 14 columns, so a column 16: three would take 46 of the
        # 39 a row may fill, two take 30. Five rows, filled down first.
        rows = s.rows()
        at = rows.index(ARCHIVE_PROMPT + "item0")
        expected = [names[r].ljust(16) + names[r + 5] for r in range(5)]
        self.assertEqual(rows[at + 1:at + 7], expected + [ARCHIVE_PROMPT + "item0^C"])

    def test_hidden_names_only_when_a_dot_is_typed(self):
        self.archive_then_quit(b"." + TAB, ".hidden.zip")

    def test_the_target_question_offers_directories_only(self):
        with self.start() as s:
            self.answer_archive(s)
            s.send(b"targ" + TAB)
            s.wait_row(TARGET_PROMPT + "target-dir/")
            s.send(ENTER)
            self.assertEqual(s.finish(), 0)
        self.assertTrue(extracted_into(os.path.join(self.work, "target-dir")))

    def test_nothing_to_complete_rings_the_bell(self):
        with self.start() as s:
            s.wait_row(ARCHIVE_PROMPT)
            s.send(b"nothing" + TAB)
            s.wait_for(lambda: b"\a" in s.raw, "a bell")
            self.assertEqual(s.row(), ARCHIVE_PROMPT + "nothing")
            s.send(CTRL_C)
            self.assertEqual(s.finish(), 255)

    def test_tab_in_the_middle_completes_what_is_before_the_cursor(self):
        with self.start() as s:
            self.answer_archive(s)
            s.send(b"zz" + HOME + b"targ")
            s.wait_cursor(TARGET_PROMPT + "targzz", len(TARGET_PROMPT) + 4)
            s.send(TAB)
            s.wait_cursor(TARGET_PROMPT + "target-dir/zz", len(TARGET_PROMPT) + 11)
            s.send(CTRL_K + ENTER)
            self.assertEqual(s.finish(), 0)
        self.assertTrue(extracted_into(os.path.join(self.work, "target-dir")))

    def test_a_link_is_offered_as_what_it_leads_to(self):
        os.symlink("target-dir", os.path.join(self.work, "linked-dir"))
        os.symlink("missing", os.path.join(self.work, "linked-nothing"))
        with self.start() as s:
            self.answer_archive(s)
            s.send(b"linked" + TAB)
            s.wait_row(TARGET_PROMPT + "linked-dir/")
            s.send(ENTER)
            self.assertEqual(s.finish(), 0)
        self.assertTrue(extracted_into(os.path.join(self.work, "target-dir")))


class HomeDirectory(EditorCase):
    def test_tilde_typed_on_a_terminal_is_the_home_directory(self):
        write_archive(os.path.join(self.home, "home.zip"))
        with self.start() as s:
            self.answer_archive(s, b"~/home.zip", "~/home.zip")
            s.send(b"~/out" + ENTER)
            self.assertEqual(s.finish(), 0)
        self.assertTrue(extracted_into(os.path.join(self.home, "out")))
        self.assertFalse(os.path.exists(os.path.join(self.work, "~")))

    def test_tilde_alone_and_completed(self):
        write_archive(os.path.join(self.home, "home-only.zip"))
        with self.start() as s:
            s.wait_row(ARCHIVE_PROMPT)
            s.send(b"~" + TAB)
            s.wait_row(ARCHIVE_PROMPT + "~/")
            s.send(b"home" + TAB)
            s.wait_row(ARCHIVE_PROMPT + "~/home-only.zip")
            s.send(ENTER)
            s.wait_row(TARGET_PROMPT)
            s.send(b"~" + ENTER)
            self.assertEqual(s.finish(), 0)
        self.assertTrue(extracted_into(self.home))

    def test_other_tildes_stay_literal(self):
        for typed in ["~x", "a~"]:
            with self.subTest(typed=typed):
                self.assertEqual(self.run_target(typed.encode()), 0)
                self.assertTrue(extracted_into(os.path.join(self.work, typed)))

    def test_piped_answers_keep_the_tilde(self):
        p = subprocess.run([os.path.abspath(DEZIP)], input=b"a.zip\n~/out\n", cwd=self.work,
                           env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 0)
        self.assertTrue(extracted_into(os.path.join(self.work, "~", "out")))
        self.assertFalse(os.path.exists(os.path.join(self.home, "out")))


def history_lines(path):
    with open(path, "rb") as f:
        return f.read().split(b"\n")[:-1]


class History(EditorCase):
    def run_answers(self, archive_keys, archive_shown, target_keys, env=None):
        with self.start(env=env) as s:
            self.answer_archive(s, archive_keys, archive_shown)
            s.send(target_keys + ENTER)
            self.assertEqual(s.finish(), 0)
        return s

    def test_answers_come_back_in_the_next_run(self):
        self.run_answers(b"a.zip", "a.zip", b"first")
        self.assertTrue(extracted_into(os.path.join(self.work, "first")))
        # The next run: Up gives each question's own earlier answer, edited here.
        with self.start() as s:
            s.wait_row(ARCHIVE_PROMPT)
            s.send(UP)
            s.wait_row(ARCHIVE_PROMPT + "a.zip")
            s.send(ENTER)
            s.wait_row(TARGET_PROMPT)
            s.send(UP)
            s.wait_row(TARGET_PROMPT + "first")
            s.send(BACKSPACE * 5 + b"second" + ENTER)
            self.assertEqual(s.finish(), 0)
        self.assertTrue(extracted_into(os.path.join(self.work, "second")))
        self.assertEqual(history_lines(os.path.join(self.state, "archive-history")), [b"a.zip"])
        self.assertEqual(history_lines(os.path.join(self.state, "target-history")),
                         [b"first", b"second"])

    def test_up_and_down_walk_the_answers(self):
        os.makedirs(self.state)
        with open(os.path.join(self.state, "target-history"), "wb") as f:
            f.write(b"one\ntwo\nthree\n")
        with self.start() as s:
            self.answer_archive(s)
            s.send(b"typed")
            s.wait_row(TARGET_PROMPT + "typed")
            s.send(UP)
            s.wait_row(TARGET_PROMPT + "three")
            s.send(UP + UP)
            s.wait_row(TARGET_PROMPT + "one")
            s.send(UP)  # the oldest: it stays, with a bell
            s.wait_for(lambda: b"\a" in s.raw, "a bell")
            s.send(b"X" + DOWN)
            s.wait_row(TARGET_PROMPT + "two")
            s.send(UP)  # the edit of a recalled answer is kept while the question is asked
            s.wait_row(TARGET_PROMPT + "oneX")
            s.send(DOWN * 3)
            s.wait_row(TARGET_PROMPT + "typed")
            s.send(UP + UP + ENTER)
            self.assertEqual(s.finish(), 0)
        self.assertTrue(extracted_into(os.path.join(self.work, "two")))
        # The file as it was, less the recalled answer's old place: it is the newest now.
        self.assertEqual(history_lines(os.path.join(self.state, "target-history")),
                         [b"one", b"three", b"two"])

    def test_the_files_modes_and_what_they_keep(self):
        self.run_answers(b"~/" + BACKSPACE * 2 + b"a.zip", "a.zip", b"~/t")
        self.assertTrue(extracted_into(os.path.join(self.home, "t")))
        self.assertEqual(stat.S_IMODE(os.stat(self.state).st_mode), 0o700)
        for name in ["archive-history", "target-history"]:
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.state, name)).st_mode), 0o600)
        # The bytes as typed: "~/t", not the home directory it meant.
        self.assertEqual(history_lines(os.path.join(self.state, "target-history")), [b"~/t"])
        self.assertEqual(sorted(os.listdir(self.state)), ["archive-history", "target-history"])

    def test_a_file_holds_the_newest_200_without_repeats_or_empty_lines(self):
        os.makedirs(self.state)
        older = [b"old%03d" % i for i in range(210)]
        path = os.path.join(self.state, "target-history")
        with open(path, "wb") as f:
            f.write(b"\n".join(older[:100]) + b"\n\n" + b"\n".join(older[100:]) + b"\n")
        cases = [  # (answer typed, the file's lines after the run)
            (b"new", older[11:] + [b"new"]),
            (b"old150", older[11:150] + older[151:] + [b"new", b"old150"]),
            (b"old150", older[11:150] + older[151:] + [b"new", b"old150"]),
        ]
        for typed, lines in cases:
            with self.subTest(typed=typed):
                self.run_answers(b"a.zip", "a.zip", typed)
                self.assertEqual(history_lines(path), lines)
        # An empty answer (the current directory) is not kept.
        self.run_answers(b"a.zip", "a.zip", b"")
        self.assertEqual(history_lines(path), cases[-1][1])

    def test_the_state_directory_from_the_environment(self):
        state = os.path.join(self.tmp, "state")
        cases = [  # (XDG_STATE_HOME, HOME, where the file is, or None)
            (state, self.home, os.path.join(state, "dezip")),
            ("relative/state", self.home, self.state),
            (None, self.home, self.state),
            ("relative/state", None, None),
            (None, None, None),
            (state, None, None),  # without a home, no history at all
        ]
        for xdg, home, where in cases:
            with self.subTest(xdg=xdg, home=home):
                subprocess.run(["rm", "-rf", state, os.path.join(self.home, ".local")], check=True)
                env = {k: v for k, v in self.env.items() if k not in ("HOME", "XDG_STATE_HOME")}
                if xdg is not None:
                    env["XDG_STATE_HOME"] = xdg
                if home is not None:
                    env["HOME"] = home
                self.run_answers(b"a.zip", "a.zip", b"t", env)
                self.assertTrue(extracted_into(os.path.join(self.work, "t")))
                if where is not None:
                    self.assertEqual(history_lines(os.path.join(where, "target-history")), [b"t"])
                self.assertEqual(os.path.exists(state), where == os.path.join(state, "dezip"))
                self.assertEqual(os.path.exists(self.state), where == self.state)
                self.assertFalse(os.path.exists(os.path.join(self.work, "relative")))

    def test_piped_answers_write_no_history(self):
        p = subprocess.run([os.path.abspath(DEZIP)], input=b"a.zip\nout\n", cwd=self.work,
                           env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 0)
        self.assertTrue(extracted_into(os.path.join(self.work, "out")))
        self.assertEqual(os.listdir(self.home), [])

    def test_files_that_cannot_be_read_or_written_are_ignored(self):
        cases = [  # (what, how the state is broken)
            ("the state directory is a file", lambda: open(self.state, "wb").close()),
            ("the history file is a directory",
             lambda: os.makedirs(os.path.join(self.state, "target-history"))),
        ]
        if os.geteuid() != 0:
            def unreadable():
                os.makedirs(self.state)
                with open(os.path.join(self.state, "target-history"), "wb") as f:
                    f.write(b"secret\n")
                os.chmod(os.path.join(self.state, "target-history"), 0)
                os.chmod(self.state, 0o500)
            cases.append(("an unreadable file in a read-only directory", unreadable))
        for what, breaking in cases:
            with self.subTest(what):
                subprocess.run(["rm", "-rf", os.path.join(self.home, ".local")], check=True)
                os.makedirs(os.path.dirname(self.state))
                breaking()
                with self.start() as s:
                    self.answer_archive(s)
                    s.send(UP + b"t")  # nothing to recall
                    s.wait_row(TARGET_PROMPT + "t")
                    s.send(ENTER)
                    self.assertEqual(s.finish(), 0)
                self.assertTrue(extracted_into(os.path.join(self.work, "t")))
                # Nothing said about it: the screen holds the transcript alone.
                rows = [r for r in s.rows() if r]
                at = rows.index(TARGET_PROMPT + "t")
                self.assertEqual(rows[at + 1:], ["Press ESC to abort!",
                                                 entry_line(b"f.txt", b"copying", b"Ok").decode().rstrip()])
                if os.path.isdir(self.state):
                    os.chmod(self.state, 0o700)
                    self.assertFalse([n for n in os.listdir(self.state) if n.startswith(".")],
                                     "no temporary file left")


class Signals(EditorCase):
    def test_ctrl_c_shows_caret_c_once_and_exits_255(self):
        for question in ("archive", "target"):
            with self.subTest(question), self.start() as s:
                if question == "target":
                    self.answer_archive(s)
                prompt = ARCHIVE_PROMPT if question == "archive" else TARGET_PROMPT
                s.send(b"abc" + LEFT * 2)
                s.wait_cursor(prompt + "abc", len(prompt) + 1)
                s.send(CTRL_C)
                self.assertEqual(s.finish(), 255)
                # After the line, not where the cursor stood; once.
                self.assertEqual(s.raw.count(b"^C"), 1)
                self.assertTrue(s.raw.endswith(b"abc\x1b[K\r\x1b[%dC^C\r\n" % (len(prompt) + 3)), s.raw)
                self.assertIn(prompt + "abc^C", s.rows())
                self.assertEqual(s.modes(), s.before)
                self.assertEqual(os.listdir(self.work), ["a.zip"])
                # The answer Ctrl-C cut short is not kept; one given before it is.
                self.assertFalse(os.path.exists(os.path.join(self.state, "target-history")))
                self.assertEqual(os.path.exists(os.path.join(self.state, "archive-history")),
                                 question == "target")

    def test_ctrl_z_gives_the_terminal_back_and_sigcont_redraws(self):
        with self.start(job_control=True) as s:
            self.answer_archive(s)
            s.send(b"abc" + LEFT)
            s.wait_cursor(TARGET_PROMPT + "abc", len(TARGET_PROMPT) + 2)
            raw = s.modes()
            self.assertNotEqual(raw, s.before)
            s.send(CTRL_Z)
            s.stopped()
            self.assertEqual(s.modes(), s.before, "stopped, the terminal is as it was")
            drawn = s.raw.count(TARGET_PROMPT.encode())
            s.resume()
            s.wait_for(lambda: s.raw.count(TARGET_PROMPT.encode()) > drawn, "the row drawn again")
            self.assertEqual(s.modes(), raw, "continued, the editor's mode is back")
            s.send(b"X" + ENTER)
            self.assertEqual(s.finish(), 0)
        self.assertTrue(extracted_into(os.path.join(self.work, "abXc")))

    def test_a_fatal_signal_at_a_question_restores_the_terminal(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(sig=sig), self.start() as s:
                s.wait_row(ARCHIVE_PROMPT)
                s.send(b"abc")
                s.wait_row(ARCHIVE_PROMPT + "abc")
                self.assertNotEqual(s.modes(), s.before)
                os.kill(s.pid, sig)
                self.assertEqual(s.finish(), -sig)
                self.assertEqual(s.modes(), s.before)


class WithoutEditing(EditorCase):
    def test_a_dumb_terminal_reads_lines_as_today(self):
        # The terminal's own line: its echo, and escape sequences as bytes of the answer.
        env = dict(self.env, TERM="dumb")
        with self.start(env=env) as s:
            s.wait_for(lambda: ARCHIVE_PROMPT in s.row(), "the prompt")
            s.send(b"a.zip\n")
            s.wait_for(lambda: TARGET_PROMPT in s.row(), "the second prompt")
            s.send(b"ab" + LEFT + b"c\n")
            self.assertEqual(s.finish(), 0)
        self.assertTrue(extracted_into(os.path.join(self.work, "ab\x1b[Dc")))
        self.assertFalse(os.path.exists(self.state))


if __name__ == "__main__":
    unittest.main(verbosity=2)
