"""faults_test -- dezip under faults from outside, end to end on the real binary:
a disk that fills in the middle of an entry, a termination signal in the middle
of a large entry (on pipes and on a pseudo-terminal), a standard output that is
gone. Each case checks what is left on disk: no partial or temporary file, and
every file that was there before is as it was.

Expected contents come from the inputs compressed here (zlib) or by the test
encoders (dezip_implode, dezip_shrink), never from dezip.
"""
import io
import os
import resource
import signal
import struct
import subprocess
import termios
import time
import unittest
import zipfile
import zlib

from ziptools import (BUILD, DEZIP, HEADER, Entry, TempDirCase, build_zip, entry_line, exit_status,
                      dezip_on_terminal, raw_deflate, read_terminal, run_dezip, stored, tree, write_temp_zip)

IS_ROOT = os.geteuid() == 0
USER = "nobody" if IS_ROOT else None  # a write must be able to fail
EARLIER = b"the file that was there before\n"
VERBS = {0: b"copying", 1: b"unshrinking", 6: b"exploding", 8: b"inflating"}


def text(n, seed):
    """n bytes of numbered lines: compressible, but not trivially."""
    out = bytearray()
    x = seed
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += b"%08d %s\n" % (x % 100000000, b"abcdefgh"[: x % 8])
    return bytes(out[:n])


def raw_entries(path):
    """{name: (method, flags, compressed bytes)} of an archive made by another tool."""
    with open(path, "rb") as f:
        data = f.read()
    out = {}
    for info in zipfile.ZipFile(io.BytesIO(data)).infolist():
        off = info.header_offset
        nlen, xlen = struct.unpack_from("<HH", data, off + 26)
        start = off + 30 + nlen + xlen
        out[info.filename] = (info.compress_type, info.flag_bits,
                              data[start:start + info.compress_size])
    return out


def encoded(tool, args, name, plain, work):
    """The entry `name` as one of the test encoders compresses `plain`."""
    exe = os.path.abspath(os.path.join(BUILD, tool))
    with open(os.path.join(work, name), "wb") as f:
        f.write(plain)
    out = os.path.join(work, tool + ".zip")
    subprocess.run([exe] + args + [out, name], cwd=work, check=True, stdout=subprocess.DEVNULL)
    method, flags, data = raw_entries(out)[name]
    os.unlink(os.path.join(work, name))
    os.unlink(out)
    return Entry(name=name.encode(), data=data, plain=plain, method=method, flags=flags)


def line(entry, message):
    return entry_line(entry.name, VERBS[entry.method], message)


def preloaded(library, sig, **shim):
    """The environment of a run with the preload/ library `library` loaded,
    raising `sig`, its DEZIP_SHIM_ variables set from `shim`."""
    env = dict(os.environ, LD_PRELOAD=os.path.abspath(os.path.join(BUILD, library + ".so")),
               DEZIP_SHIM_SIGNAL=str(int(sig)))
    for name, value in shim.items():
        env["DEZIP_SHIM_" + name.upper()] = str(value)
    # The sanitizers' runtime would refuse a library loaded before it.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                 "verify_asan_link_order=0"]))
    return env


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def zeros_deflated(n):
    """n zero bytes, deflated: a large entry from a small archive."""
    c = zlib.compressobj(1, zlib.DEFLATED, -15)
    chunk = bytes(1 << 20)
    parts = [c.compress(chunk) for _ in range(n >> 20)]
    parts.append(c.flush())
    return b"".join(parts)


class FaultCase(TempDirCase):
    def setUp(self):
        super().setUp()
        os.chmod(self.tmp, 0o755)  # the unprivileged runs must reach it
        self.out = os.path.join(self.tmp, "out")
        os.mkdir(self.out)
        os.chmod(self.out, 0o777)

    def earlier(self, name):
        path = os.path.join(self.out, name)
        with open(path, "wb") as f:
            f.write(EARLIER)
        return path

    def assert_file(self, path, data):
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data, path)


class DiskFull(FaultCase):
    """The file size limit stands in for a full disk (SIGXFSZ ignored, so a
    write beyond it fails with EFBIG). A stored entry that meets it is in
    extract_test (RefusedEntries.test_full_disk_leaves_no_file); here every
    decoder's own write path meets it, run unprivileged."""

    LIMIT = 100000

    def test_each_decoder_meets_a_full_disk_in_the_middle_of_an_entry(self):
        plain = text(300000, 7)
        big = [
            Entry(name=b"big", data=zlib.compress(plain, 6)[2:-4], plain=plain, method=8),
            encoded("dezip_implode", ["8k3"], "big", plain, self.tmp),
            encoded("dezip_implode", ["4k2"], "big", plain, self.tmp),
            encoded("dezip_shrink", [], "big", plain, self.tmp),
            stored(b"big", plain),
        ]
        for entry in big:
            with self.subTest(method=entry.method, flags=entry.flags):
                self.assertGreater(len(entry.plain), self.LIMIT)
                for name in os.listdir(self.out):
                    os.unlink(os.path.join(self.out, name))
                earlier = self.earlier("big")
                small = stored(b"small", b"fits below the limit")
                arch = write_temp_zip(build_zip([entry, small]), self.tmp)
                os.chmod(arch, 0o644)

                def limit():
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (self.LIMIT, self.LIMIT))

                run = run_dezip(arch, "out", cwd=self.tmp, preexec_fn=limit, user=USER)
                expected = HEADER + line(entry, b"Write error!") + line(small, b"Ok")
                self.assertEqual(run.stdout, expected)
                self.assertEqual(run.returncode, exit_status(expected))
                # No partial file, no temporary file; the earlier file intact.
                self.assertEqual(tree(self.out), ["big", "small"])
                self.assert_file(earlier, EARLIER)
                self.assert_file(os.path.join(self.out, "small"), small.data)


class Termination(FaultCase):
    """SIGTERM in the middle of a large entry. The test waits until the
    temporary file exists, then stops dezip, sends SIGTERM and lets it go on,
    so the signal lands inside the entry whatever the machine's speed."""

    BIG = 512 << 20

    def archive(self):
        first = stored(b"first", b"extracted before the signal")
        big = Entry(name=b"big", data=zeros_deflated(self.BIG), plain=None, method=8,
                    uncompressed_size=self.BIG, crc=zlib.crc32(bytes(self.BIG)) & 0xFFFFFFFF)
        arch = write_temp_zip(build_zip([first, big]), self.tmp)
        return arch, first

    def stop_inside_the_big_entry(self, proc):
        """Waits for the temporary file beside "big", then SIGSTOP."""
        deadline = time.monotonic() + 60
        while True:
            names = set(os.listdir(self.out))
            if "first" in names and names - {"first", "big"}:
                break
            if proc.poll() is not None:
                self.fail("dezip ended before the temporary file was seen")
            if time.monotonic() > deadline:
                self.fail("no temporary file within 60 s")
            time.sleep(0.001)
        os.kill(proc.pid, signal.SIGSTOP)
        # Stopped, the entry is still unfinished: its temporary file is there.
        self.assertEqual(len(set(os.listdir(self.out)) - {"first", "big"}), 1)
        self.assertTrue(os.path.exists(os.path.join(self.out, "first")))

    def terminate(self, proc):
        os.kill(proc.pid, signal.SIGTERM)
        os.kill(proc.pid, signal.SIGCONT)
        return proc.wait(timeout=60)

    def assert_left(self, earlier, first):
        self.assertEqual(tree(self.out), ["big", "first"])
        self.assert_file(earlier, EARLIER)
        self.assert_file(os.path.join(self.out, "first"), first.data)

    def test_sigterm_on_pipes(self):
        arch, first = self.archive()
        earlier = self.earlier("big")
        proc = subprocess.Popen([os.path.abspath(DEZIP)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.tmp)
        try:
            proc.stdin.write(os.fsencode(arch) + b"\nout\n")
            proc.stdin.close()
            self.stop_inside_the_big_entry(proc)
            code = self.terminate(proc)
            stdout = proc.stdout.read()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        self.assertEqual(code, -signal.SIGTERM, "dies by the signal")
        # The big entry's line may stand unfinished; it never ends in a result.
        done = HEADER + entry_line(b"first", b"copying", b"Ok")
        self.assertTrue(stdout.startswith(done), stdout)
        self.assertTrue(entry_line(b"big", b"inflating", b"").startswith(stdout[len(done):]), stdout)
        self.assert_left(earlier, first)

    def test_sigterm_on_a_terminal_restores_its_modes(self):
        arch, first = self.archive()
        earlier = self.earlier("big")
        proc, master, slave = dezip_on_terminal(self.tmp)
        before = termios.tcgetattr(slave)
        seen = b""
        try:
            os.write(master, os.fsencode(arch) + b"\nout\n")
            self.stop_inside_the_big_entry(proc)
            during = termios.tcgetattr(slave)
            code = self.terminate(proc)
            after = termios.tcgetattr(slave)
            seen += read_terminal(master, quiet=0.2)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(master)
            os.close(slave)
        self.assertEqual(code, -signal.SIGTERM, "dies by the signal")
        self.assertNotEqual(during, before, "the walk runs in the keyboard's own mode")
        self.assertEqual(after, before, "the terminal's modes are restored")
        self.assertIn(b"Press ESC to abort!", seen)
        self.assert_left(earlier, first)


class SignalInsideCreate(FaultCase):
    """A fatal signal inside the exclusive create of a name that exists, raised
    by a preloaded openat (the preload/ library) at that exact moment. dezip
    dies by the signal; its sweep may remove only files this run made, so
    the earlier file, the archive, and a file another program holds under a
    temporary name dezip picked all stay as they were."""

    SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
    OTHERS = b"another program's file\n"

    def run_signalled(self, arch, sig, match, take=False):
        env = preloaded("signal_in_create", sig, match=match, **({"take": 1} if take else {}))
        return run_dezip(arch, "out", cwd=self.tmp, env=env, preexec_fn=no_core)

    def test_a_temporary_link_goes_with_the_signal(self):
        # The signal comes the moment the link entry's temporary link exists.
        first = stored(b"first", b"extracted before the signal")
        entry = stored(b"ln", b"the/link/text")
        entry.host = 3
        entry.external_attr = 0o120777 << 16
        for sig in self.SIGNALS:
            with self.subTest(signal=sig.name):
                for old in os.listdir(self.out):
                    os.unlink(os.path.join(self.out, old))
                earlier = self.earlier("ln")
                arch = write_temp_zip(build_zip([first, entry]), self.out)
                run = self.run_signalled(arch, sig, ".dezip-")
                self.assertEqual(run.returncode, -sig, "dies by the signal")
                self.assertEqual(run.stderr, b"")
                self.assert_file(earlier, EARLIER)
                self.assertEqual(sorted(os.listdir(self.out)), ["a.zip", "first", "ln"])

    def test_the_sweep_removes_nothing_it_did_not_make(self):
        first = stored(b"first", b"extracted before the signal")
        cases = [
            # The in-place create meets the earlier file of the entry's name.
            ("earlier file", b"big", "big", False),
            # An entry named like the archive, which stands in the target.
            ("the archive", b"a.zip", "a.zip", False),
            # The temporary name beside the earlier file is taken meanwhile.
            ("temporary name taken", b"big", ".dezip-", True),
        ]
        for what, name, match, take in cases:
            for sig in self.SIGNALS:
                with self.subTest(what, signal=sig.name):
                    for old in os.listdir(self.out):
                        os.unlink(os.path.join(self.out, old))
                    earlier = self.earlier("big")
                    entry = stored(name, b"the entry's own bytes")
                    data = build_zip([first, entry])
                    arch = write_temp_zip(data, self.out)
                    run = self.run_signalled(arch, sig, match, take)
                    self.assertEqual(run.returncode, -sig, "dies by the signal")
                    self.assertEqual(run.stderr, b"")
                    self.assertTrue(run.stdout.startswith(HEADER + entry_line(b"first", b"copying", b"Ok")),
                                    run.stdout)
                    self.assert_file(earlier, EARLIER)
                    self.assert_file(arch, data)
                    self.assert_file(os.path.join(self.out, "first"), first.data)
                    others = sorted(set(os.listdir(self.out)) - {"a.zip", "big", "first"})
                    self.assertEqual(len(others), 1 if take else 0, others)
                    for other in others:
                        self.assert_file(os.path.join(self.out, other), self.OTHERS)


class SignalAfterCommit(FaultCase):
    """A fatal signal after an entry's output was put in place and before its
    line was written out, raised by a preloaded library
    (preload/signal_after_commit.c) right after the rename that commits it,
    or at the write of its line, the next thing after a commit that leaves no
    trace of its own (a new file's, one made ahead by a worker). dezip dies by
    the signal having written the line, whole and once: every file in the
    tree is one that was there before, unchanged, or one whose "Ok" line the
    transcript holds."""

    SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
    NEW = b"the entry's own bytes"

    def entries(self, victim):
        """Two entries before the one the signal falls after, five behind it
        (which workers may have made ahead)."""
        head = [stored(b"first", b"extracted before the signal"),
                Entry(name=b"second", data=raw_deflate(text(20000, 5)), plain=text(20000, 5), method=8)]
        tail = [stored(b"after%d" % i, b"never committed") for i in range(5)]
        return head, head + [victim] + tail

    def check(self, run, sig, head, victim):
        """Died by `sig`, the victim's line the last and whole, nothing behind it in the tree."""
        self.assertEqual(run.returncode, -sig, "dies by the signal")
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.stdout, HEADER + b"".join(line(e, b"Ok") for e in head + [victim]))
        self.assertEqual(sorted(os.listdir(self.out)), sorted(e.name.decode() for e in head + [victim]))
        for e in head:
            self.assert_file(os.path.join(self.out, e.name.decode()), e.plain)

    def reset(self):
        for old in os.listdir(self.out):
            os.unlink(os.path.join(self.out, old))

    def test_on_pipes(self):
        link = stored(b"ln", b"the/link/text")
        link.host = 3
        link.external_attr = 0o120777 << 16
        cases = [
            # (what, the entry, an earlier file of its name, the shim's variables)
            ("rename over an earlier file", stored(b"victim", self.NEW), True, {"renamed": "victim"}),
            ("a link's rename over an earlier file", link, True, {"renamed": "ln"}),
            ("a new link's rename", link, False, {"renamed": "ln"}),
            ("before the line's write, a new file", stored(b"victim", self.NEW), False,
             {"written": "victim ...", "when": "before"}),
            ("after the line's write, a new file", stored(b"victim", self.NEW), False,
             {"written": "victim ...", "when": "after"}),
            ("before the line's write, over an earlier file", stored(b"victim", self.NEW), True,
             {"written": "victim ...", "when": "before"}),
        ]
        for what, victim, earlier, shim in cases:
            head, entries = self.entries(victim)
            arch = write_temp_zip(build_zip(entries), self.tmp)
            for threads in ("1", "8"):
                for sig in self.SIGNALS:
                    with self.subTest(what, threads=threads, signal=sig.name):
                        self.reset()
                        if earlier:
                            self.earlier(victim.name.decode())
                        env = preloaded("signal_after_commit", sig, **shim)
                        env["DEZIP_THREADS"] = threads
                        run = run_dezip(arch, "out", cwd=self.tmp, env=env, preexec_fn=no_core)
                        self.check(run, sig, head, victim)
                        path = os.path.join(self.out, victim.name.decode())
                        if victim is link:
                            self.assertEqual(os.readlink(path), "the/link/text")
                        else:
                            self.assert_file(path, self.NEW)

    def test_on_a_terminal_between_the_result_and_the_line_end(self):
        # A terminal is written as the line grows: the result goes out, then
        # the signal comes, and the handler writes only the line's end.
        victim = stored(b"victim", self.NEW)
        head, entries = self.entries(victim)
        arch = write_temp_zip(build_zip(entries), self.tmp)
        for threads in ("1", "8"):
            with self.subTest(threads=threads):
                self.reset()
                env = preloaded("signal_after_commit", signal.SIGTERM, written="Ok", when="after",
                                skip=len(head))
                env["DEZIP_THREADS"] = threads
                proc, master, slave = dezip_on_terminal(self.tmp, env)
                try:
                    os.write(master, os.fsencode(arch) + b"\nout\n")
                    code = proc.wait(timeout=60)
                    seen = read_terminal(master, quiet=0.2).replace(b"\r\n", b"\n")
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    os.close(master)
                    os.close(slave)
                self.assertEqual(code, -signal.SIGTERM, "dies by the signal")
                walk = seen[seen.index(b"Press ESC to abort!\n") + len(b"Press ESC to abort!\n"):]
                self.assertEqual(walk, b"".join(line(e, b"Ok") for e in head + [victim]))
                self.assertEqual(sorted(os.listdir(self.out)), ["first", "second", "victim"])
                self.assert_file(os.path.join(self.out, "victim"), self.NEW)


class LostOutput(FaultCase):
    """Standard output on a full device and on a closed descriptor are in
    console_test (FatalOutput) and platform_keys_test; here its reader is gone
    before dezip starts, and it is closed outright."""

    def test_pipe_without_a_reader_is_a_runtime_error(self):
        entry = stored(b"f", b"never extracted")
        arch = write_temp_zip(build_zip([entry]), self.tmp)
        rd, wr = os.pipe()
        os.close(rd)
        try:
            p = subprocess.run([os.path.abspath(DEZIP)], input=os.fsencode(arch) + b"\nout\n",
                               stdout=wr, stderr=subprocess.PIPE, cwd=self.tmp, timeout=60)
        finally:
            os.close(wr)
        self.assertRegex(p.stderr, rb"^Runtime error 101 at [^\n]+\.\n$")
        self.assertEqual(p.returncode, exit_status(p.stderr))
        self.assertEqual(tree(self.out), [])

    def test_closed_descriptor_takes_no_entry_data(self):
        # Output goes nowhere, and no extracted file takes descriptor 1.
        plain = text(50000, 3)
        entries = [Entry(name=b"d", data=zlib.compress(plain)[2:-4], plain=plain, method=8),
                   stored(b"s", b"stored")]
        arch = write_temp_zip(build_zip(entries), self.tmp)
        p = subprocess.run(["/bin/sh", "-c", 'exec "$0" >&-', os.path.abspath(DEZIP)],
                           input=os.fsencode(arch) + b"\nout\n", stderr=subprocess.PIPE,
                           cwd=self.tmp, timeout=60)
        # Both entries extract, so the lines that went nowhere were these.
        lines = HEADER + entry_line(b"d", b"inflating", b"Ok") + entry_line(b"s", b"copying", b"Ok")
        self.assertEqual(p.returncode, exit_status(lines), p.stderr)
        self.assertEqual(p.stderr, b"")
        self.assertEqual(tree(self.out), ["d", "s"])
        self.assert_file(os.path.join(self.out, "d"), plain)
        self.assert_file(os.path.join(self.out, "s"), b"stored")


if __name__ == "__main__":
    unittest.main(verbosity=2)
