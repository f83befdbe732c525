"""console_test -- whole transcripts of dezip runs: the dialogue, entry lines,
closing lines and exit codes, compared byte for byte.

Entry lines here use methods the engine does not decode (7, 98, ...), names
that are refused before extraction, or entries that fail before anything is
decoded, so the expected lines follow from the archive alone.
"""
import io
import itertools
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time
import unittest
import zipfile

from ziptools import (DEZIP, HEADER, METHODS_BANNER, Entry, build_zip, entry_line, exit_status, raw_deflate,
                      run_dezip, stored, tempdir, undecoded, write_temp_zip)

PROMPTS_END = b"Press ESC to abort!\n"
FIRST_PROMPT = METHODS_BANNER + b"Please enter ZIP filename:"
SECOND_PROMPT = FIRST_PROMPT + b"Please enter target directory:"

UNTOKENIZE = b"un-tokenizing"
TOKENIZED_UNSUPPORTED = b"Format tokenized not supported!"
UNSAFE = b"Unsafe path, skipped!"


def long_path(n, letter):
    """A relative path of exactly n characters, in components of at most 200."""
    parts, left = [], n
    while left > 201:
        parts.append(letter * 200)
        left -= 201
    parts.append(letter * left)
    return "/".join(parts)


def make_parents(root, path):
    """The directories of `path` below root, made one step at a time (the whole
    path may be longer than the host takes)."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for part in path.split("/")[:-1]:
        try:
            os.mkdir(part, dir_fd=fd)
        except FileExistsError:
            pass
        step = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = step
    return fd


def write_at(root, path, data):
    fd = make_parents(root, path)
    out = os.open(path.split("/")[-1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd)
    os.write(out, data)
    os.close(out)
    os.close(fd)


def read_at(root, path):
    """The file at `path` below root, reached one directory at a time."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for part in path.split("/")[:-1]:
        step = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = step
    f = os.open(path.split("/")[-1], os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    with os.fdopen(f, "rb") as handle:
        return handle.read()


def empty_by_zipfile():
    """What Python's zipfile writes for an archive closed without an entry."""
    out = io.BytesIO()
    zipfile.ZipFile(out, "w").close()
    return out.getvalue()


def empty_by_zip():
    """What Info-ZIP zip leaves once every entry was deleted."""
    with tempdir() as d:
        with open(os.path.join(d, "f"), "wb") as f:
            f.write(b"deleted again")
        subprocess.run(["zip", "-q", "a.zip", "f"], cwd=d, check=True)
        subprocess.run(["zip", "-q", "-d", "a.zip", "f"], cwd=d, check=True, stderr=subprocess.DEVNULL)
        with open(os.path.join(d, "a.zip"), "rb") as f:
            return f.read()


def tokenized(name: bytes, **kw) -> Entry:
    """A method-7 entry: never decoded, so its line is always the same."""
    return Entry(name=name, data=b"\x01\x02\x03", plain=b"abc", method=7, **kw)


class Dialogue(unittest.TestCase):
    def test_method_list_and_prompts(self):
        # With the mask 0x0143 exactly these four names, then one empty line.
        self.assertEqual(HEADER, FIRST_PROMPT + b"Please enter target directory:" + PROMPTS_END)
        with tempdir() as d:
            missing = os.path.join(d, "missing.zip")
            r = run_dezip(missing, "out", env=dict(os.environ, LC_ALL="C"))
        self.assertEqual(r.stdout, HEADER + b"Error reading Zipfile!\n")
        self.assertEqual(r.returncode, exit_status(r.stdout))
        # Why, on standard error alone.
        self.assertEqual(r.stderr, b"dezip: cannot open '%s': No such file or directory\n" % os.fsencode(missing))

    def test_archives_that_give_no_entries(self):
        end_only = build_zip([])                   # the end record at offset 0
        cases = [
            ("missing file", None, b"Error reading Zipfile!\n"),
            ("empty file", b"", b"Error reading Zipfile!\n"),
            ("21 bytes", end_only[:21], b"Error reading Zipfile!\n"),
            ("no end record", b"x" * 9000, b"Error reading Zipfile!\n"),
            # No entries in no bytes: an empty archive, wherever its end record
            # lies; the walk ends at once, without a closing line.
            ("end record only", end_only, b""),
            ("end record only, as zipfile writes it", empty_by_zipfile(), b""),
            ("end record only, as zip leaves it", empty_by_zip(), b""),
            ("zip's empty archive behind a stub", b"stub" * 10 + empty_by_zip(), b""),
            ("no entries, end record 45 in", build_zip([], prefix=b"p" * 45), b""),
            ("no entries, end record 46 in", build_zip([], prefix=b"p" * 46), b""),
            ("no entries, end record 500 in", build_zip([], prefix=b"p" * 500), b""),
            ("no entries behind a stub, start unshifted", b"p" * 100 + end_only, b""),
            ("start offset behind the end record",
             build_zip([], prefix=b"p" * 100, cd_offset_override=200),
             b"Error in Zip file structure!\n"),
        ]
        for (what, data, closing), threads in itertools.product(cases, ("1", "8")):
            with self.subTest(what, threads=threads), tempdir() as d:
                path = os.path.join(d, "a.zip")
                if data is not None:
                    write_temp_zip(data, d)
                r = run_dezip(path, os.path.join(d, "out"), env=dict(os.environ, DEZIP_THREADS=threads))
                self.assertEqual(r.stdout, HEADER + closing)
                self.assertEqual(r.returncode, exit_status(HEADER + closing))
                self.assertFalse(os.path.exists(os.path.join(d, "out")))

    def test_input_ends_at_the_first_question(self):
        # End of input gives two empty answers; "" names no archive.
        r = run_dezip(None, None, stdin=b"")
        self.assertEqual(r.stdout, HEADER + b"Error reading Zipfile!\n")
        self.assertEqual(r.returncode, exit_status(r.stdout))

    def test_answers_are_kept_whole_up_to_the_path_limit(self):
        # A path of 4095 characters (PATH_MAX with its NUL) is the longest
        # the host takes; an answer that long is used as typed, and the
        # line's end after it is still only a line's end.
        plain = b"hello"
        for what, archive, target in [
                ("93-character target", "a.zip", "t" * 93),
                ("target of 4095", "a.zip", long_path(4095, "t")),
                ("archive name of 200", "z" * 200, "out"),
                ("archive path of 4095", long_path(4095, "a"), "out")]:
            with self.subTest(what), tempdir() as d:
                self.assertLessEqual(max(len(archive), len(target)), 4095)
                write_at(d, archive, build_zip([stored(b"f.txt", plain)]))
                r = run_dezip(None, None, cwd=d, stdin=archive.encode() + b"\r\n" + target.encode() + b"\n")
                self.assertEqual(r.stdout, HEADER + entry_line(b"f.txt", b"copying", b"Ok"))
                self.assertEqual(r.returncode, exit_status(r.stdout))
                self.assertEqual(read_at(d, target + "/f.txt"), plain)
                self.assertEqual(sorted(os.listdir(d)),
                                 sorted({archive.split("/")[0], target.split("/")[0]}))

    def test_answers_longer_than_any_path(self):
        # Their first 4095 characters name an archive and a target that would
        # do; the answers are longer, so neither is used. The archive cannot
        # be read; no file can be made below the target, and nothing is made.
        entries = [stored(b"f.txt", b"data"), stored(b"sub/", b""), stored(b"g.txt", b"more")]
        fits_archive = long_path(4095, "a")
        fits_target = long_path(4095, "t")
        for extra in ["x", "x" * 3000]:
            with self.subTest(archive=4095 + len(extra)), tempdir() as d:
                write_at(d, fits_archive, build_zip(entries))
                r = run_dezip(None, None, cwd=d, stdin=(fits_archive + extra + "\nout\n").encode())
                self.assertEqual(r.stdout, HEADER + b"Error reading Zipfile!\n")
                self.assertEqual(r.returncode, exit_status(r.stdout))
                self.assertEqual(os.listdir(d), [fits_archive.split("/")[0]])
            with self.subTest(target=4095 + len(extra)), tempdir() as d:
                path = write_temp_zip(build_zip(entries), d)
                r = run_dezip(path, fits_target + extra, cwd=d)
                self.assertEqual(r.stdout, HEADER + entry_line(b"f.txt", b"copying", b"Write error!")
                                 + entry_line(b"sub\\", b"copying", b"Write error!")
                                 + entry_line(b"g.txt", b"copying", b"Write error!"))
                self.assertEqual(r.returncode, exit_status(r.stdout))
                self.assertEqual(os.listdir(d), ["a.zip"])

    def test_target_directory_joins_the_names(self):
        # A backslash is appended unless the target ends in one; an empty
        # target leaves the names relative to the current directory.
        cases = [("out", "out/f.txt"), ("out\\", "out/f.txt"), ("out/", "out/f.txt"),
                 ("new\\deep", "new/deep/f.txt"), ("", "f.txt")]
        for target, where in cases:
            with self.subTest(target), tempdir() as d:
                path = write_temp_zip(build_zip([stored(b"f.txt", b"hello")]), d)
                r = run_dezip(path, target, cwd=d)
                self.assertEqual(r.stdout, HEADER + entry_line(b"f.txt", b"copying", b"Ok"))
                self.assertEqual(r.returncode, exit_status(r.stdout))
                with open(os.path.join(d, where), "rb") as f:
                    self.assertEqual(f.read(), b"hello")
                self.assertEqual(sorted(os.listdir(d)), sorted({"a.zip", where.split("/")[0]}))

    def test_long_names_extract_under_their_whole_names(self):
        # The line shows 79 characters, but the file takes the whole name: two
        # names alike in their first 79 characters stay two files, and a cut
        # right behind a '\' does not turn a file into a directory entry.
        same_start = b"n" * 90
        behind_slash = b"d" * 78 + b"/file.txt"
        entries = [stored(same_start + b"-one", b"first"), stored(same_start + b"-two", b"second"),
                   stored(behind_slash, b"third")]
        with tempdir() as d:
            target = os.path.join(d, "out")
            path = write_temp_zip(build_zip(entries), d)
            r = run_dezip(path, target, cwd=d)
            self.assertEqual(r.stdout, HEADER + entry_line(b"n" * 79, b"copying", b"Ok") * 2
                             + entry_line(b"d" * 78 + b"\\", b"copying", b"Ok"))
            self.assertEqual(r.returncode, exit_status(r.stdout))
            for name, content in [(same_start + b"-one", b"first"),
                                  (same_start + b"-two", b"second"), (behind_slash, b"third")]:
                with open(os.path.join(os.fsencode(target), name), "rb") as f:
                    self.assertEqual(f.read(), content)

    def test_drive_letter_target(self):
        # "C:" gets its backslash ("C:\"): the entries then name that drive's
        # root, which this host cannot create files on.
        entries = [tokenized(b"one.txt"), stored(b"two.txt", b"hello"),
                   Entry(name=b"three", data=b"", method=98), tokenized(b"four\\five")]
        expected = HEADER + (entry_line(b"one.txt", UNTOKENIZE, TOKENIZED_UNSUPPORTED)
                             + entry_line(b"two.txt", b"copying", b"Write error!")
                             + entry_line(b"three", b"unpacking", b"Unknown pack method 98!")
                             + entry_line(b"four\\five", UNTOKENIZE, TOKENIZED_UNSUPPORTED))
        for target in ["C:", "c:", "C:\\"]:
            with self.subTest(target), tempdir() as d:
                path = write_temp_zip(build_zip(entries), d)
                r = run_dezip(path, target, cwd=d)
                self.assertEqual(r.stdout, expected)
                self.assertEqual(r.returncode, exit_status(r.stdout))
                self.assertEqual(os.listdir(d), ["a.zip"])


class EntryLines(unittest.TestCase):
    def run_entries(self, entries, target="out", stderr=b"", **kw):
        with tempdir() as d:
            path = write_temp_zip(build_zip(entries, **kw), d)
            r = run_dezip(path, os.path.join(d, target), cwd=d)
            self.assertEqual(r.returncode, exit_status(r.stdout))
            self.assertEqual(r.stderr, stderr)
            left = sorted(os.listdir(d))
        return r, left

    def test_name_padding(self):
        # Names of up to 20 characters are padded to 21, so the verb starts
        # 26 characters into the line; longer names push it right.
        cases = [(0, 21), (1, 20), (10, 11), (20, 1), (21, 0), (22, 0), (79, 0)]
        names = [bytes([ord("a") + i % 26]) * n for i, (n, _) in enumerate(cases)]
        r, _ = self.run_entries([tokenized(n) for n in names])
        expected = b"".join(n + b" ... " + b" " * pad + UNTOKENIZE + b" ... " + TOKENIZED_UNSUPPORTED
                            + b"\n" for n, (_, pad) in zip(names, cases))
        self.assertEqual(r.stdout, HEADER + expected)

    def test_methods_without_a_decoder(self):
        # Tokenizing (7) is named but never decoded; the numbers that follow
        # have no decoder in any build and no name.
        entries = [Entry(name=b"m7.txt", data=b"\x00" * 5, plain=b"hello", method=7)]
        expected = entry_line(b"m7.txt", b"un-tokenizing", b"Format tokenized not supported!")
        for m in [10, 11, 13, 40, 98, 99, 65535]:
            name = b"m%d.bin" % m
            entries.append(Entry(name=name, data=b"\x00" * 5, plain=b"hello", method=m))
            expected += entry_line(name, b"unpacking", b"Unknown pack method %d!" % m)
        r, left = self.run_entries(entries)
        self.assertEqual(r.stdout, HEADER + expected)
        self.assertEqual(left, ["a.zip"])

    def test_names_as_the_directory_gives_them(self):
        # '/' comes out as '\'; a NUL ends the name; the line shows 79 characters.
        long_name = b"d/" + b"L" * 100
        entries = [tokenized(b"dir/sub/file.txt"), tokenized(b"abc\x00def"), tokenized(long_name)]
        r, _ = self.run_entries(entries)
        self.assertEqual(r.stdout, HEADER
                         + entry_line(b"dir\\sub\\file.txt", UNTOKENIZE, TOKENIZED_UNSUPPORTED)
                         + entry_line(b"abc", UNTOKENIZE, TOKENIZED_UNSUPPORTED)
                         + entry_line(b"d\\" + b"L" * 77, UNTOKENIZE, TOKENIZED_UNSUPPORTED))

    def test_unsafe_names_are_skipped_and_the_walk_goes_on(self):
        far = b"a" * 80 + b"/../x"             # the '..' lies past the 79th character
        unsafe = [b"\\x", b"/x", b"a:b", b"C:x", b"..\\x", b"../x", b"a\\..\\b", b"a/../b",
                  b"a\\..", b"..", far, b"q" * 79 + b"\\..\\w"]
        # Near misses that stay inside the target.
        safe = [b"..a", b"a..", b"...", b"a\\...\\b", b".\\x", b"a..b\\c", b"x\\" + b"." * 3]
        entries, expected = [], b""
        for i, name in enumerate(unsafe):
            entries.append(stored(name, b"must not be written %d" % i))
            shown = name.replace(b"/", b"\\")[:79]
            expected += entry_line(shown, b"copying", UNSAFE)
            entries.append(tokenized(b"after%d" % i))
            expected += entry_line(b"after%d" % i, UNTOKENIZE, TOKENIZED_UNSUPPORTED)
        for name in safe:
            entries.append(tokenized(name))
            expected += entry_line(name, UNTOKENIZE, TOKENIZED_UNSUPPORTED)
        r, left = self.run_entries(entries)
        self.assertEqual(r.stdout, HEADER + expected)
        self.assertEqual(left, ["a.zip"])      # nothing written anywhere near

    def test_walk_stops_after_a_structure_error(self):
        # The second entry's local header offset lies beyond the file: 4, the
        # walk stops, and the entry behind it is never tried.
        entries = [Entry(name=b"first", data=b"", method=98),
                   stored(b"bad.txt", b"x", offset_override=0x7FFF0000),
                   tokenized(b"never")]
        r, left = self.run_entries(
            entries, stderr=b"dezip: damaged entry 'bad.txt': no local header at offset %d\n" % 0x7FFF0000)
        self.assertEqual(r.stdout, HEADER
                         + entry_line(b"first", b"unpacking", b"Unknown pack method 98!")
                         + entry_line(b"bad.txt", b"copying", b"Error in Zip file structure!")
                         + b"Unzipping aborted!\n")
        self.assertEqual(left, ["a.zip"])

    def test_directory_of_more_than_64000_bytes(self):
        # Read in 64000-byte windows while the archive stays open; every entry
        # is still handed out once, in order, and the stored ones extract
        # although the directory holds the archive open.
        entries, expected = [], b""
        for i in range(800):
            name = b"entry-%04d-" % i + b"p" * 90
            if i % 100 == 7:
                entries.append(stored(name, b"content %d" % i))
                expected += entry_line(name[:79], b"copying", b"Ok")
            else:
                entries.append(tokenized(name))
                expected += entry_line(name[:79], UNTOKENIZE, TOKENIZED_UNSUPPORTED)
        r, _ = self.run_entries(entries)
        self.assertEqual(r.stdout, HEADER + expected)

    def test_control_bytes_in_names_through_a_pipe(self):
        name = b"a\x01b\x1b[2J\x7fc\td"
        r, _ = self.run_entries([tokenized(name)])
        self.assertEqual(r.stdout, HEADER + entry_line(name, UNTOKENIZE, TOKENIZED_UNSUPPORTED))

    def test_control_bytes_in_names_on_a_terminal(self):
        # On a terminal they are shown as '?', so a name cannot drive the screen.
        name = b"a\x01b\x1b[2J\x7fc\td\x1f"
        with tempdir() as d:
            path = write_temp_zip(build_zip([tokenized(name), tokenized(b"plain")]), d)
            master, slave = pty.openpty()
            p = subprocess.Popen([os.path.abspath(DEZIP)], stdin=subprocess.PIPE, stdout=slave,
                                 stderr=subprocess.PIPE, cwd=d)
            os.close(slave)
            p.stdin.write(path.encode() + b"\nout\n")
            p.stdin.close()
            out = read_until_closed(master, 30)
            os.close(master)
            code = p.wait(timeout=30)
            p.stderr.close()
        self.assertEqual(code, exit_status(out))
        shown = b"a?b?[2J?c?d?"
        self.assertEqual(out.replace(b"\r\n", b"\n"),
                         HEADER + entry_line(shown, UNTOKENIZE, TOKENIZED_UNSUPPORTED)
                         + entry_line(b"plain", UNTOKENIZE, TOKENIZED_UNSUPPORTED))


def read_until_closed(fd, timeout):
    """Everything written to a pty until its last writer closes it."""
    out = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 1)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:                        # EIO: the slave side is closed
            break
        if not chunk:
            break
        out += chunk
    return out


class ExitStatus(unittest.TestCase):
    """The exit status as the manual page gives it, the highest that applies:
    0 every entry Ok (none included), 1 entries skipped, 2 an entry failed or
    the directory is damaged, 3 the archive unreadable, 4 stopped by the user;
    a runtime error's DOS code below 100 exits with 10 more. At one thread and
    at eight."""

    def cases(self):
        # Deflated noise: the abort key falls on its first refill.
        big = Entry(name=b"big", data=raw_deflate(os.urandom(20000)), plain=None, method=8, crc=0,
                    uncompressed_size=20000)
        two = build_zip([stored(b"a", b"one"), stored(b"b", b"two")])
        damaged = bytearray(two)
        damaged[two.rindex(b"PK\x01\x02")] = ord("Q")  # the second central header
        bad_crc = stored(b"c", b"data", crc=1)
        return [
            # (what, archive or None for a missing one, keys, lines after the header, status)
            ("every entry Ok", build_zip([stored(b"a", b"one")]), b"",
             entry_line(b"a", b"copying", b"Ok"), 0),
            ("no entries", build_zip([]), b"", b"", 0),
            ("a method not decoded", build_zip([tokenized(b"r"), stored(b"a", b"one")]), b"",
             entry_line(b"r", UNTOKENIZE, TOKENIZED_UNSUPPORTED) + entry_line(b"a", b"copying", b"Ok"), 1),
            ("an unknown method", build_zip([Entry(name=b"u", data=b"", method=98)]), b"",
             entry_line(b"u", b"unpacking", b"Unknown pack method 98!"), 1),
            ("an encrypted entry", build_zip([stored(b"e", b"secret", flags=1)]), b"",
             entry_line(b"e", b"copying", b"File encrypted, skipped!"), 1),
            ("an unsafe name", build_zip([stored(b"../x", b"away"), stored(b"a", b"one")]), b"",
             entry_line(b"..\\x", b"copying", UNSAFE) + entry_line(b"a", b"copying", b"Ok"), 1),
            ("a CRC error after a skip", build_zip([tokenized(b"r"), bad_crc]), b"",
             entry_line(b"r", UNTOKENIZE, TOKENIZED_UNSUPPORTED) + entry_line(b"c", b"copying", b"CRC-Error!"),
             2),
            ("a write error", build_zip([stored(b"x", b"file"), stored(b"x/y", b"under it")]), b"",
             entry_line(b"x", b"copying", b"Ok") + entry_line(b"x\\y", b"copying", b"Write error!"), 2),
            ("a read error", build_zip([stored(b"cut", b"0123456789", compressed_size=5000,
                                              central_compressed_size=5000)]), b"",
             entry_line(b"cut", b"copying", b"Read error!") + b"Unzipping aborted!\n", 2),
            ("an entry's structure error",
             build_zip([stored(b"a", b"one"), stored(b"bad", b"x", offset_override=0x7FFF0000)]), b"",
             entry_line(b"a", b"copying", b"Ok")
             + entry_line(b"bad", b"copying", b"Error in Zip file structure!") + b"Unzipping aborted!\n", 2),
            ("a damaged directory", bytes(damaged), b"",
             entry_line(b"a", b"copying", b"Ok") + b"Error in Zip file structure!\n", 2),
            ("a missing archive", None, b"", b"Error reading Zipfile!\n", 3),
            ("ESC after a CRC error", build_zip([bad_crc, big]), b"\x1b",
             entry_line(b"c", b"copying", b"CRC-Error!")
             + entry_line(b"big", b"inflating", b"Aborted by user!") + b"Unzipping aborted!\n", 4),
        ]

    def test_status_of_each_end(self):
        for what, archive, keys, lines, status in self.cases():
            self.assertEqual(exit_status(HEADER + lines), status, what)
            for threads in ("1", "8"):
                with self.subTest(what, threads=threads), tempdir() as d:
                    path = os.path.join(d, "a.zip")
                    if archive is not None:
                        write_temp_zip(archive, d)
                    r = run_dezip(path, "out", keys=keys, cwd=d, env=dict(os.environ, DEZIP_THREADS=threads))
                    self.assertEqual(r.stdout, HEADER + lines)
                    self.assertEqual(r.returncode, status)

    def test_runtime_error_below_100(self):
        # The way back after making an entry's directories fails with 5: the
        # line says 5, the status is 15, clear of the run's own 0 to 4.
        library = os.path.abspath(os.path.join(os.environ.get("DEZIP_BUILD", "build"), "failing_fchdir.so"))
        env = dict(os.environ, LD_PRELOAD=library,
                   ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                       "verify_asan_link_order=0"])))
        for threads in ("1", "8"):
            with self.subTest(threads=threads), tempdir() as d:
                path = write_temp_zip(build_zip([stored(b"d/f", b"x"), stored(b"g", b"y")]), d)
                r = run_dezip(path, "out", cwd=d, env=dict(env, DEZIP_THREADS=threads))
                self.assertEqual(r.stdout, HEADER + b"d\\f ... " + b" " * 18 + b"copying ... "
                                 b"Runtime error 5 at ReturnToDir.\n")
                self.assertEqual(r.returncode, 15)
                self.assertEqual(exit_status(r.stdout), 15)


class Break(unittest.TestCase):
    def read_until(self, stream, wanted, timeout=20):
        fd = stream.fileno()
        got = b""
        deadline = time.monotonic() + timeout
        while not got.endswith(wanted) and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.5)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                got += chunk
        return got

    def test_ctrl_c_while_the_questions_are_asked(self):
        # The break check is on until the walk: "^C", a line end, exit 255.
        cases = [("first question", b"", FIRST_PROMPT),
                 ("second question", b"a.zip\n", SECOND_PROMPT)]
        for what, typed, prompt in cases:
            with self.subTest(what):
                p = subprocess.Popen([os.path.abspath(DEZIP)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    if typed:
                        p.stdin.write(typed)
                        p.stdin.flush()
                    before = self.read_until(p.stdout, prompt)
                    self.assertEqual(before, prompt)
                    # The input pipe stays open: dezip is waiting on it.
                    os.kill(p.pid, signal.SIGINT)
                    rest, _ = p.communicate(timeout=20)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                self.assertEqual(before + rest, prompt + b"^C\n")
                self.assertEqual(p.returncode, exit_status(before + rest))


class FatalOutput(unittest.TestCase):
    def test_stdout_on_a_full_device(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        with open("/dev/full", "wb") as full, tempdir() as d:
            p = subprocess.run([os.path.abspath(DEZIP)], input=b"missing.zip\nout\n",
                               stdout=full, stderr=subprocess.PIPE, cwd=d, timeout=30)
        self.assertRegex(p.stderr, rb"^Runtime error 101 at [^\n]+\.\n$")
        self.assertEqual(p.returncode, exit_status(p.stderr))

    def test_failed_read_of_standard_input(self):
        # A directory as standard input: the read fails (EISDIR), which is
        # the fatal 100, reported on standard output after the prompt.
        with tempdir() as d:
            fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
            try:
                p = subprocess.run([os.path.abspath(DEZIP)], stdin=fd, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=d, timeout=30)
            finally:
                os.close(fd)
        self.assertRegex(p.stdout, rb"^" + re.escape(FIRST_PROMPT) + rb"Runtime error 100 at [^\n]+\.\n$")
        self.assertEqual(p.stderr, b"")
        self.assertEqual(p.returncode, exit_status(p.stdout))


if __name__ == "__main__":
    unittest.main(verbosity=2)
