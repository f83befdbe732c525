"""extract_test -- end-to-end extraction of stored entries: files, directories, CRC, stamps, leftovers.

Every archive is built here (ziptools, Python's zipfile, Info-ZIP zip, bsdtar);
expected bytes are the inputs themselves or `unzip -p` of the same archive.
"""
import os
import posixpath
import random
import resource
import shutil
import signal
import stat
import struct
import subprocess
import time
import unittest
import zipfile
import zlib

from ziptools import (DEFAULT_DOS_DATE as DEFAULT_DATE, DEZIP, FIXTURES, HEADER, Entry, Run, TempDirCase,
                      Unseekable, build_zip, deflated, dos_stamp, entry_line, exit_status, raw_deflate, run_dezip,
                      stored, tree, undecoded, write_temp_zip)

NAMES = [b"stored", b"shrunk", b"reduced 1", b"reduced 2", b"reduced 3", b"reduced 4",
         b"imploded", b"tokenized", b"deflated"]
VERBS = [b"copying", b"unshrinking", b"unreducing 1", b"unreducing 2", b"unreducing 3",
         b"unreducing 4", b"exploding", b"un-tokenizing", b"inflating"]

OK = b"Ok"
CRC_ERROR = b"CRC-Error!"
WRITE_ERROR = b"Write error!"
READ_ERROR = b"Read error!"
BAD_STRUCTURE = b"Error in Zip file structure!"
ENCRYPTED = b"File encrypted, skipped!"
ABORTED_WALK = b"Unzipping aborted!\n"

IS_ROOT = os.geteuid() == 0


def unsupported(method):
    if method < len(NAMES):
        return b"Format " + NAMES[method] + b" not supported!"
    return b"Unknown pack method " + str(method).encode() + b"!"


def verb(method):
    return VERBS[method] if method < len(VERBS) else b"unpacking"


def shown(name: bytes) -> bytes:
    return name.replace(b"/", b"\\")[:79]


def line(entry_or_name, message, method=0):
    name = entry_or_name.name if isinstance(entry_or_name, Entry) else entry_or_name
    if isinstance(entry_or_name, Entry):
        method = entry_or_name.method
    return entry_line(shown(name), verb(method), message)


def local_mtime(dos_time, dos_date):
    """The DOS stamp as seconds since the epoch, read as local time."""
    return time.mktime(((dos_date >> 9) + 1980, (dos_date >> 5) & 0x0F, dos_date & 0x1F,
                        dos_time >> 11, (dos_time >> 5) & 0x3F, (dos_time & 0x1F) * 2,
                        0, 0, -1))


def noise(n, seed):
    return random.Random(seed).randbytes(n)


def forge_crc(data: bytes, target: int) -> bytes:
    """4 bytes that, appended to data, make its CRC-32 `target` (CRC-32 is affine in them)."""
    def f(x):
        return zlib.crc32(data + x.to_bytes(4, "little"))
    base = f(0)
    columns = [f(1 << i) ^ base for i in range(32)]
    # Gaussian elimination over GF(2): rows are (column value, bit set of inputs).
    rows = [(c, 1 << i) for i, c in enumerate(columns)]
    basis = []
    for value, combo in rows:
        for bvalue, bcombo in basis:
            if value ^ bvalue < value:
                value, combo = value ^ bvalue, combo ^ bcombo
        if value:
            basis.append((value, combo))
            basis.sort(reverse=True)
    want, x = target ^ base, 0
    for bvalue, bcombo in basis:
        if want ^ bvalue < want:
            want, x = want ^ bvalue, x ^ bcombo
    assert want == 0
    out = x.to_bytes(4, "little")
    assert zlib.crc32(data + out) == target
    return out


def make_world_readable(path):
    """The unprivileged runs need to reach the temporary tree."""
    os.chmod(path, 0o755)


class ExtractCase(TempDirCase):
    def setUp(self):
        super().setUp()
        make_world_readable(self.tmp)

    def archive(self, entries, name="a.zip", directory=None, **kw):
        return write_temp_zip(build_zip(entries, **kw), directory or self.tmp, name)

    def run_archive(self, archive, target, cwd=None, **kw):
        return run_dezip(archive, target, cwd=cwd or self.tmp, **kw)

    def assert_output(self, run, lines, stopped=False):
        expected = HEADER + b"".join(lines) + (ABORTED_WALK if stopped else b"")
        self.assertEqual(run.stdout.decode("latin-1"), expected.decode("latin-1"))
        self.assertEqual(run.returncode, exit_status(expected))

    def assert_file(self, path, data, entry=None):
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data, path)
        if entry is not None:
            self.assertEqual(os.stat(path).st_mtime, local_mtime(entry.dos_time, entry.dos_date), path)

    def assert_tree(self, root, expected):
        self.assertEqual(tree(root), sorted(expected))


class StoredEntries(ExtractCase):
    def test_sizes_contents_and_stamps(self):
        cases = [
            (b"empty", b""),
            (b"small.txt", b"hello, world\n"),
            (b"one-window.bin", noise(32768, 1)),
            (b"three-windows.bin", noise(3 * 32768, 2)),
            (b"three-windows-and-some.bin", noise(3 * 32768 + 17, 3)),
        ]
        entries = []
        for i, (name, data) in enumerate(cases):
            t, d = dos_stamp(1995 + i, 1 + i, 3 + i, 4 + i, 5 + i, 2 * i)
            entries.append(stored(name, data, dos_time=t, dos_date=d))
        run = self.run_archive(self.archive(entries), "out")
        self.assert_output(run, [line(e, OK) for e in entries])
        out = os.path.join(self.tmp, "out")
        self.assert_tree(out, [e.name.decode() for e in entries])
        for e in entries:
            self.assert_file(os.path.join(out, e.name.decode()), e.data, e)

    def test_local_stamp_wins_over_central(self):
        t, d = dos_stamp(2001, 9, 8, 7, 6, 4)
        ct, cd = dos_stamp(2010, 1, 2, 3, 4, 6)
        e = stored(b"f", b"stamp", dos_time=t, dos_date=d, central_dos_time=ct, central_dos_date=cd)
        run = self.run_archive(self.archive([e]), "out")
        self.assert_output(run, [line(e, OK)])
        self.assert_file(os.path.join(self.tmp, "out", "f"), b"stamp", e)

    def test_impossible_stamp_keeps_the_time_of_writing(self):
        # Month 13, February 30, hour 24, month 0, day 0 (an all-zero date):
        # the stamp is refused, the entry is still Ok.
        stamps = [(0, (20 << 9) | (13 << 5) | 1), (0, (20 << 9) | (2 << 5) | 30),
                  (24 << 11, DEFAULT_DATE), (0, (20 << 9) | (0 << 5) | 5), (0, (20 << 9) | (6 << 5) | 0),
                  (0, 0)]
        entries = [stored(b"f%d" % i, b"x" * i, dos_time=t, dos_date=d)
                   for i, (t, d) in enumerate(stamps)]
        archive = self.archive(entries)
        for threads in ("1", "8"):
            shutil.rmtree(os.path.join(self.tmp, "out"), ignore_errors=True)
            before = time.time()
            run = self.run_archive(archive, "out", env=dict(os.environ, DEZIP_THREADS=threads))
            self.assert_output(run, [line(e, OK) for e in entries])
            for e in entries:
                with self.subTest(e.name, threads=threads):
                    path = os.path.join(self.tmp, "out", e.name.decode())
                    self.assert_file(path, e.data)
                    self.assertGreaterEqual(os.stat(path).st_mtime, int(before) - 1)

    def test_escape_is_never_seen_by_a_stored_copy(self):
        entries = [stored(b"f%d" % i, noise(40000, i)) for i in range(3)]
        run = self.run_archive(self.archive(entries), "out", keys=b"\x1b\x1b\x1b")
        self.assert_output(run, [line(e, OK) for e in entries])
        for e in entries:
            self.assert_file(os.path.join(self.tmp, "out", e.name.decode()), e.data, e)

    def test_replacing_an_earlier_file_keeps_its_permissions(self):
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        earlier = os.path.join(out, "f")
        with open(earlier, "wb") as f:
            f.write(b"earlier content that is longer than the new one")
        os.chmod(earlier, 0o640)
        e = stored(b"f", b"new")
        run = self.run_archive(self.archive([e]), "out")
        self.assert_output(run, [line(e, OK)])
        self.assert_file(earlier, b"new", e)
        self.assertEqual(stat.S_IMODE(os.stat(earlier).st_mode), 0o640)
        self.assert_tree(out, ["f"])


class Directories(ExtractCase):
    def test_directory_entries_and_missing_directories(self):
        entries = [
            stored(b"d1/", b""),
            stored(b"d1/d2/", b""),
            stored(b"n1/n2/n3/f.txt", b"deep"),
            stored(b"d1/x", b"in d1"),
            stored(b"top", b"top"),
            stored(b"e1/e2/", b""),  # a directory entry with no parent yet
        ]
        run = self.run_archive(self.archive(entries), "out")
        self.assert_output(run, [line(e, OK) for e in entries])
        out = os.path.join(self.tmp, "out")
        self.assert_tree(out, ["d1/", "d1/d2/", "n1/", "n1/n2/", "n1/n2/n3/", "n1/n2/n3/f.txt",
                               "d1/x", "top", "e1/", "e1/e2/"])
        self.assert_file(os.path.join(out, "n1/n2/n3/f.txt"), b"deep", entries[2])

    def test_modes_follow_the_umask(self):
        # Directories 0777 and new files 0666, both less the umask of the run.
        entries = [stored(b"d/", b""), stored(b"n/m/f", b"file")]
        arch = self.archive(entries)
        for mask in (0o022, 0o027, 0o077, 0o000):
            with self.subTest(umask=oct(mask)):
                root = os.path.join(self.tmp, "out%o" % mask)
                run = self.run_archive(arch, root, preexec_fn=lambda: os.umask(mask))
                self.assert_output(run, [line(e, OK) for e in entries])
                for path in ("", "d", "n", "n/m"):
                    mode = stat.S_IMODE(os.stat(os.path.join(root, path)).st_mode)
                    self.assertEqual(mode, 0o777 & ~mask, path or "target")
                mode = stat.S_IMODE(os.stat(os.path.join(root, "n/m/f")).st_mode)
                self.assertEqual(mode, 0o666 & ~mask)

    def test_targets_relative_absolute_and_empty(self):
        # The later entries land right: making directories gives the current directory back.
        entries = [stored(b"a/b/f", b"nested"), stored(b"g", b"top"), stored(b"a/h", b"second")]
        expected = ["a/", "a/b/", "a/b/f", "g", "a/h"]
        arch = self.archive(entries, directory=self.tmp, name="arch.zip")
        cases = [
            ("relative with missing parents", "new/out", "new/out"),
            ("relative with backslashes", "bs\\out", "bs/out"),
            ("absolute with missing parents", os.path.join(self.tmp, "abs", "p", "q"), "abs/p/q"),
            ("absolute with a trailing slash", os.path.join(self.tmp, "slash") + "/", "slash"),
            ("empty: the current directory", "", "cwd"),
        ]
        os.mkdir(os.path.join(self.tmp, "cwd"))
        for what, target, where in cases:
            with self.subTest(what):
                cwd = os.path.join(self.tmp, "cwd") if target == "" else self.tmp
                run = self.run_archive(arch, target, cwd=cwd)
                self.assert_output(run, [line(e, OK) for e in entries])
                root = os.path.join(self.tmp, where)
                self.assert_tree(root, expected)
                for e in entries:
                    self.assert_file(os.path.join(root, e.name.decode()), e.data, e)

    def test_directories_made_below_those_there(self):
        # Some directories are there before the run; names spell them with "."
        # and "//" too. Each lands once, where its name says.
        out = os.path.join(self.tmp, "out")
        names = [b"p/q/r/s/f1", b"p/./q/r/f2", b"p//q/t/", b"p/q/", b"./u/v/w/f3", b"u/v/f4", b"x/./y//z/",
                 b"x/y/z/f5"]
        entries = [stored(n, b"" if n.endswith(b"/") else b"data of " + n) for n in names]
        arch = self.archive(entries)
        expected = {"p/", "p/q/", "p/q/old/"}
        for n in names:
            parts = posixpath.normpath(n.decode()).split("/")
            expected.update("/".join(parts[:i]) + "/" for i in range(1, len(parts)))
            expected.add("/".join(parts) + ("/" if n.endswith(b"/") else ""))
        for threads in ("1", "8"):
            with self.subTest(threads=threads):
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(os.path.join(out, "p", "q", "old"))
                run = self.run_archive(arch, "out", env=dict(os.environ, DEZIP_THREADS=threads))
                self.assert_output(run, [line(e, OK) for e in entries])
                self.assert_tree(out, expected)
                for e in entries:
                    if e.data:
                        self.assert_file(os.path.join(out, posixpath.normpath(e.name.decode())), e.data, e)

    def test_component_that_is_a_file(self):
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        with open(os.path.join(out, "A"), "wb") as f:
            f.write(b"a file, not a directory")
        entries = [stored(b"A/F", b"cannot land"), stored(b"A/B/", b""), stored(b"B", b"lands")]
        run = self.run_archive(self.archive(entries), "out")
        self.assert_output(run, [line(entries[0], WRITE_ERROR), line(entries[1], WRITE_ERROR),
                                 line(entries[2], OK)])
        self.assert_tree(out, ["A", "B"])
        self.assert_file(os.path.join(out, "A"), b"a file, not a directory")

    def test_directory_entry_whose_directory_is_not_there(self):
        # A directory entry is Ok only when its directory stands once the
        # steps are done, and never through a link: a file in its place or
        # on its way, or a link to a directory, is a write error, and the
        # walk goes on. Extracted ahead, at eight threads, as at one.
        entries = [stored(b"F/", b""), stored(b"F/sub/", b""), stored(b"lnk/", b""),
                   stored(b"lnk/sub/", b""), stored(b"away/", b""), stored(b"have/", b""),
                   stored(b"new/deep/", b""), stored(b"new/deep/f", b"lands"), stored(b"g", b"too")]
        messages = [WRITE_ERROR] * 5 + [OK] * 4
        arch = self.archive(entries)
        for threads in ("1", "8"):
            with self.subTest(threads=threads):
                out = os.path.join(self.tmp, "out" + threads)
                outside = os.path.join(self.tmp, "outside" + threads)
                os.makedirs(os.path.join(out, "real"))
                os.makedirs(os.path.join(out, "have"))
                os.mkdir(outside)
                with open(os.path.join(out, "F"), "wb") as f:
                    f.write(b"a file, not a directory")
                os.symlink("real", os.path.join(out, "lnk"))
                os.symlink(outside, os.path.join(out, "away"))
                run = self.run_archive(arch, "out" + threads, env=dict(os.environ, DEZIP_THREADS=threads))
                self.assert_output(run, [line(e, m) for e, m in zip(entries, messages)])
                # tree() lists the two links as directories; they are the links still.
                self.assert_tree(out, ["F", "away/", "g", "have/", "lnk/", "new/", "new/deep/", "new/deep/f",
                                       "real/"])
                self.assert_file(os.path.join(out, "F"), b"a file, not a directory")
                self.assertEqual(os.readlink(os.path.join(out, "lnk")), "real")
                self.assertEqual(os.readlink(os.path.join(out, "away")), outside)
                self.assertEqual(os.listdir(os.path.join(out, "real")), [])
                self.assertEqual(os.listdir(outside), [])

    def test_directory_entries_below_a_target_that_cannot_be_made(self):
        # The target lies below a file: no directory of an entry can stand.
        with open(os.path.join(self.tmp, "file"), "wb") as f:
            f.write(b"in the way")
        entries = [stored(b"d/", b""), stored(b"d/e/", b""), stored(b"f", b"x"), stored(b"./", b"")]
        arch = self.archive(entries)
        for threads in ("1", "8"):
            with self.subTest(threads=threads):
                run = self.run_archive(arch, "file/out", env=dict(os.environ, DEZIP_THREADS=threads))
                self.assert_output(run, [line(e, WRITE_ERROR) for e in entries])
                self.assert_tree(self.tmp, ["a.zip", "file"])

    def test_target_that_is_a_directory(self):
        out = os.path.join(self.tmp, "out")
        os.makedirs(os.path.join(out, "D"))
        with open(os.path.join(out, "D", "inside"), "wb") as f:
            f.write(b"kept")
        entries = [stored(b"D", b"not over a directory"), stored(b"E", b"lands")]
        run = self.run_archive(self.archive(entries), "out")
        self.assert_output(run, [line(entries[0], WRITE_ERROR), line(entries[1], OK)])
        self.assert_tree(out, ["D/", "D/inside", "E"])

    def test_drive_letter_ends_the_walk(self):
        # This host has no drives: nothing is made, not even below the current directory.
        entries = [stored(b"a/f", b"x"), stored(b"d/", b""), stored(b"g", b"y")]
        arch = self.archive(entries, directory=self.tmp, name="arch.zip")
        cwd = os.path.join(self.tmp, "cwd")
        os.mkdir(cwd)
        for target in ("C:\\out", "c:out", "C:"):
            with self.subTest(target=target):
                run = self.run_archive(arch, target, cwd=cwd)
                self.assert_output(run, [line(e, WRITE_ERROR) for e in entries])
                self.assert_tree(cwd, [])

    def test_entry_named_like_the_archive(self):
        entries = [stored(b"a.zip", b"would overwrite the archive"), stored(b"after", b"next")]
        arch = self.archive(entries)
        with open(arch, "rb") as f:
            before = f.read()
        run = self.run_archive(arch, "")
        self.assert_output(run, [line(entries[0], WRITE_ERROR), line(entries[1], OK)])
        with open(arch, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assert_tree(self.tmp, ["a.zip", "after"])

    def test_target_that_cannot_be_written(self):
        # Unprivileged: the target directory belongs to someone else.
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        os.chmod(out, 0o555)
        entries = [stored(b"f", b"x"), stored(b"sub/g", b"y"), stored(b"d/", b""),
                   stored(b"h", b"z")]
        arch = self.archive(entries)
        os.chmod(arch, 0o644)
        user = "nobody" if IS_ROOT else None
        run = self.run_archive(arch, "out", user=user)
        self.assert_output(run, [line(e, WRITE_ERROR) for e in entries])
        self.assert_tree(out, [])
        os.chmod(out, 0o755)


class ArchiveReplacedDuringTheWalk(ExtractCase):
    def test_the_walk_reads_the_archive_it_opened(self):
        # Another archive is renamed over the archive's name while the first
        # entry is extracted: the walk, which found the entries in the first
        # one's directory, goes on reading the first one.
        big = b"".join(b"line %d of the long entry\n" % i for i in range(1_500_000))
        entries = [deflated(b"big", big, level=1)] + [stored(b"s%d" % i, b"small %d\n" % i) for i in range(5)]
        other = [deflated(b"big", b"other")] + [stored(b"s%d" % i, b"OTHER %d\n" % i) for i in range(5)]
        for threads in ("1", "8"):
            with self.subTest(threads=threads):
                d = os.path.join(self.tmp, "t" + threads)
                os.makedirs(os.path.join(d, "out"))
                archive = self.archive(entries, directory=d)
                replacement = self.archive(other, name="b.zip", directory=d)
                p = subprocess.Popen([os.path.abspath(DEZIP)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     cwd=d, env=dict(os.environ, DEZIP_THREADS=threads))
                p.stdin.write(b"a.zip\nout\n")
                p.stdin.close()
                while not os.path.exists(os.path.join(d, "out", "big")) and p.poll() is None:
                    time.sleep(0.0005)
                os.replace(replacement, archive)
                out = p.stdout.read()
                p.stdout.close()
                self.assert_output(Run(out, b"", p.wait()), [line(e, OK) for e in entries])
                for e in entries:
                    self.assert_file(os.path.join(d, "out", e.name.decode()), e.plain)


class RefusedEntries(ExtractCase):
    def test_encrypted_entries_from_zip(self):
        src = os.path.join(self.tmp, "src")
        os.makedirs(os.path.join(src, "sub"))
        for name, data in (("st.txt", b"stored secret\n"), ("df.txt", b"deflated secret\n" * 50)):
            with open(os.path.join(src, "sub", name), "wb") as f:
                f.write(data)
        arch = os.path.join(self.tmp, "enc.zip")
        subprocess.run(["zip", "-q", "-D", "-P", "pw", "-0", arch, "sub/st.txt"], cwd=src, check=True)
        subprocess.run(["zip", "-q", "-D", "-P", "pw", "-9", arch, "sub/df.txt"], cwd=src, check=True)
        run = self.run_archive(arch, "out")
        self.assert_output(run, [line(b"sub/st.txt", ENCRYPTED, 0), line(b"sub/df.txt", ENCRYPTED, 8)])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "out")))

    def test_methods_that_are_not_decoded(self):
        # The method test comes before the encryption test and before anything is made.
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        with open(os.path.join(out, "pre"), "wb") as f:
            f.write(b"earlier")
        entries = [Entry(name=b"m%d/x" % m, data=b"abcdef", plain=b"abc", method=m)
                   for m in (7, 10, 40, 98)]
        entries.append(Entry(name=b"pre", data=b"zz", plain=b"z", method=7))
        entries.append(Entry(name=b"enc98/x", data=b"junk", plain=b"j", method=98, flags=1))
        entries.append(Entry(name=b"enc0/x", data=b"junk", method=0, flags=1))
        entries.append(stored(b"last", b"the walk goes on"))
        run = self.run_archive(self.archive(entries), "out")
        expected = [line(e, unsupported(e.method)) for e in entries[:-3]]
        expected += [line(entries[-3], unsupported(98)), line(entries[-2], ENCRYPTED),
                     line(entries[-1], OK)]
        self.assert_output(run, expected)
        self.assert_tree(out, ["pre", "last"])
        self.assert_file(os.path.join(out, "pre"), b"earlier")

    def test_offsets_that_reach_no_local_header_stop_the_walk(self):
        entries = [stored(b"first", b"one"), stored(b"bad", b"two"), stored(b"third", b"three")]
        plain = build_zip(entries)
        cd_offset = struct.unpack("<I", plain[-6:-2])[0]
        self.assertEqual(plain[cd_offset:cd_offset + 4], b"PK\x01\x02")
        end_offset = len(plain) - 22
        self.assertEqual(plain[end_offset:end_offset + 4], b"PK\x05\x06")
        cases = [
            ("a central header", cd_offset),
            ("the end record: fewer than 30 bytes", end_offset),
            ("past the end of the archive", len(plain) + 1000),
            ("far past the end", 0xFFFFFFF0),
            ("inside the first entry's data", 30 + len(b"first")),
        ]
        for what, offset in cases:
            with self.subTest(what):
                entries[1].offset_override = offset
                root = os.path.join(self.tmp, "out-%d" % offset)
                run = self.run_archive(self.archive(entries), root)
                self.assert_output(run, [line(entries[0], OK), line(entries[1], BAD_STRUCTURE)],
                                   stopped=True)
                self.assert_tree(root, ["first"])

    def test_wrong_crc_leaves_no_file_and_keeps_the_earlier_one(self):
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        earlier = os.path.join(out, "f")
        with open(earlier, "wb") as f:
            f.write(b"the earlier file")
        os.chmod(earlier, 0o600)
        os.utime(earlier, (1000000000, 1000000000))
        data = noise(70000, 9)
        bad = (zlib.crc32(data) ^ 1) & 0xFFFFFFFF
        entries = [stored(b"f", data, crc=bad), stored(b"g", data, crc=bad), stored(b"h", b"ok")]
        run = self.run_archive(self.archive(entries), "out")
        self.assert_output(run, [line(entries[0], CRC_ERROR), line(entries[1], CRC_ERROR),
                                 line(entries[2], OK)])
        self.assert_tree(out, ["f", "h"])
        self.assert_file(earlier, b"the earlier file")
        st = os.stat(earlier)
        self.assertEqual(st.st_mtime, 1000000000)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)

    def test_full_disk_leaves_no_file(self):
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        earlier = os.path.join(out, "big")
        with open(earlier, "wb") as f:
            f.write(b"earlier")
        entries = [stored(b"big", noise(150000, 4)), stored(b"new-big", noise(150000, 5)),
                   stored(b"small", b"fits")]
        arch = self.archive(entries, directory=self.tmp, name="a.zip")
        run = self.run_archive(arch, "out", preexec_fn=limit)
        self.assert_output(run, [line(entries[0], WRITE_ERROR), line(entries[1], WRITE_ERROR),
                                 line(entries[2], OK)])
        self.assert_tree(out, ["big", "small"])
        self.assert_file(earlier, b"earlier")


class UnsafeNames(ExtractCase):
    def test_nothing_is_written_outside_the_target(self):
        # Run from deep inside the temporary tree, so that a name that got
        # through would land somewhere in it: absolute names, '..' climbing
        # out of an empty, a relative and an absolute target, drive names.
        cwd = os.path.join(self.tmp, "outer", "a", "b")
        os.makedirs(cwd)
        up = os.fsencode(self.tmp)
        names = [up + b"/abs-slash", up.replace(b"/", b"\\") + b"\\abs-backslash",
                 b"../up1", b"..\\..\\up2", b"../../../up3", b"x/../../up4",
                 b"x\\y\\..\\..\\..\\up5", b"x/..", b"..", b"C:up6", b"c:\\up7",
                 b"z" * 85 + b"/../../../../up8"]
        entries = [stored(n, b"escaped %d" % i) for i, n in enumerate(names)]
        entries.append(stored(b"inside/f", b"stays inside"))
        arch = self.archive(entries, directory=self.tmp, name="arch.zip")
        expected = [line(e, b"Unsafe path, skipped!") for e in entries[:-1]] + [line(entries[-1], OK)]
        targets = [("", ""), ("t", "t/"), (os.path.join(cwd, "abs"), "abs/")]
        made = ["outer/", "outer/a/", "outer/a/b/"]
        for target, where in targets:
            with self.subTest(target=target):
                run = self.run_archive(arch, target, cwd=cwd)
                if where:
                    made.append("outer/a/b/" + where)
                made += ["outer/a/b/%sinside/" % where, "outer/a/b/%sinside/f" % where]
                self.assert_tree(self.tmp, ["arch.zip"] + made)
                self.assert_output(run, expected)


class ColonNames(ExtractCase):
    def test_only_a_leading_drive_designator_is_refused(self):
        # A ':' names a drive only as the second character after an ASCII
        # letter at the very start; elsewhere it is an ordinary character on
        # this host (Perl's man pages are named "Foo::Bar.3pm").
        kept = [(b"man/Foo::Bar.3pm", "man/Foo::Bar.3pm"), (b"dir/x:", "dir/x:"),
                (b"1:x.txt", "1:x.txt"), (b"::", "::"), (b"x/C:y", "x/C:y"),
                (b"@:at", "@:at")]
        refused = [b"C:x", b"C:\\x", b"c:/x", b"a:b/c", b"z:"]
        entries = ([stored(n, b"kept %d" % i) for i, (n, _) in enumerate(kept)] +
                   [stored(n, b"refused") for n in refused])
        arch = self.archive(entries)
        for n, (target, where) in enumerate([("out", "out/"), ("1:t", "1:t/"), ("", "")]):
            with self.subTest(target=target):
                work = os.path.join(self.tmp, "work%d" % n)
                os.mkdir(work)
                run = self.run_archive(arch, target, cwd=work)
                self.assert_output(run, [line(e, OK) for e in entries[:len(kept)]] +
                                   [line(e, b"Unsafe path, skipped!") for e in entries[len(kept):]])
                made = set()
                for _, path in kept:
                    parts = (where + path).split("/")
                    made.update("/".join(parts[:i]) + "/" for i in range(1, len(parts)))
                    made.add(where + path)
                self.assert_tree(work, made)
                for i, (_, path) in enumerate(kept):
                    self.assert_file(os.path.join(work, where + path), b"kept %d" % i)


class StreamedStoredEntries(ExtractCase):
    def test_descriptors_with_and_without_signature(self):
        data = noise(70000, 6)
        tricky = b"data whose CRC is the descriptor signature "
        tricky += forge_crc(tricky, 0x08074B50)
        cases = [
            ("signature", dict(descriptor="sig"), data),
            ("no signature", dict(descriptor="nosig"), data),
            ("empty, signature", dict(descriptor="sig"), b""),
            ("empty, no signature", dict(descriptor="nosig"), b""),
            ("CRC equal to the signature, signature", dict(descriptor="sig"), tricky),
            ("CRC equal to the signature, no signature", dict(descriptor="nosig"), tricky),
        ]
        for what, kw, plain in cases:
            with self.subTest(what):
                # As streaming writers leave it: CRC and sizes 0 in the local header.
                e = stored(b"s/f", plain, flags=8, crc=0, compressed_size=0, uncompressed_size=0, **kw)
                after = stored(b"after", b"the walk goes on")
                root = os.path.join(self.tmp, what.replace(" ", "_").replace(",", ""))
                run = self.run_archive(self.archive([e, after]), root)
                self.assert_output(run, [line(e, OK), line(after, OK)])
                self.assert_tree(root, ["s/", "s/f", "after"])
                self.assert_file(os.path.join(root, "s/f"), plain, e)

    def test_deflated_descriptors_follow_the_last_bit(self):
        # The CRC is read from the bit stream after the deflate data, which end mid-byte.
        tricky = b"deflated data whose CRC is the descriptor signature " * 40
        tricky += forge_crc(tricky, 0x08074B50)
        data = noise(3000, 12) * 30
        cases = [
            ("signature", "sig", data),
            ("no signature", "nosig", data),
            ("CRC equal to the signature, signature", "sig", tricky),
            ("CRC equal to the signature, no signature", "nosig", tricky),
            ("empty, signature", "sig", b""),
        ]
        for what, kind, plain in cases:
            for level in (1, 9):
                with self.subTest(what, level=level):
                    e = Entry(name=b"f", data=raw_deflate(plain, level), plain=plain, method=8,
                              flags=8, crc=0, compressed_size=0, uncompressed_size=0,
                              descriptor=kind)
                    after = stored(b"after", b"the walk goes on")
                    root = os.path.join(self.tmp, "%s-%d" % (what.replace(" ", "_").replace(",", ""), level))
                    run = self.run_archive(self.archive([e, after]), root)
                    self.assert_output(run, [line(e, OK), line(after, OK)])
                    self.assert_tree(root, ["f", "after"])
                    self.assert_file(os.path.join(root, "f"), plain, e)

    def test_deflated_descriptor_with_a_wrong_crc(self):
        for kind in ("sig", "nosig"):
            with self.subTest(kind):
                plain = noise(5000, 13)
                e = Entry(name=b"f", data=raw_deflate(plain), plain=plain, method=8, flags=8,
                          crc=0, compressed_size=0, uncompressed_size=0, descriptor=kind,
                          descriptor_crc=zlib.crc32(plain) ^ 0x100)
                root = os.path.join(self.tmp, kind)
                run = self.run_archive(self.archive([e]), root)
                self.assert_output(run, [line(e, CRC_ERROR)])
                self.assert_tree(root, [])

    def test_unknown_local_size_without_descriptor(self):
        # The Zip64 placeholder of streaming writers in the local header: the
        # central directory's size tells the length.
        data = noise(40000, 7)
        e = stored(b"f", data, compressed_size=0xFFFFFFFF, central_compressed_size=len(data))
        after = stored(b"after", b"next")
        run = self.run_archive(self.archive([e, after]), "out")
        self.assert_output(run, [line(e, OK), line(after, OK)])
        self.assert_file(os.path.join(self.tmp, "out", "f"), data, e)

    def test_unknown_size_in_both_headers_runs_to_the_end(self):
        # Neither header tells the length: the copy runs into the end of the archive.
        for flags, kind in ((0, None), (8, "sig")):
            with self.subTest(flags=flags):
                data = noise(40000, 7)
                e = stored(b"f", data, flags=flags, compressed_size=0xFFFFFFFF, descriptor=kind,
                           central_compressed_size=0xFFFFFFFF)
                after = stored(b"after", b"next")
                root = os.path.join(self.tmp, "out%d" % flags)
                run = self.run_archive(self.archive([e, after]), root)
                self.assert_output(run, [line(e, READ_ERROR)], stopped=True)
                self.assert_tree(root, [])

    def test_descriptor_with_a_wrong_central_size(self):
        data = noise(5000, 8)
        for delta in (-1, 1, 4, 16, 100000):
            for kind in ("sig", "nosig"):
                with self.subTest(delta=delta, descriptor=kind):
                    e = stored(b"f", data, flags=8, crc=0, compressed_size=0, uncompressed_size=0,
                               descriptor=kind, central_compressed_size=len(data) + delta)
                    root = os.path.join(self.tmp, "out%d%s" % (delta, kind))
                    run = self.run_archive(self.archive([e]), root)
                    got = run.stdout[len(HEADER):]
                    self.assertIn(got, (line(e, CRC_ERROR), line(e, READ_ERROR) + ABORTED_WALK))
                    self.assertEqual(os.listdir(root) if os.path.isdir(root) else [], [])

    def test_descriptor_cut_short_by_the_end_of_the_archive(self):
        # The central size makes the copy end 0 or 2 bytes before the end of
        # the archive, or right before a signature with 2 bytes behind it: the
        # descriptor cannot be read whole, which is a CRC error (1), not a read
        # error. The next entry lies inside the bytes that central size gives
        # the first one: an overlapping entry, refused, which ends the walk.
        data = noise(3000, 14)
        for left, comment in ((0, b""), (2, b""), (6, b"PK\x07\x08zz")):
            with self.subTest(left=left, comment=comment):
                def entries(size):
                    return [stored(b"f", data, flags=8, crc=0, compressed_size=0,
                                   uncompressed_size=0, central_compressed_size=size),
                            stored(b"after", b"never reached")]
                length = len(build_zip(entries(0), comment=comment))
                e = entries(length - (30 + len(b"f")) - left)
                root = os.path.join(self.tmp, "out%d" % left)
                run = self.run_archive(self.archive(e, comment=comment), root)
                self.assert_output(run, [line(e[0], CRC_ERROR), line(e[1], BAD_STRUCTURE)],
                                   stopped=True)
                self.assert_tree(root, [])

    def stream_cases(self, src, files):
        """Streamed stored archives as today's writers make them: (what, path)."""
        made = []
        # Python's zipfile writing to an unseekable stream.
        sink = Unseekable()
        with zipfile.ZipFile(sink, "w", compression=zipfile.ZIP_STORED) as z:
            for name, data in files:
                z.writestr(zipfile.ZipInfo(name, (2019, 5, 4, 3, 2, 10)), data)
        made.append(("zipfile on a stream", write_temp_zip(bytes(sink.buf), self.tmp, "py.zip")))
        # Info-ZIP zip writing to a pipe.
        names = [name for name, _ in files]
        piped = subprocess.run(["zip", "-q", "-0", "-", *names], cwd=src, check=True,
                               stdout=subprocess.PIPE).stdout
        made.append(("zip to a pipe", write_temp_zip(piped, self.tmp, "pipe.zip")))
        # bsdtar.
        out = os.path.join(self.tmp, "bsd.zip")
        subprocess.run(["bsdtar", "--format", "zip", "--options", "zip:compression=store",
                        "-cf", out, *names], cwd=src, check=True)
        made.append(("bsdtar", out))
        return made

    def test_streaming_writers(self):
        src = os.path.join(self.tmp, "src")
        os.makedirs(os.path.join(src, "dir"))
        files = [("one.bin", noise(50000, 10)), ("dir/two.txt", b"second\n" * 100),
                 ("three", b"")]
        for name, data in files:
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        for what, arch in self.stream_cases(src, files):
            with self.subTest(what):
                with zipfile.ZipFile(arch) as z:
                    infos = [i for i in z.infolist() if not i.filename.endswith("/")]
                    self.assertTrue(all(i.compress_type == 0 for i in infos))
                    names = [i.filename for i in z.infolist()]
                root = os.path.join(self.tmp, "x-" + what.replace(" ", "-"))
                run = self.run_archive(arch, root)
                self.assert_output(run, [line(n.encode(), OK) for n in names])
                for name, data in files:
                    expected = subprocess.run(["unzip", "-p", arch, name], check=True,
                                              stdout=subprocess.PIPE).stdout
                    self.assertEqual(expected, data)
                    self.assert_file(os.path.join(root, name), data)


def raw_entry(archive, name):
    """The compressed bytes and the ZipInfo of one entry of a real archive."""
    with zipfile.ZipFile(archive) as z:
        info = z.getinfo(name)
    with open(archive, "rb") as f:
        raw = f.read()
    off = info.header_offset
    n, m = struct.unpack("<HH", raw[off + 26:off + 30])
    start = off + 30 + n + m
    return raw[start:start + info.compress_size], info


class CompressedNeighbours(ExtractCase):
    """Stored entries next to a shrunk one taken from a real archive."""

    def setUp(self):
        super().setUp()
        fixture = os.path.join(FIXTURES, "hw-shrunk.zip")
        self.shrunk, info = raw_entry(fixture, "TESTDAT3.TXT")
        self.plain = subprocess.run(["unzip", "-p", fixture, "TESTDAT3.TXT"], check=True,
                                    stdout=subprocess.PIPE).stdout
        self.assertEqual(zlib.crc32(self.plain), info.CRC)

    def shrunk_entry(self, name, **kw):
        return Entry(name=name, data=self.shrunk, plain=self.plain, method=1, **kw)

    def test_escape_waits_for_the_first_refill_of_a_compressed_entry(self):
        entries = [stored(b"s1", noise(70000, 1)), self.shrunk_entry(b"t"), stored(b"s2", b"x")]
        arch = self.archive(entries)
        run = self.run_archive(arch, "out", keys=b"\x1b")
        self.assert_output(run, [line(entries[0], OK), line(entries[1], b"Aborted by user!")],
                           stopped=True)
        self.assert_tree(os.path.join(self.tmp, "out"), ["s1"])
        # Without the key the same entry comes out whole.
        run = self.run_archive(arch, "again")
        self.assert_output(run, [line(e, OK) for e in entries])
        self.assert_file(os.path.join(self.tmp, "again", "t"), self.plain, entries[1])

    def test_shrunk_entry_of_unknown_size_is_refused_after_creation(self):
        out = os.path.join(self.tmp, "out")
        os.makedirs(out)
        with open(os.path.join(out, "t"), "wb") as f:
            f.write(b"earlier")
        entries = [self.shrunk_entry(b"t", flags=8, descriptor="sig"),
                   self.shrunk_entry(b"sub/u", flags=8, descriptor="nosig"),
                   stored(b"after", b"z")]
        run = self.run_archive(self.archive(entries), "out")
        self.assert_output(run, [line(entries[0], unsupported(1)), line(entries[1], unsupported(1)),
                                 line(entries[2], OK)])
        # Making the directories along the path made "sub" before the decoder refused the entry.
        self.assert_tree(out, ["t", "sub/", "after"])
        self.assert_file(os.path.join(out, "t"), b"earlier")


class RealFixture(ExtractCase):
    def test_real_shrunk_stored(self):
        fixture = os.path.join(FIXTURES, "real-shrunk-stored.zip")
        arch = os.path.join(self.tmp, "real.zip")
        shutil.copyfile(fixture, arch)
        with zipfile.ZipFile(arch) as z:
            infos = z.infolist()
        run = self.run_archive(arch, "out")
        lines = run.stdout[len(HEADER):].split(b"\n")
        self.assertEqual(run.stdout[:len(HEADER)], HEADER)
        self.assertEqual(lines[-1], b"")
        self.assertEqual(len(lines) - 1, len(infos))
        out = os.path.join(self.tmp, "out")
        # Seven stored entries, the rest shrunk: every one comes out byte-exact.
        self.assertEqual(sorted({i.compress_type for i in infos}), [0, 1])
        self.assertEqual(sum(i.compress_type == 0 for i in infos), 7)
        for info, got in zip(infos, lines):
            name = info.filename.encode()
            expected_bytes = subprocess.run(["unzip", "-p", arch, info.filename], check=True,
                                            stdout=subprocess.PIPE).stdout
            path = os.path.join(out, info.filename)
            with self.subTest(info.filename):
                self.assertEqual(got + b"\n", line(name, OK, info.compress_type))
                t, d = info.date_time[3:], info.date_time[:3]
                self.assert_file(path, expected_bytes)
                self.assertEqual(os.stat(path).st_mtime, time.mktime((*d, *t, 0, 0, -1)))
        leftovers = [p for p in tree(out) if p not in [i.filename for i in infos]]
        self.assertEqual(leftovers, [])


def zip64_sizes(usize, csize):
    """A ZIP64 extra block with both sizes, as local headers hold it."""
    return struct.pack("<HHQQ", 0x0001, 16, usize, csize)


class DeclaredSizes(ExtractCase):
    """A decoded entry whose CRC-32 matched must have produced the uncompressed
    size it declares (the central one under flag bit 3); otherwise it is bad
    data and ends the walk. Each entry to judge lies after two good ones, so
    that at eight threads a worker extracts it ahead."""

    def check_runs(self, archive, lines, stopped, files):
        for threads in ("1", "8"):
            with self.subTest(threads=threads):
                root = os.path.join(self.tmp, "out-%s-%d" % (threads, len(os.listdir(self.tmp))))
                run = self.run_archive(archive, root, env=dict(os.environ, DEZIP_THREADS=threads))
                self.assert_output(run, lines, stopped)
                self.assert_tree(root, list(files))
                for name, data in files.items():
                    self.assert_file(os.path.join(root, name), data)

    def check_entry(self, what, entry, message, plain=None):
        """`entry` between good neighbours: its line, and its file only when Ok."""
        before = [stored(b"before1", b"one"), deflated(b"before2", b"two " * 1000)]
        after = stored(b"after", b"after")
        with self.subTest(what):
            archive = self.archive(before + [entry, after], name=what.replace(" ", "_") + ".zip")
            files = {"before1": b"one", "before2": b"two " * 1000}
            lines = [line(e, OK) for e in before] + [line(entry, message)]
            stopped = message == BAD_STRUCTURE
            if not stopped:
                lines.append(line(after, OK))
                files["after"] = b"after"
            if message == OK:
                files[entry.name.decode()] = plain
            self.check_runs(archive, lines, stopped, files)

    def test_sizes_that_disagree_with_the_output(self):
        big = noise(1000, 3) * 262
        packed = len(raw_deflate(big))
        cases = [
            ("stored declaring 10 holding 20", stored(b"s", noise(20, 1), uncompressed_size=10,
                                                     central_uncompressed_size=10), BAD_STRUCTURE),
            ("stored declaring 20 holding 20", stored(b"s", noise(20, 1)), OK),
            ("deflated declaring 10 inflating to 262000",
             deflated(b"d", big, uncompressed_size=10, central_uncompressed_size=10), BAD_STRUCTURE),
            ("deflated declaring one byte more", deflated(b"d", big, uncompressed_size=len(big) + 1),
             BAD_STRUCTURE),
            # ZIP64: the size is exact, 4 GiB + 5 is not 5 even modulo 2^32.
            ("ZIP64 stored declaring 4 GiB + 5 holding 5",
             stored(b"z", b"five!", compressed_size=0xFFFFFFFF, uncompressed_size=0xFFFFFFFF,
                    local_extra=zip64_sizes((1 << 32) + 5, 5), central_uncompressed_size=0xFFFFFFFF,
                    central_compressed_size=0xFFFFFFFF,
                    central_extra=zip64_sizes((1 << 32) + 5, 5)), BAD_STRUCTURE),
            ("ZIP64 deflated declaring 10 inflating to 262000",
             deflated(b"z", big, compressed_size=0xFFFFFFFF, uncompressed_size=0xFFFFFFFF,
                      local_extra=zip64_sizes(10, packed), central_compressed_size=packed,
                      central_uncompressed_size=10), BAD_STRUCTURE),
            ("ZIP64 deflated declaring its size",
             deflated(b"z", big, compressed_size=0xFFFFFFFF, uncompressed_size=0xFFFFFFFF,
                      local_extra=zip64_sizes(len(big), packed), central_compressed_size=packed,
                      central_uncompressed_size=len(big)), OK),
            # With a CRC-32 that does not match, that is the error.
            ("stored declaring 10 holding 20, CRC wrong",
             stored(b"s", noise(20, 1), uncompressed_size=10, crc=1234), CRC_ERROR),
            # A local size of 0xFFFFFFFF without its ZIP64 value tells nothing:
            # the central one is declared.
            ("local marker, central size true",
             stored(b"m", noise(50, 2), uncompressed_size=0xFFFFFFFF, central_uncompressed_size=50), OK),
            ("local marker, central size wrong",
             stored(b"m", noise(50, 2), uncompressed_size=0xFFFFFFFF, central_uncompressed_size=49),
             BAD_STRUCTURE),
        ]
        for what, entry, message in cases:
            self.check_entry(what, entry, message, entry.plain)

    def test_descriptor_entries_declare_the_central_size(self):
        # The descriptor's own sizes are not read: only the central one counts.
        plain = noise(3000, 4) * 20
        for kind in ("sig", "nosig"):
            for delta, message in ((0, OK), (1, BAD_STRUCTURE), (-1, BAD_STRUCTURE)):
                entry = deflated(b"f", plain, flags=8, crc=0, compressed_size=0, uncompressed_size=0,
                                 descriptor=kind, central_uncompressed_size=len(plain) + delta)
                self.check_entry("descriptor %s, central size %+d" % (kind, delta), entry, message, plain)

    def test_the_fixture_that_inflates_past_its_size(self):
        # libarchive's test archive: `first` declares 10 bytes and inflates to
        # 262,150 with a matching CRC-32; `second` is never reached.
        fixture = os.path.abspath(os.path.join(FIXTURES, "size-exceeds-declared-deflate.zip"))
        with zipfile.ZipFile(fixture) as z:
            first = z.getinfo("first")
        self.assertEqual((first.file_size, first.compress_type), (10, 8))
        with open(fixture, "rb") as f:
            raw = f.read()
        n, m = struct.unpack("<HH", raw[26:30])
        inflated = zlib.decompress(raw[30 + n + m:30 + n + m + first.compress_size], -15)
        self.assertEqual((len(inflated), zlib.crc32(inflated)), (262150, first.CRC))
        self.check_runs(fixture, [line(b"first", BAD_STRUCTURE, method=8)], True, {})


if __name__ == "__main__":
    unittest.main()
