"""platform_keys_test -- the console and keyboard of the platform layer, driven
through tests/tools/keyprobe on a pseudo-terminal and on pipes.

Expected key codes are the PC scan codes (Up 72, Down 80, Left 75, Right 77,
Home 71, End 79, PgUp 73, PgDn 81, Ins 82, Del 83, F1..F10 59..68, F11 133,
F12 134); terminal modes are compared with termios before and after.
"""
import fcntl
import os
import pty
import resource
import select
import signal
import subprocess
import tempfile
import termios
import time
import unittest

from ziptools import exit_status

BUILD = os.environ.get("DEZIP_BUILD", "build")
PROBE = os.path.join(BUILD, "keyprobe")


class PtyProbe:
    """keyprobe with a pseudo-terminal as its controlling terminal and stdio."""

    def __init__(self, *args):
        self.master, self.slave = pty.openpty()
        self.before = termios.tcgetattr(self.slave)
        slave = self.slave

        def become_terminal_owner():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT dumps no core
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen([PROBE, *args], stdin=slave, stdout=slave, stderr=slave,
                                     preexec_fn=become_terminal_owner, close_fds=True)
        self.seen = b""

    def send(self, data: bytes):
        os.write(self.master, data)

    def read_until(self, marker: bytes, timeout=10.0) -> bytes:
        deadline = time.monotonic() + timeout
        while marker not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {marker!r} in {self.seen!r}")
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:  # the slave side closed
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"output ended without {marker!r}: {self.seen!r}")
                self.seen += chunk
        return self.seen

    def finish(self):
        code = self.proc.wait(timeout=10)
        # Drain what the probe wrote last.
        while select.select([self.master], [], [], 0.1)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.seen += chunk
        after = termios.tcgetattr(self.slave)
        os.close(self.master)
        os.close(self.slave)
        return code, after

    def lines(self):
        return self.seen.replace(b"\r", b"").split(b"\n")


def key_lines(lines):
    return [l.decode() for l in lines if l.startswith(b"key ")]


class TerminalKeys(unittest.TestCase):
    def test_escape_sequences_are_extended_keys_and_modes_come_back(self):
        p = PtyProbe()
        p.send(b"hello\n")
        p.read_until(b"ready")
        walk = termios.tcgetattr(p.slave)
        lflag = walk[3]
        self.assertEqual(lflag & (termios.ICANON | termios.ECHO), 0, "walk mode is raw, no echo")
        # A lone ESC: nothing follows within the probe's wait.
        p.send(b"\x1b")
        p.read_until(b"key 27")
        cases = [  # (bytes the terminal sends, expected key line)
            (b"\x1b[A", "key 0 72"), (b"\x1b[B", "key 0 80"), (b"\x1b[C", "key 0 77"),
            (b"\x1b[D", "key 0 75"), (b"\x1bOA", "key 0 72"), (b"\x1bOD", "key 0 75"),
            (b"\x1b[H", "key 0 71"), (b"\x1b[F", "key 0 79"), (b"\x1bOH", "key 0 71"),
            (b"\x1bOF", "key 0 79"), (b"\x1b[1~", "key 0 71"), (b"\x1b[4~", "key 0 79"),
            (b"\x1b[5~", "key 0 73"), (b"\x1b[6~", "key 0 81"), (b"\x1b[2~", "key 0 82"),
            (b"\x1b[3~", "key 0 83"), (b"\x1bOP", "key 0 59"), (b"\x1bOS", "key 0 62"),
            (b"\x1b[11~", "key 0 59"), (b"\x1b[15~", "key 0 63"), (b"\x1b[17~", "key 0 64"),
            (b"\x1b[21~", "key 0 68"), (b"\x1b[23~", "key 0 133"), (b"\x1b[24~", "key 0 134"),
            (b"\x1b[[A", "key 0 59"), (b"\x1b[1;5C", "key 0 77"), (b"\x1b[3;2~", "key 0 83"),
            (b"x", "key 120"),
            # ESC then an ordinary key is two keys, ESC first.
            (b"\x1bx", "key 27\nkey 120"),
        ]
        for data, _ in cases:
            p.send(data)
        p.send(b"q")
        p.read_until(b"done")
        code, after = p.finish()
        self.assertEqual(code, 0)
        expected = ["key 27"] + "\n".join(e for _, e in cases).split("\n") + ["key 113"]
        self.assertEqual(key_lines(p.lines()), expected)
        self.assertIn(b"answer [hello]", p.seen)
        self.assertEqual(after, p.before, "terminal modes restored")

    def test_ctrl_c_at_the_prompt_prints_caret_c_and_exits_255(self):
        p = PtyProbe()
        p.read_until(b"? ")
        p.send(b"\x03")
        code, after = p.finish()
        self.assertEqual(code, 255)
        self.assertTrue(p.seen.replace(b"\r", b"").endswith(b"^C\n"), p.seen)
        self.assertNotIn(b"answer", p.seen)
        self.assertEqual(after, p.before)

    def test_ctrl_c_is_ignored_once_the_break_check_is_off(self):
        p = PtyProbe()
        p.send(b"a\n")
        p.read_until(b"ready")
        p.send(b"\x03")
        time.sleep(0.2)
        p.send(b"zq")
        p.read_until(b"done")
        code, after = p.finish()
        self.assertEqual(code, 0)
        self.assertEqual(key_lines(p.lines()), ["key 122", "key 113"])
        self.assertEqual(after, p.before)

    def test_sigterm_in_the_walk_restores_the_terminal_and_removes_the_temporary_file(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(sig=sig), tempfile.TemporaryDirectory() as d:
                target = os.path.join(d, "out.txt")
                with open(target, "wb") as f:
                    f.write(b"earlier")
                p = PtyProbe("--temp", target)
                p.send(b"a\n")
                p.read_until(b"ready")
                self.assertEqual(len(os.listdir(d)), 2, "the temporary file is there during the walk")
                p.proc.send_signal(sig)
                code, after = p.finish()
                self.assertEqual(code, -sig, "dies by the signal")
                self.assertEqual(os.listdir(d), ["out.txt"])
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), b"earlier")
                self.assertEqual(after, p.before)

    def test_fatal_error_in_the_walk_restores_the_terminal_and_removes_the_temporary_file(self):
        with tempfile.TemporaryDirectory() as d:
            target = os.path.join(d, "out.txt")
            p = PtyProbe("--temp", target)
            p.send(b"a\n")
            p.read_until(b"ready")
            p.send(b"f")
            code, after = p.finish()
            self.assertEqual(code, 101)
            self.assertIn(b"Runtime error 101 at keyprobe.", p.seen)
            self.assertEqual(os.listdir(d), [])
            self.assertEqual(after, p.before)


def run_piped(args, stdin: bytes, **kw):
    return subprocess.run([PROBE, *args], input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=30, **kw)


class PipedInput(unittest.TestCase):
    def test_bytes_after_the_answers_are_keys_as_they_stand(self):
        r = run_piped(["--answers", "2"], b"first\r\nsecond\n\x1b[A\x00\x1bxq")
        self.assertEqual(r.returncode, 0)
        lines = r.stdout.split(b"\n")
        self.assertIn(b"? answer [first]", lines)
        self.assertIn(b"? answer [second]", lines)
        # No escape sequences on a pipe; NUL is the extended key 0, 3.
        self.assertEqual(key_lines(lines), ["key 27", "key 91", "key 65", "key 0 3",
                                            "key 27", "key 120", "key 113"])

    def test_answer_cut_and_line_ends(self):
        cases = [  # (input, answers expected)
            (b"A" * 85 + b"\nnext\n", [b"A" * 80, b"next"]),
            (b"B" * 80 + b"\r\nnext\n", [b"B" * 80, b"next"]),
            (b"C" * 79 + b"\r\nnext\n", [b"C" * 79, b"next"]),
            (b"x\r\r\n\n", [b"x\r", b""]),
            (b"\r\n", [b"", b""]),
            (b"tail", [b"tail", b""]),  # the end of input ends the line
            (b"", [b"", b""]),
        ]
        for data, answers in cases:
            with self.subTest(data=data):
                r = run_piped(["--answers", "2", "--no-keys"], data)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"".join(b"? answer [" + a + b"]\n" for a in answers))

    def test_answers_as_long_as_a_path(self):
        # dezip reads 4096 characters of an answer, as many as the reads of
        # standard input take at once: a longer line runs on over several
        # reads, and none of its rest becomes the next answer.
        cases = [  # (input, answers expected)
            (b"D" * 10000 + b"\nnext\n", [b"D" * 4096, b"next"]),
            (b"E" * 4095 + b"\r\nnext\n", [b"E" * 4095, b"next"]),
            (b"F" * 4096 + b"\r\nnext\n", [b"F" * 4096, b"next"]),
            (b"G" * 4097 + b"\n" + b"H" * 8191 + b"\n", [b"G" * 4096, b"H" * 4096]),
        ]
        for data, answers in cases:
            with self.subTest(data=data[:1] + b"%d" % len(data)):
                r = run_piped(["--answers", "2", "--no-keys", "--chars", "4096"], data)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"".join(b"? answer [" + a + b"]\n" for a in answers))

    def test_end_of_input_means_no_key_waits(self):
        # No 'q' comes: the probe's idle time ends the walk.
        r = run_piped(["--idle-ms", "300"], b"a\nz")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(key_lines(r.stdout.split(b"\n")), ["key 122"])

    def test_failed_standard_output_is_a_runtime_error_on_stderr(self):
        with open("/dev/full", "wb") as full:
            r = subprocess.run([PROBE, "--no-keys"], input=b"a\n", stdout=full,
                               stderr=subprocess.PIPE, timeout=30)
        self.assertRegex(r.stderr, rb"^Runtime error 101 at [^\n]+\.\n$")
        self.assertEqual(r.returncode, exit_status(r.stderr))

    def test_closed_pipe_on_standard_output_is_101_not_sigpipe(self):
        rd, wr = os.pipe()
        os.close(rd)
        r = subprocess.run([PROBE, "--no-keys"], input=b"a\n", stdout=wr,
                           stderr=subprocess.PIPE, timeout=30)
        os.close(wr)
        self.assertIn(b"Runtime error 101 at ", r.stderr)
        self.assertEqual(r.returncode, exit_status(r.stderr))

    def test_closed_standard_descriptors_are_opened_on_dev_null(self):
        with tempfile.TemporaryDirectory() as d:
            target = os.path.join(d, "t")
            # stdout closed: writes go nowhere, yet succeed; the created file
            # must not take descriptor 1 (the probe's output would land in it).
            r = subprocess.run(f'exec "{PROBE}" --temp "{target}" >&-', shell=True,
                               input=b"a\nq", stderr=subprocess.PIPE, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.listdir(d), [], "the temporary file is removed at exit")
            # stdin closed: both answers are empty, no key waits.
            r = subprocess.run(f'exec "{PROBE}" --answers 2 --no-keys <&-', shell=True,
                               stdout=subprocess.PIPE, timeout=30)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stdout, b"? answer []\n? answer []\n")

    def test_sigint_interrupts_a_pending_read(self):
        p = subprocess.Popen([PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.assertEqual(p.stdout.read(2), b"? ")  # flushed before the read blocks
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=10)
        self.assertEqual(out, b"^C\n")
        self.assertEqual(p.returncode, exit_status(out))


if __name__ == "__main__":
    unittest.main()
