"""skip_notes_test -- a test program skipped as a whole says why, and ctest shows it.

ctest prints no output of a skipped test, so zip64_big_test's reason goes to a note that
ctest's post-test step (tests/skip_notes.cmake) prints after the summary. Here the
program runs with notes in a temporary directory, never the build's, so that the
notes of the run around this test are left alone.
"""
import os
import subprocess
import sys
import unittest

from ziptools import tempdir

CMAKE = os.environ.get("CMAKE", "cmake")
TESTS = os.path.dirname(os.path.abspath(__file__))
BIG_TEST = os.path.join(TESTS, "zip64_big_test.py")
NOTES_SCRIPT = os.path.join(TESTS, "skip_notes.cmake")

# zip64_big_test run with a disk of 3 GiB free, whatever the machine has.
SMALL_DISK = ("import runpy, shutil, sys, types; "
              "shutil.disk_usage = lambda path: types.SimpleNamespace(free=3 << 30); "
              "sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')")


class SkipNotesTest(unittest.TestCase):
    def notes_step(self, notes, step):
        return subprocess.run([CMAKE, f"-DNOTES={notes}", f"-DSTEP={step}", "-P", NOTES_SCRIPT],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)

    def test_big_test_says_why_it_is_skipped(self):
        # (environment, python arguments, what the reason must say)
        cases = [
            ({}, [BIG_TEST], ["DEZIP_BIG_TESTS=1", "16 GiB free in the temporary directory"]),
            ({"DEZIP_BIG_TESTS": "1"}, ["-c", SMALL_DISK, BIG_TEST],
             ["need 16 GiB free in the temporary directory", "has 3 GiB"]),
        ]
        for extra, args, says in cases:
            with self.subTest(extra=extra), tempdir() as d:
                notes = os.path.join(d, "notes")
                env = {k: v for k, v in os.environ.items() if k != "DEZIP_BIG_TESTS"}
                env.update(extra, DEZIP_SKIP_NOTES=notes, TMPDIR=d)
                p = subprocess.run([sys.executable] + args, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(p.returncode, 77, p.stderr)
                line = p.stdout.decode()
                self.assertTrue(line.startswith("zip64_big_test skipped: "), line)
                for words in says + [d]:
                    self.assertIn(words, line)
                self.assertEqual(os.listdir(notes), ["zip64_big_test.txt"])
                with open(os.path.join(notes, "zip64_big_test.txt")) as f:
                    self.assertEqual(f.read(), line)

                # What ctest's post-test step prints, and its pre-test step clears.
                show = self.notes_step(notes, "show")
                self.assertEqual((show.returncode, show.stdout.decode(), show.stderr), (0, line, b""))
                clear = self.notes_step(notes, "clear")
                self.assertEqual(clear.returncode, 0, clear.stderr)
                self.assertFalse(os.path.exists(notes))
                show = self.notes_step(notes, "show")
                self.assertEqual((show.returncode, show.stdout, show.stderr), (0, b"", b""))


if __name__ == "__main__":
    unittest.main()
