"""unix_test -- what archives from Unix writers carry, end to end: permission
bits, symbolic links, exact times, directory times; links below the target
that must never be written through; Ctrl-C during the walk; and DOS-host
archives, which must come out exactly as before.

Trees are made here, archived by zip, zip -y, bsdtar and Python's zipfile,
and the extracted tree is compared with the source tree by lstat. Bad inputs
are built field by field (ziptools). Expected values come from the source
tree, the writer or the fields written here, never from dezip.
"""
import calendar
import os
import select
import shutil
import signal
import stat
import struct
import subprocess
import time
import unittest
import zipfile
import zlib

import ziptools
from ziptools import (BUILD, DEZIP, HEADER, Entry, TempDirCase, build_zip, deflated, dezip_on_terminal, dos_stamp,
                      entry_line, exit_status, raw_deflate, read_terminal, run_dezip, stored, tempdir,
                      tree, write_temp_zip)

OK = b"Ok"
WRITE_ERROR = b"Write error!"
CRC_ERROR = b"CRC-Error!"
BAD_STRUCTURE = b"Error in Zip file structure!"
ABORTED = b"Aborted by user!"
WALK_ABORTED = b"Unzipping aborted!\n"
VERBS = {0: b"copying", 8: b"inflating"}

UMASK = 0o022
S_LINK = 0o120000
S_REG = 0o100000
S_DIR = 0o040000


def with_umask(mask):
    return lambda: os.umask(mask)


def shown(name: bytes) -> bytes:
    return name.replace(b"/", b"\\")[:79]


def line(e, message):
    return entry_line(shown(e.name), VERBS[e.method], message)


def unix(entry, mode):
    """The entry as a Unix host writes it: st_mode in the high 16 bits."""
    entry.host = 3
    entry.external_attr = (mode << 16) | (0x10 if stat.S_ISDIR(mode) else 0)
    return entry


def link(name: bytes, text: bytes, **kw):
    return unix(stored(name, text, **kw), S_LINK | 0o777)


def ut(mtime, flags=1, size=None):
    body = struct.pack("<B", flags) + (struct.pack("<I", mtime) if flags & 1 else b"")
    return struct.pack("<HH", 0x5455, len(body) if size is None else size) + body


def ux(atime, mtime, ids=False, size=None):
    """The old Info-ZIP Unix field: uid and gid only in a local header's."""
    body = struct.pack("<II", atime, mtime) + (struct.pack("<HH", 1000, 100) if ids else b"")
    return struct.pack("<HH", 0x5855, len(body) if size is None else size) + body


def pkware(atime, mtime, tail=b""):
    """PKWARE's Unix field: uid, gid and any link or device data after the times."""
    body = struct.pack("<IIHH", atime, mtime, 1000, 100) + tail
    return struct.pack("<HH", 0x000D, len(body)) + body


def ntfs(seconds, hundreds=0, attr_size=24):
    ticks = (seconds + 11644473600) * 10 ** 7 + hundreds
    attr = struct.pack("<QQQ", ticks, ticks, ticks)[:attr_size]
    body = b"\0\0\0\0" + struct.pack("<HH", 1, attr_size) + attr
    return struct.pack("<HH", 0x000A, len(body)) + body


def local_stamp(t, d):
    return time.mktime(((d >> 9) + 1980, (d >> 5) & 15, d & 31, t >> 11, (t >> 5) & 63,
                        (t & 31) * 2, 0, 0, -1))


def snapshot(root):
    """{relative path: (kind, permission bits, link text, mtime in seconds)} by lstat."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, root)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", None, os.readlink(path), int(st.st_mtime))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", None, None, int(st.st_mtime))
            else:
                with open(path, "rb") as f:
                    data = f.read()
                out[rel] = ("file", stat.S_IMODE(st.st_mode), data, int(st.st_mtime))
    return out


class UnixCase(TempDirCase):
    def setUp(self):
        super().setUp()
        self.out = os.path.join(self.tmp, "out")

    def run_entries(self, entries, target="out", umask=UMASK, **kw):
        arch = write_temp_zip(build_zip(entries), self.tmp)
        return run_dezip(arch, target, cwd=self.tmp, preexec_fn=with_umask(umask), **kw)

    def assert_output(self, run, lines, stopped=False):
        expected = HEADER + b"".join(lines) + (WALK_ABORTED if stopped else b"")
        self.assertEqual(run.stdout.decode("latin-1"), expected.decode("latin-1"))
        self.assertEqual(run.returncode, exit_status(expected))

    def assert_link(self, path, text):
        self.assertTrue(os.path.islink(path), path)
        self.assertEqual(os.readlink(path), text)

    def mode(self, path):
        return stat.S_IMODE(os.lstat(path).st_mode)


class PeerArchives(UnixCase):
    """Source trees archived by the peers; the extracted tree must match the
    source in kind, permission bits (less the umask, never setuid, setgid or
    sticky), link text and mtime to the second."""

    MODES = {"run.sh": 0o755, "secret": 0o600, "group": 0o640, "open": 0o777,
             "private-dir-file": 0o700, "setuid": 0o4755, "setgid": 0o2750, "sticky": 0o1644}

    def make_tree(self, links):
        src = os.path.join(self.tmp, "src")
        os.makedirs(os.path.join(src, "doc", "deep", "er"))
        os.makedirs(os.path.join(src, "bin"))
        for i, (name, mode) in enumerate(sorted(self.MODES.items())):
            path = os.path.join(src, "bin" if i % 2 else "doc", name)
            with open(path, "wb") as f:
                f.write(name.encode() * (i + 1))
            os.chmod(path, mode)
            os.utime(path, (0, 1600000001 + 7919 * i))  # odd seconds: no DOS stamp holds them
        with open(os.path.join(src, "doc", "deep", "er", "leaf.txt"), "wb") as f:
            f.write(b"leaf\n" * 100)
        os.utime(os.path.join(src, "doc", "deep", "er", "leaf.txt"), (0, 1234567891))
        if links:
            os.symlink("run.sh", os.path.join(src, "bin", "g++"))
            os.symlink("../doc/deep", os.path.join(src, "bin", "deep"))
            os.symlink("/nonexistent/absolute", os.path.join(src, "dangling"))
            for i, name in enumerate(["bin/g++", "bin/deep", "dangling"]):
                os.utime(os.path.join(src, name), (0, 1500000003 + i), follow_symlinks=False)
        # Directories last, deepest first, so that nothing made later moves them.
        for i, rel in enumerate(["doc/deep/er", "doc/deep", "doc", "bin", ""]):
            os.utime(os.path.join(src, rel), (0, 1400000001 + 1001 * i))
        return src

    def expected(self, src):
        want = {}
        for rel, (kind, mode, data, mtime) in snapshot(src).items():
            if kind == "file":
                mode = mode & 0o777 & ~UMASK
            want[os.path.join("src", rel)] = (kind, mode, data, mtime)
        return want

    def extract(self, arch):
        r = run_dezip(arch, "out", cwd=self.tmp, preexec_fn=with_umask(UMASK))
        self.assertEqual(r.returncode, exit_status(r.stdout))
        self.assertTrue(r.stdout.startswith(HEADER))
        body = r.stdout[len(HEADER):].split(b"\n")[:-1]
        self.assertTrue(body and all(l.endswith(b" ... Ok") for l in body), r.stdout)
        return snapshot(self.out)

    def check(self, src, got, times=True):
        want = self.expected(src)
        want["src"] = ("dir", None, None, int(os.lstat(src).st_mtime))
        self.assertEqual(sorted(got), sorted(want))
        for rel in sorted(want):
            with self.subTest(rel):
                g, w = got[rel], want[rel]
                self.assertEqual(g[:3], w[:3])
                if times:
                    self.assertEqual(g[3], w[3])

    def test_zip_y_bsdtar_and_7z_keep_modes_links_and_times(self):
        # zip and bsdtar give UT times, 7-Zip NTFS ones.
        src = self.make_tree(links=True)
        for tool, cmd in [("zip -y", ["zip", "-qry", "a.zip", "src"]),
                          ("bsdtar", ["bsdtar", "--format", "zip", "-cf", "a.zip", "src"]),
                          ("7z -snl", ["7z", "a", "-tzip", "-snl", "a.zip", "src"])]:
            with self.subTest(tool):
                subprocess.run(cmd, cwd=self.tmp, check=True, stdout=subprocess.DEVNULL)
                got = self.extract(os.path.join(self.tmp, "a.zip"))
                self.check(src, got)
                subprocess.run(["rm", "-rf", self.out, os.path.join(self.tmp, "a.zip")], check=True)

    def test_zip_without_links_keeps_modes_and_times(self):
        src = self.make_tree(links=False)
        subprocess.run(["zip", "-qr", "a.zip", "src"], cwd=self.tmp, check=True)
        self.check(src, self.extract(os.path.join(self.tmp, "a.zip")))

    def test_python_zipfile_modes_through_external_attr(self):
        # zipfile writes no exact time: the DOS stamp (local, 2 s) holds.
        arch = os.path.join(self.tmp, "a.zip")
        cases = [("plain", 0o100644), ("exec", 0o100755), ("owner-only", 0o100700),
                 ("all", 0o100777), ("setuid", 0o104755), ("setgid", 0o102755),
                 ("sticky", 0o101777), ("no-type-bits", 0o000755), ("unwritable", 0o100444)]
        with zipfile.ZipFile(arch, "w") as z:
            for i, (name, mode) in enumerate(cases):
                info = zipfile.ZipInfo(name, date_time=(2003, 4, 5, 6, 7, 8 + 2 * i))
                info.create_system = 3
                info.external_attr = mode << 16
                z.writestr(info, name * 3)
            info = zipfile.ZipInfo("to-exec", date_time=(2003, 4, 5, 6, 7, 8))
            info.create_system = 3
            info.external_attr = (S_LINK | 0o777) << 16
            z.writestr(info, "exec")
        for mask in (0o022, 0o077):
            with self.subTest(umask=oct(mask)):
                r = run_dezip(arch, "out", cwd=self.tmp, preexec_fn=with_umask(mask))
                self.assertEqual(r.stdout.count(b" ... Ok\n"), len(cases) + 1, r.stdout)
                for i, (name, mode) in enumerate(cases):
                    path = os.path.join(self.out, name)
                    # Only a regular-file mode counts; without one, new files' 0666.
                    bits = mode & 0o777 if stat.S_ISREG(mode) else 0o666
                    self.assertEqual(self.mode(path), bits & ~mask, name)
                    self.assertEqual(os.stat(path).st_mtime,
                                     time.mktime((2003, 4, 5, 6, 7, 8 + 2 * i, 0, 0, -1)))
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), name.encode() * 3)
                self.assert_link(os.path.join(self.out, "to-exec"), "exec")
                self.assertEqual(os.lstat(os.path.join(self.out, "to-exec")).st_mtime,
                                 time.mktime((2003, 4, 5, 6, 7, 8, 0, 0, -1)))
                subprocess.run(["rm", "-rf", self.out], check=True)


class Permissions(UnixCase):
    def test_entry_mode_replaces_an_earlier_files_bits_dos_mode_keeps_them(self):
        os.mkdir(self.out)
        for name in ("unix", "dos"):
            with open(os.path.join(self.out, name), "wb") as f:
                f.write(b"earlier")
            os.chmod(os.path.join(self.out, name), 0o600)
        entries = [unix(stored(b"unix", b"new"), S_REG | 0o755), stored(b"dos", b"new")]
        run = self.run_entries(entries)
        self.assert_output(run, [line(e, OK) for e in entries])
        self.assertEqual(self.mode(os.path.join(self.out, "unix")), 0o755)
        self.assertEqual(self.mode(os.path.join(self.out, "dos")), 0o600)

    def test_a_narrow_mode_is_there_from_the_creation_on(self):
        # A large entry, stopped while its file is being written: already 0600.
        big = 64 << 20
        e = unix(Entry(name=b"big", data=raw_deflate(bytes(big), 1), method=8,
                       uncompressed_size=big, crc=zlib.crc32(bytes(big))), S_REG | 0o600)
        arch = write_temp_zip(build_zip([e]), self.tmp)
        p = subprocess.Popen([os.path.abspath(DEZIP)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             cwd=self.tmp, preexec_fn=with_umask(0))
        try:
            p.stdin.write(os.fsencode(arch) + b"\nout\n")
            p.stdin.close()
            seen = set()
            deadline = time.monotonic() + 60
            while p.poll() is None and time.monotonic() < deadline:
                try:
                    for name in os.listdir(self.out):
                        seen.add(self.mode(os.path.join(self.out, name)))
                except FileNotFoundError:
                    pass
            p.wait(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdout.close()
        self.assertEqual(self.mode(os.path.join(self.out, "big")), 0o600)
        self.assertEqual(seen - {0o600}, set(), "never wider than it ends")


class Links(UnixCase):
    def test_link_entries(self):
        long_text = b"x/" * 2047 + b"y"  # 4095 bytes: the longest the host takes
        cases = [
            ("relative", link(b"rel", b"target.txt"), OK, "target.txt"),
            ("absolute", link(b"abs", b"/etc/hostname"), OK, "/etc/hostname"),
            ("dangling", link(b"dang", b"no/such/file"), OK, "no/such/file"),
            ("deflated", unix(deflated(b"defl", b"some/where"), S_LINK | 0o777), OK, "some/where"),
            ("in a new directory", link(b"new/dir/l", b"../x"), OK, "../x"),
            ("longest", link(b"longest", long_text), OK, long_text.decode()),
            ("empty", link(b"empty", b""), WRITE_ERROR, None),
            ("NUL inside", link(b"nul", b"a\0b"), WRITE_ERROR, None),
            ("too long", link(b"long", b"x" * 4096), WRITE_ERROR, None),
            ("far too long", unix(deflated(b"huge", b"y" * 100000), S_LINK | 0o777), WRITE_ERROR, None),
            ("bad CRC", link(b"crc", b"target", crc=0x12345678), CRC_ERROR, None),
        ]
        entries = [e for _, e, _, _ in cases]
        run = self.run_entries(entries)
        self.assert_output(run, [line(e, m) for _, e, m, _ in cases])
        for what, e, message, text in cases:
            with self.subTest(what):
                path = os.path.join(self.out, e.name.decode())
                if text is None:
                    self.assertFalse(os.path.lexists(path))
                else:
                    self.assert_link(path, text)
        # No temporary link is left beside any of them.
        self.assertEqual(sorted(p for p in tree(self.out) if ".dezip-" in p), [])

    def test_a_link_replaces_an_earlier_file_or_link_never_a_directory(self):
        os.makedirs(os.path.join(self.out, "dir", "inside"))
        with open(os.path.join(self.out, "file"), "wb") as f:
            f.write(b"earlier")
        os.symlink("old-target", os.path.join(self.out, "oldlink"))
        entries = [link(b"file", b"t1"), link(b"oldlink", b"t2"), link(b"dir", b"t3")]
        run = self.run_entries(entries)
        self.assert_output(run, [line(entries[0], OK), line(entries[1], OK), line(entries[2], WRITE_ERROR)])
        self.assert_link(os.path.join(self.out, "file"), "t1")
        self.assert_link(os.path.join(self.out, "oldlink"), "t2")
        self.assertTrue(os.path.isdir(os.path.join(self.out, "dir", "inside")))
        self.assertEqual(tree(self.out), ["dir/", "dir/inside/", "file", "oldlink"])

    def test_a_failed_link_keeps_the_earlier_file(self):
        os.mkdir(self.out)
        with open(os.path.join(self.out, "f"), "wb") as f:
            f.write(b"earlier")
        entries = [link(b"f", b"", crc=0), link(b"f", b"x", crc=1)]
        run = self.run_entries(entries)
        self.assert_output(run, [line(entries[0], WRITE_ERROR), line(entries[1], CRC_ERROR)])
        with open(os.path.join(self.out, "f"), "rb") as f:
            self.assertEqual(f.read(), b"earlier")
        self.assertEqual(tree(self.out), ["f"])


class NeverThroughALink(UnixCase):
    """Below the target no link is followed, whoever made it."""

    def outside(self):
        path = os.path.join(self.tmp, "outside")
        os.mkdir(path)
        return path

    def test_archive_links_then_entries_through_them(self):
        outside = self.outside()
        cases = [
            # (entries, expected messages)
            ([link(b"up", b".."), stored(b"up/x", b"escaped")], [OK, WRITE_ERROR]),
            ([link(b"abs", os.fsencode(outside)), stored(b"abs/passwd", b"root::0:0")], [OK, WRITE_ERROR]),
            ([link(b"deep", os.fsencode(outside)), stored(b"deep/a/b/c", b"made on the way")],
             [OK, WRITE_ERROR]),
            # A link to a directory is no directory made: neither it nor one through it.
            ([link(b"dl", os.fsencode(outside)), stored(b"dl/", b""), stored(b"dl/sub/", b"")],
             [OK, WRITE_ERROR, WRITE_ERROR]),
            ([link(b"ll", os.fsencode(outside)), link(b"ll/l2", b"/etc")], [OK, WRITE_ERROR]),
            ([link(b"a", b"b"), link(b"b", os.fsencode(outside)), stored(b"a/f", b"chain")], [OK, OK, WRITE_ERROR]),
        ]
        for entries, messages in cases:
            with self.subTest(entries[0].name):
                run = self.run_entries(entries)
                self.assert_output(run, [line(e, m) for e, m in zip(entries, messages)])
                self.assertEqual(os.listdir(outside), [])
                self.assertEqual(sorted(os.listdir(self.tmp)), ["a.zip", "out", "outside"])
                subprocess.run(["rm", "-rf", self.out], check=True)

    def test_links_that_were_there_before(self):
        outside = self.outside()
        with open(os.path.join(outside, "victim"), "wb") as f:
            f.write(b"must stay")
        os.mkdir(self.out)
        os.symlink(outside, os.path.join(self.out, "pre"))
        os.symlink(os.path.join(outside, "victim"), os.path.join(self.out, "final"))
        before = os.lstat(outside).st_mtime_ns
        entries = [stored(b"pre/new", b"through"), stored(b"pre/victim", b"overwritten"),
                   stored(b"pre/sub/", b""), stored(b"pre/x/y/z", b"deep"),
                   stored(b"final", b"replaces the link")]
        run = self.run_entries(entries)
        self.assert_output(run, [line(entries[0], WRITE_ERROR), line(entries[1], WRITE_ERROR),
                                 line(entries[2], WRITE_ERROR), line(entries[3], WRITE_ERROR),
                                 line(entries[4], OK)])
        self.assertEqual(sorted(os.listdir(outside)), ["victim"])
        with open(os.path.join(outside, "victim"), "rb") as f:
            self.assertEqual(f.read(), b"must stay")
        self.assertEqual(os.lstat(outside).st_mtime_ns, before, "no directory time set through the link")
        final = os.path.join(self.out, "final")
        self.assertFalse(os.path.islink(final))
        with open(final, "rb") as f:
            self.assertEqual(f.read(), b"replaces the link")
        self.assert_link(os.path.join(self.out, "pre"), outside)

    def test_the_target_as_typed_may_hold_links(self):
        real = os.path.join(self.tmp, "real")
        os.makedirs(os.path.join(real, "existing"))
        os.symlink(real, os.path.join(self.tmp, "via"))
        os.symlink("existing", os.path.join(real, "alias"))
        entries = [stored(b"f", b"one"), stored(b"d/g", b"two")]
        for target in ("via", "via/existing", "via/alias", "via/alias/new"):
            with self.subTest(target):
                run = self.run_entries(entries, target=target)
                self.assert_output(run, [line(e, OK) for e in entries])
                base = os.path.join(self.tmp, target)
                with open(os.path.join(base, "d", "g"), "rb") as f:
                    self.assertEqual(f.read(), b"two")
        self.assertEqual(tree(real), ["alias/", "d/", "d/g", "existing/", "existing/d/", "existing/d/g",
                                      "existing/f", "existing/new/", "existing/new/d/",
                                      "existing/new/d/g", "existing/new/f", "f"])


class WithoutOpenat2(NeverThroughALink, Links):
    """The link tests again where openat2 is missing: the resolution one
    component at a time must refuse the same links."""

    def setUp(self):
        super().setUp()
        tool = os.path.abspath(os.path.join(BUILD, "without_openat2"))
        probe = subprocess.run([tool, "/bin/true"])
        if probe.returncode != 0:
            self.skipTest("no seccomp filter here")
        self._wrapper_dir = tempdir()  # apart from the trees the tests compare
        wrapper = os.path.join(self._wrapper_dir.name, "dezip")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec "%s" "%s" "$@"\n' % (tool, os.path.abspath(DEZIP)))
        os.chmod(wrapper, 0o755)
        self.saved = ziptools.DEZIP
        ziptools.DEZIP = wrapper

    def tearDown(self):
        ziptools.DEZIP = self.saved
        self._wrapper_dir.cleanup()
        super().tearDown()


class ExactTimes(UnixCase):
    DOS = dos_stamp(2011, 11, 11, 11, 11, 10)
    T1 = 1700000001
    T2 = 1300000003
    T3 = 1509509517
    T4 = 1234567891
    LATE = [0x81C94B01, 4260211200, 0xFFFFFFFF]  # 2039-01-01, 2105-01-01, 2106-02-07: the top bit set

    def entry(self, name, local=b"", central=b""):
        t, d = self.DOS
        return stored(name, name, dos_time=t, dos_date=d, local_extra=local, central_extra=central)

    def test_field_rules(self):
        dos = local_stamp(*self.DOS)
        bad_ut_overrun = struct.pack("<HHB", 0x5455, 9, 1) + struct.pack("<i", self.T1)
        cases = [
            ("local UT", b"", ut(self.T1), b"", self.T1),
            ("central UT", b"", b"", ut(self.T1), self.T1),
            ("local UT before central", b"", ut(self.T1, flags=3) + struct.pack("<i", 5), ut(self.T2), self.T1),
            ("UT after another block", b"", b"\x99\x99\x02\x00ab" + ut(self.T2), b"", self.T2),
            ("UT of the wrong length", b"", ut(self.T1, size=3)[:7], b"", dos),
            ("UT without its mtime bit", b"", ut(self.T1, flags=2) + struct.pack("<i", 7), b"", dos),
            ("UT running past the field", b"", bad_ut_overrun, b"", dos),
            ("NTFS", b"", ntfs(self.T2, 1234567), b"", (self.T2, 123456700)),
            ("central NTFS", b"", b"", ntfs(self.T2), self.T2),
            ("UT before NTFS", b"", ntfs(self.T2), ut(self.T1), self.T1),
            ("NTFS too short", b"", ntfs(self.T2, attr_size=16), b"", dos),
            ("local UX", b"", ux(5, self.T3, ids=True), b"", self.T3),
            ("central UX", b"", b"", ux(5, self.T3), self.T3),
            ("local UX before central", b"", ux(5, self.T3, ids=True), ux(5, self.T2), self.T3),
            ("NTFS before UX", b"", ux(5, self.T3, ids=True), ntfs(self.T2), self.T2),
            ("UX of 7 bytes", b"", ux(5, self.T3, size=7)[:11], b"", dos),
            ("local PKWARE", b"", pkware(5, self.T4), b"", self.T4),
            ("central PKWARE with a link's text", b"", b"", pkware(5, self.T4, b"target"), self.T4),
            ("local PKWARE before central", b"", pkware(5, self.T4), pkware(5, self.T2), self.T4),
            ("UX before PKWARE", b"", pkware(5, self.T4), ux(5, self.T3), self.T3),
            ("none", b"", b"", b"", dos),
        ]
        for i, late in enumerate(self.LATE):
            cases += [("UT %d" % i, b"", ut(late), b"", late), ("UX %d" % i, b"", ux(5, late, ids=True), b"", late),
                      ("PKWARE %d" % i, b"", pkware(5, late), b"", late)]
        entries = [self.entry(("f%d" % i).encode(), l, c) for i, (_, _, l, c, _) in enumerate(cases)]
        for threads in ("1", "8"):
            shutil.rmtree(self.out, ignore_errors=True)
            run = self.run_entries(entries, env=dict(os.environ, DEZIP_THREADS=threads))
            self.assert_output(run, [line(e, OK) for e in entries])
            for (what, _, _, _, want), e in zip(cases, entries):
                with self.subTest(what, threads=threads):
                    st = os.stat(os.path.join(self.out, e.name.decode()))
                    if isinstance(want, tuple):
                        self.assertEqual(st.st_mtime_ns, want[0] * 10 ** 9 + want[1])
                    else:
                        self.assertEqual(st.st_mtime, want)

    def test_times_past_2038_as_bsdtar_and_7z_read_them(self):
        # bsdtar reads the local UT and UX fields, 7-Zip the central UT, UX
        # and PKWARE ones: each entry's time comes from a peer that reads it.
        by = {}
        entries = []
        for i, mtime in enumerate([self.T1] + self.LATE):
            for kind, local, central, peers in [
                    ("ut", ut(mtime), ut(mtime), ("bsdtar", "7z")),
                    ("ux-local", ux(5, mtime, ids=True), b"", ("bsdtar",)),
                    ("ux-central", b"", ux(5, mtime), ("7z",)),
                    ("pkware-central", b"", pkware(5, mtime, b"x"), ("7z",))]:
                name = "%s-%d" % (kind, i)
                by[name] = peers
                entries.append(self.entry(name.encode(), local, central))
        arch = write_temp_zip(build_zip(entries), self.tmp)
        fixture = os.path.abspath(os.path.join(ziptools.FIXTURES, "time-osx.zip"))
        peers = {}
        for peer, cmd in [("bsdtar", ["bsdtar", "-xf", arch]), ("7z", ["7z", "x", "-y", arch])]:
            d = os.path.join(self.tmp, peer)
            os.mkdir(d)
            subprocess.run(cmd, cwd=d, check=True, stdout=subprocess.DEVNULL)
            subprocess.run(cmd[:-1] + [fixture], cwd=d, check=True, stdout=subprocess.DEVNULL)
            peers[peer] = {n: os.stat(os.path.join(d, n)).st_mtime for n in list(by) + ["test.txt"]}
        # Go's own test of this archive expects 2017-10-31 21:11:57 -07:00.
        self.assertEqual(peers["bsdtar"]["test.txt"], 1509509517)
        self.assertEqual(peers["7z"]["test.txt"], 1509509517)
        for threads in ("1", "8"):
            for archive, names in [(arch, list(by)), (fixture, ["test.txt"])]:
                shutil.rmtree(self.out, ignore_errors=True)
                r = run_dezip(archive, "out", cwd=self.tmp, env=dict(os.environ, DEZIP_THREADS=threads))
                self.assertEqual(r.stdout.count(b" ... Ok\n"), len(names), r.stdout)
                for name in names:
                    with self.subTest(name, threads=threads):
                        got = os.stat(os.path.join(self.out, name)).st_mtime
                        for peer in by.get(name, ("bsdtar", "7z")):
                            self.assertEqual(got, peers[peer][name], peer)

    def test_utc_times_do_not_move_with_the_time_zone(self):
        entries = [self.entry(b"exact", ut(self.T1)), self.entry(b"dos")]
        got = {}
        for zone in ("UTC0", "EST5", "JST-9"):
            r = self.run_entries(entries, env=dict(os.environ, TZ=zone))
            self.assert_output(r, [line(e, OK) for e in entries])
            got[zone] = tuple(os.stat(os.path.join(self.out, n)).st_mtime for n in ("exact", "dos"))
        self.assertEqual({g[0] for g in got.values()}, {self.T1})
        # The DOS stamp is local time: 14 hours apart between EST and JST.
        self.assertEqual(got["EST5"][1] - got["JST-9"][1], 14 * 3600)


class DirectoryTimes(UnixCase):
    def test_entries_get_their_times_after_everything_is_written(self):
        t1, t2, t3 = 1111111111, 1222222223, 1333333335
        entries = [
            unix(stored(b"d/", b"", local_extra=ut(t1)), S_DIR | 0o755),
            unix(stored(b"d/sub/", b"", local_extra=ut(t2)), S_DIR | 0o755),
            stored(b"d/sub/file", b"written after the directory entry"),
            stored(b"d/new/in-new", b"in a directory made on the way"),
            stored(b"d/sub/deeper/", b"", dos_time=dos_stamp(2004, 2, 29, 23, 59, 58)[0],
                   dos_date=dos_stamp(2004, 2, 29, 23, 59, 58)[1]),
            stored(b"d/sub/deeper/x", b"x"),
            unix(stored(b"e/", b"", central_extra=ut(t3)), S_DIR | 0o700),
        ]
        started = time.time()
        run = self.run_entries(entries)
        self.assert_output(run, [line(e, OK) for e in entries])
        times = {rel: os.stat(os.path.join(self.out, rel)).st_mtime
                 for rel in ("d", "d/sub", "d/sub/deeper", "e", "d/new")}
        self.assertEqual(times["d"], t1)
        self.assertEqual(times["d/sub"], t2)
        self.assertEqual(times["d/sub/deeper"], time.mktime((2004, 2, 29, 23, 59, 58, 0, 0, -1)))
        self.assertEqual(times["e"], t3)
        self.assertGreaterEqual(times["d/new"], int(started) - 1, "made on the way: time of extraction")

    def test_times_are_set_after_a_walk_that_stopped(self):
        t1 = 1111111111
        broken = stored(b"d/broken", b"x", offset_override=999999)
        entries = [stored(b"d/", b"", local_extra=ut(t1)), stored(b"d/f", b"f"), broken,
                   stored(b"d/never", b"n")]
        run = self.run_entries(entries)
        self.assert_output(run, [line(entries[0], OK), line(entries[1], OK), line(broken, BAD_STRUCTURE)],
                           stopped=True)
        self.assertEqual(os.stat(os.path.join(self.out, "d")).st_mtime, t1)
        self.assertEqual(tree(self.out), ["d/", "d/f"])


class Missed(Exception):
    """A stop that landed after the entry it was meant for."""


class CtrlC(UnixCase):
    """SIGINT during the walk is the abort key: seen by the engine's next
    look for ESC, or else at the end of the entry in progress."""

    BIG = 256 << 20

    def start(self, arch, terminal):
        if terminal:
            p, master, slave = dezip_on_terminal(self.tmp)
            os.close(slave)
            os.write(master, os.fsencode(arch) + b"\nout\n")
            return p, master
        p = subprocess.Popen([os.path.abspath(DEZIP)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=self.tmp)
        p.stdin.write(os.fsencode(arch) + b"\nout\n")
        p.stdin.flush()
        return p, None

    def stop_inside(self, p, done, entry, size, temp_only=False):
        """SIGSTOP once `done` is there and `entry` is being written: its file
        (with temp_only, only the temporary file beside an earlier one).
        Raises Missed when the stop came too late, the file being whole or
        gone by then, as a loaded machine can make happen."""
        def writing():
            names = os.listdir(self.out) if os.path.isdir(self.out) else []
            if done not in names:
                return []
            return [n for n in names
                    if (n == entry and not temp_only) or n.startswith("." + entry + ".dezip-")]

        deadline = time.monotonic() + 60
        while not writing():
            self.assertIsNone(p.poll(), "dezip ended before the entry was under way")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.001)
        os.kill(p.pid, signal.SIGSTOP)
        for name in writing():
            try:
                if os.path.getsize(os.path.join(self.out, name)) < size:
                    return
            except FileNotFoundError:
                pass
        raise Missed()

    def attempts(self, body):
        """Runs body until one of its stops lands inside the entry meant."""
        for _ in range(10):
            shutil.rmtree(self.out, ignore_errors=True)
            try:
                return body()
            except Missed:
                continue
        self.fail("no stop landed inside the entry in 10 attempts")

    def read_all(self, p, master):
        if master is None:
            out, _ = p.communicate(timeout=60)
            return out
        seen = read_terminal(master, quiet=30)
        p.wait(timeout=60)
        os.close(master)
        return seen.replace(b"\r\n", b"\n")

    def big_deflated(self):
        return Entry(name=b"big", data=raw_deflate(bytes(self.BIG), 1), method=8,
                     uncompressed_size=self.BIG, crc=zlib.crc32(bytes(self.BIG)))

    def test_ctrl_c_on_a_terminal_during_a_large_entry_is_the_abort_key(self):
        first, after = stored(b"first", b"before"), stored(b"after", b"never")
        big = self.big_deflated()
        arch = write_temp_zip(build_zip([first, big, after]), self.tmp)
        self.attempts(lambda: self.ctrl_c_on_a_terminal(arch, first, big))

    def ctrl_c_on_a_terminal(self, arch, first, big):
        os.mkdir(self.out)
        with open(os.path.join(self.out, "big"), "wb") as f:
            f.write(b"earlier")
        p, master = self.start(arch, terminal=True)
        try:
            # Ctrl-C makes the terminal drop output not yet read: read up to
            # the big entry's line first.
            seen = b""
            started = entry_line(b"big", b"inflating", b"")[:-1]
            deadline = time.monotonic() + 60
            while started not in seen and time.monotonic() < deadline:
                if select.select([master], [], [], 1)[0]:
                    seen += os.read(master, 4096)
            self.stop_inside(p, "first", "big", self.BIG, temp_only=True)
            os.write(master, b"\x03")  # the line discipline sends SIGINT, held until SIGCONT
            time.sleep(0.05)
            os.kill(p.pid, signal.SIGCONT)
            seen = (seen + self.read_all(p, master)).replace(b"\r\n", b"\n")
        except Missed:
            os.close(master)
            raise
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        tail = line(first, OK) + line(big, ABORTED) + WALK_ABORTED
        self.assertTrue(seen.endswith(tail), seen)
        self.assertEqual(p.returncode, exit_status(seen))
        self.assertEqual(tree(self.out), ["big", "first"])
        with open(os.path.join(self.out, "big"), "rb") as f:
            self.assertEqual(f.read(), b"earlier")

    def test_sigint_during_a_stored_entry_stops_at_its_end(self):
        # The stored copy never looks for ESC: the entry ends Ok, the walk stops.
        first, after = stored(b"first", b"before"), stored(b"after", b"never")
        big = stored(b"big", bytes(self.BIG // 2))
        arch = write_temp_zip(build_zip([first, big, after]), self.tmp)
        returncode, out = self.attempts(lambda: self.sigint_on_pipes(arch, self.BIG // 2))
        self.assertEqual(out, HEADER + line(first, OK) + line(big, OK) + WALK_ABORTED)
        self.assertEqual(returncode, exit_status(out))
        self.assertEqual(tree(self.out), ["big", "first"])
        self.assertEqual(os.path.getsize(os.path.join(self.out, "big")), self.BIG // 2)

    def test_sigint_during_a_deflated_entry_on_pipes(self):
        first, after = stored(b"first", b"before"), stored(b"after", b"never")
        big = self.big_deflated()
        arch = write_temp_zip(build_zip([first, big, after]), self.tmp)
        returncode, out = self.attempts(lambda: self.sigint_on_pipes(arch, self.BIG))
        self.assertEqual(out, HEADER + line(first, OK) + line(big, ABORTED) + WALK_ABORTED)
        self.assertEqual(returncode, exit_status(out))
        self.assertEqual(tree(self.out), ["first"])

    def sigint_on_pipes(self, arch, size):
        """SIGINT while the entry `big` (of `size` bytes) after `first` is
        written, answers and output on pipes: dezip's exit code and output."""
        p, _ = self.start(arch, terminal=False)
        try:
            self.stop_inside(p, "first", "big", size)
            os.kill(p.pid, signal.SIGINT)
            os.kill(p.pid, signal.SIGCONT)
            out = self.read_all(p, None)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdin.close()
        return p.returncode, out


class DosArchivesUnchanged(UnixCase):
    """DOS-host archives know no modes, links or exact times: transcript, tree,
    contents, modes and file times are what the DOS fields alone give, whatever
    their external attributes' high bits hold."""

    def test_dos_host_entries_are_plain_files(self):
        t, d = dos_stamp(1999, 12, 31, 23, 59, 58)
        junk_modes = [S_LINK | 0o777, S_REG | 0o4755, S_DIR | 0o700, S_REG | 0o700]
        entries = []
        for i, mode in enumerate(junk_modes):
            e = stored(b"dir/f%d" % i, b"data %d" % i, dos_time=t, dos_date=d)
            e.host = 0
            e.external_attr = (mode << 16) | 0x20
            entries.append(e)
        entries.append(deflated(b"dir/sub/text.txt", b"text " * 1000, dos_time=t, dos_date=d))
        entries.append(stored(b"empty/", b"", dos_time=t, dos_date=d))
        for umask in (0o022, 0o077):
            with self.subTest(umask=oct(umask)):
                run = self.run_entries(entries, umask=umask)
                self.assert_output(run, [line(e, OK) for e in entries])
                self.assertEqual(tree(self.out), ["dir/", "dir/f0", "dir/f1", "dir/f2", "dir/f3",
                                                  "dir/sub/", "dir/sub/text.txt", "empty/"])
                for e in entries[:-1]:
                    path = os.path.join(self.out, e.name.decode())
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), e.plain if e.plain is not None else e.data)
                    self.assertFalse(os.path.islink(path))
                    self.assertEqual(self.mode(path), 0o666 & ~umask)
                    self.assertEqual(os.stat(path).st_mtime, local_stamp(t, d))
                subprocess.run(["rm", "-rf", self.out], check=True)


if __name__ == "__main__":
    unittest.main()
