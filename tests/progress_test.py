"""progress_test -- how far a long entry has come, on a terminal.

When standard output is a terminal and an entry's line has stood for half a
second, the share of the entry's compressed bytes read so far follows the
verb (at most 99 %), redrawn at most ten times a second and taken off with
backspaces before the result, so that the screen afterwards holds the lines
a pipe gets. The runs here are stretched by stopping dezip (SIGSTOP) and
letting it run a few milliseconds at a time, so that the entries are long
whatever the machine's speed. Expected lines come from the archive's entries.
"""
import os
import re
import shutil
import signal
import time
import unittest

from terminal_session import Session
from ziptools import DEZIP, HEADER, build_zip, deflated, entry_line, exit_status, run_dezip, stored, tempdir

PERCENT = re.compile(rb"(\d+)%")


def archive_entries():
    """A short entry, a long deflated one, a long stored one, a short one."""
    big = os.urandom(20_000_000).hex().encode()
    return [stored(b"first", b"first\n"), deflated(b"big", big, level=1),
            stored(b"copied", os.urandom(30_000_000)), stored(b"last", b"last\n")]


def expected_lines(entries):
    verbs = {0: b"copying", 8: b"inflating"}
    return [entry_line(e.name, verbs[e.method], b"Ok") for e in entries]


class ProgressCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempdir()
        self.tmp = os.path.realpath(self._tmp.__enter__())

    def tearDown(self):
        self._tmp.__exit__(None, None, None)

    def start(self, threads, columns=80):
        env = dict(os.environ, TERM="xterm", LC_ALL="C", DEZIP_THREADS=threads, HOME=self.tmp)
        env.pop("XDG_STATE_HOME", None)
        return Session([os.path.abspath(DEZIP)], cwd=self.tmp, env=env, columns=columns)

    def answer(self, s):
        s.wait_for(lambda: b"filename:" in s.raw, "the archive question")
        s.send(b"a.zip\r")
        s.wait_for(lambda: b"directory:" in s.raw, "the target question")
        s.send(b"out\r")

    def stretch(self, s, name, until=None, shares=3, slices=40):
        """Runs dezip a few milliseconds at a time from the moment `name`'s line
        shows, until that line ends, or `until` holds, or `shares` draws came,
        or `slices` turns passed, each after a draw was due (then at full
        speed to the line's end: a slow build, a sanitizer's, would take
        minutes stretched); the bytes written after the name meanwhile."""
        s.wait_for(lambda: name in s.raw, repr(name))
        os.kill(s.pid, signal.SIGSTOP)
        time.sleep(0.6)  # the line has stood for more than half a second
        try:
            for _ in range(slices):
                os.kill(s.pid, signal.SIGCONT)
                time.sleep(0.005)
                os.kill(s.pid, signal.SIGSTOP)
                s.pump(0.02)  # what it wrote meanwhile
                after = s.raw.rsplit(name, 1)[1]
                if b"\n" in after or (until is not None and until(after)):
                    return after
                if len(PERCENT.findall(after)) >= shares:
                    break
                time.sleep(0.12)  # the next draw is due
        finally:
            os.kill(s.pid, signal.SIGCONT)
        s.wait_for(lambda: b"\n" in s.raw.rsplit(name, 1)[1], f"the end of {name!r}", timeout=300)
        return s.raw.rsplit(name, 1)[1]

    def assertDrawn(self, after, what, erased=True):
        """Shares drawn in `after`, never falling, below 100, and (`erased`)
        taken off with backspaces before the result."""
        shares = [int(p) for p in PERCENT.findall(after)]
        self.assertTrue(shares, f"{what}: no progress in {after[:300]!r}")
        self.assertEqual(shares, sorted(shares), what)
        self.assertLessEqual(shares[-1], 99, what)
        if erased:
            self.assertRegex(after, rb"%\x08+ +\x08+Ok\r\n", what)


class Progress(ProgressCase):
    def test_the_screen_keeps_the_lines_a_pipe_gets(self):
        entries = archive_entries()
        with open(os.path.join(self.tmp, "a.zip"), "wb") as f:
            f.write(build_zip(entries))
        want = expected_lines(entries)
        for threads in ("1", "8"):
            with self.subTest(threads=threads):
                for name in os.listdir(self.tmp):
                    path = os.path.join(self.tmp, name)
                    if name == "a.zip":
                        continue
                    if os.path.isdir(path) and not os.path.islink(path):
                        shutil.rmtree(path)
                    else:
                        os.unlink(path)
                piped = run_dezip("a.zip", "out", cwd=self.tmp, env=dict(os.environ, DEZIP_THREADS=threads))
                self.assertEqual(piped.stdout, HEADER + b"".join(want))
                shutil.rmtree(os.path.join(self.tmp, "out"), ignore_errors=True)
                with self.start(threads) as s:
                    self.answer(s)
                    self.assertDrawn(self.stretch(s, b"big ... "), "inflating")
                    if threads == "1":
                        # A stored copy polls no key, yet tells its progress. (With threads
                        # it is copied ahead while the long entry is shown.)
                        self.assertDrawn(self.stretch(s, b"copied ... "), "copying")
                    self.assertEqual(s.finish(), exit_status(piped.stdout))
                    rows = s.rows()
                    first = next(i for i, r in enumerate(rows) if r.startswith("first ... "))
                    self.assertEqual(rows[first:first + len(want)], [l.decode().rstrip("\n") for l in want])
                    self.assertEqual(rows[first + len(want):], [""] * (len(rows) - first - len(want)))

    def test_none_where_it_would_not_fit_on_the_row(self):
        # "big ... " padded, the verb and " ... " take 40 columns; "12%" then
        # ends before the last column of a 44-column screen, not of a 42-column one.
        entries = archive_entries()[:2]
        with open(os.path.join(self.tmp, "a.zip"), "wb") as f:
            f.write(build_zip(entries))
        for columns, drawn in ((42, False), (44, True)):
            with self.subTest(columns=columns):
                shutil.rmtree(os.path.join(self.tmp, "out"), ignore_errors=True)
                with self.start("1", columns=columns) as s:
                    self.answer(s)
                    after = self.stretch(s, b"big ... ")
                    self.assertEqual(s.finish(), 0)
                    if drawn:
                        self.assertDrawn(after, f"{columns} columns")
                    else:
                        self.assertNotIn(b"%", after)
                    self.assertIn(entry_line(b"big", b"inflating", b"Ok").decode().rstrip("\n"), s.rows())

    def test_a_fatal_signal_takes_it_off_the_row(self):
        entries = archive_entries()[:2]
        with open(os.path.join(self.tmp, "a.zip"), "wb") as f:
            f.write(build_zip(entries))
        with self.start("1") as s:
            self.answer(s)
            after = self.stretch(s, b"big ... ", until=lambda a: PERCENT.search(a) is not None)
            self.assertDrawn(after, "before the signal", erased=False)
            os.kill(s.pid, signal.SIGTERM)
            self.assertEqual(s.finish(), -signal.SIGTERM)
            self.assertIn(entry_line(b"big", b"inflating", b"").decode().rstrip(), s.rows())
            self.assertNotIn("%", "".join(s.rows()))
            self.assertFalse(os.path.exists(os.path.join(self.tmp, "out", "big")))


if __name__ == "__main__":
    unittest.main()
