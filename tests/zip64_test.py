"""zip64_test -- ZIP64 archives and directories that end early, end to end on the real binary.

Archives come from real writers (Info-ZIP zip -fz, Python's zipfile) or are
built here field by field; the expected bytes are always the inputs. The
cases over 4 GiB live in zip64_big_test.py.
"""
import os
import struct
import subprocess
import unittest
import zipfile
import zlib

from ziptools import (CENTRAL_SIG, END_SIG, HEADER, LOCAL_SIG, Entry, TempDirCase, Unseekable,
                      build_zip, entry_line, exit_status, run_dezip, stored, tree, write_temp_zip, write_tree)

OK = b"Ok"
READ_ERROR = b"Read error!"
BAD_STRUCTURE = b"Error in Zip file structure!"
ABORTED_WALK = b"Unzipping aborted!\n"
BAD_STRUCTURE_END = BAD_STRUCTURE + b"\n"
UNREADABLE_END = b"Error reading Zipfile!\n"
MARK32 = 0xFFFFFFFF
VERBS = {0: b"copying", 8: b"inflating"}


def text(n, seed):
    out = bytearray()
    x = seed
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += b"%08d line of text\n" % (x % 100000000)
    return bytes(out[:n])


def zip64_extra(*values):
    data = b"".join(struct.pack("<Q", v) for v in values)
    return struct.pack("<HH", 1, len(data)) + data


def zip64_end(cd_start, cd_size, count, record_at, locator_points_at=None, record_sig=b"PK\x06\x06"):
    """ZIP64 end record at `record_at`, its locator, and a classic end record of markers."""
    record = record_sig + struct.pack("<QHHIIQQQQ", 44, 45, 45, 0, 0, count, count, cd_size, cd_start)
    where = record_at if locator_points_at is None else locator_points_at
    locator = b"PK\x06\x07" + struct.pack("<IQI", 0, where, 1)
    end = END_SIG + struct.pack("<HHHHIIH", 0, 0, 0xFFFF, 0xFFFF, MARK32, MARK32, 0)
    return record + locator + end


def zip64_archive(members, central_extra=None, local_extra=None, local_sizes=None, count=None,
                  cd_size=None, locator_points_at=None, record_sig=b"PK\x06\x06", offsets=None):
    """Stored members (name, data) with every central size and offset in ZIP64 fields
    and ZIP64 local sizes. The keyword arguments replace single fields with wrong ones:
    central_extra / local_extra / local_sizes / offsets map a member's index to a value."""
    central_extra = central_extra or {}
    local_extra = local_extra or {}
    local_sizes = local_sizes or {}
    offsets = offsets or {}
    out = bytearray()
    starts = []
    for i, (name, data) in enumerate(members):
        crc = zlib.crc32(data)
        starts.append(len(out))
        lextra = local_extra.get(i, zip64_extra(len(data), len(data)))
        csize, usize = local_sizes.get(i, (MARK32, MARK32))
        out += LOCAL_SIG + struct.pack("<HHHHHIIIHH", 45, 0, 0, 0x6000, 0x50CF, crc, csize, usize,
                                       len(name), len(lextra)) + name + lextra + data
    cd_start = len(out)
    for i, (name, data) in enumerate(members):
        cextra = central_extra.get(i, zip64_extra(len(data), len(data), offsets.get(i, starts[i])))
        out += CENTRAL_SIG + struct.pack("<BBHHHHHIIIHHHHHII", 45, 3, 45, 0, 0, 0x6000, 0x50CF,
                                         zlib.crc32(data), MARK32, MARK32, len(name), len(cextra), 0,
                                         0, 0, 0o100644 << 16, MARK32) + name + cextra
    size = len(out) - cd_start if cd_size is None else cd_size
    out += zip64_end(cd_start, size, len(members) if count is None else count, len(out),
                     locator_points_at, record_sig)
    return bytes(out)


def line(name, message, method=0):
    return entry_line(name.replace(b"/", b"\\")[:79], VERBS[method], message)


class Case(TempDirCase):
    def write(self, data, name="a.zip"):
        return write_temp_zip(data, self.tmp, name)

    def extract(self, archive, target="out"):
        return run_dezip(archive, os.path.join(self.tmp, target), cwd=self.tmp)

    def assert_run(self, run, lines, closing=b""):
        self.assertEqual(run.stdout.decode("latin-1"),
                         (HEADER + b"".join(lines) + closing).decode("latin-1"))
        self.assertEqual(run.returncode, exit_status(HEADER + b"".join(lines) + closing))

    def assert_files(self, root, files):
        """`files` maps relative names to bytes; nothing else is in the tree."""
        expected = set()
        for name in files:
            parts = name.decode().split("/")
            expected.add("/".join(parts))
            for k in range(1, len(parts)):
                expected.add("/".join(parts[:k]) + "/")
        self.assertEqual(tree(root), sorted(expected))
        for name, data in files.items():
            with open(os.path.join(root, name.decode()), "rb") as f:
                self.assertEqual(f.read(), data, name)


def lines_of(archive, message=OK):
    """Every entry's "Ok" line, names and methods as Python's zipfile reads them."""
    with zipfile.ZipFile(archive) as z:
        return [line(i.filename.encode(), message, i.compress_type) for i in z.infolist()]


FILES = {b"a.txt": b"hello\n", b"b.txt": text(50000, 1), b"sub/c.bin": os.urandom(3000), b"empty": b""}


class RealWriters(Case):
    def test_info_zip_forced_zip64(self):
        # zip -fz writes ZIP64 end records and ZIP64 sizes in local headers.
        src = os.path.join(self.tmp, "src")
        write_tree(src, FILES)
        for options in (["-fz"], ["-fz", "-0"]):
            with self.subTest(options=options):
                archive = os.path.join(self.tmp, "fz%d.zip" % len(options))
                subprocess.run(["zip", "-q", "-D"] + options + [archive] + [n.decode() for n in FILES],
                               cwd=src, check=True)
                out = "out%d" % len(options)
                self.assert_run(self.extract(archive, out), lines_of(archive))
                self.assert_files(os.path.join(self.tmp, out), FILES)

    def test_python_forced_zip64(self):
        # Local ZIP64 sizes; to an unseekable stream also ZIP64 data descriptors (8-byte sizes).
        for seekable in (True, False):
            for method in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
                with self.subTest(seekable=seekable, method=method):
                    sink = Unseekable() if not seekable else None
                    path = os.path.join(self.tmp, "py%d%d.zip" % (seekable, method))
                    with zipfile.ZipFile(path if seekable else sink, "w", method) as z:
                        for name, data in FILES.items():
                            with z.open(name.decode(), "w", force_zip64=True) as f:
                                f.write(data)
                    if not seekable:
                        with open(path, "wb") as f:
                            f.write(sink.buf)
                    out = "py%d%d" % (seekable, method)
                    self.assert_run(self.extract(path, out), lines_of(path))
                    self.assert_files(os.path.join(self.tmp, out), FILES)

    def test_python_more_than_65535_entries(self):
        files = {b"d%02d/f%05d" % (i % 50, i): b"%d\n" % i for i in range(70000)}
        path = os.path.join(self.tmp, "many.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
            for name, data in files.items():
                z.writestr(name.decode(), data)
        with open(path, "rb") as f:
            f.seek(-22, 2)
            self.assertEqual(f.read(12)[8:12], b"\xff\xff\xff\xff", "counts hold the ZIP64 marker")
        run = self.extract(path)
        self.assertEqual(run.stdout.count(b" ... Ok\n"), 70000)
        self.assertEqual(run.stdout[-40:].split(b"\n")[-2][-2:], b"Ok")
        self.assert_files(os.path.join(self.tmp, "out"), files)


class SparseArchives(Case):
    def test_entries_beyond_4_gib(self):
        # A hole of 5 GiB (sparse: no disk used) in front of the entries, so
        # that every local-header offset and the directory start need 64 bits.
        members = [(b"one.txt", b"first\n"), (b"two/three.bin", os.urandom(5000))]
        body = zip64_archive(members)
        hole = 5 << 30
        data = bytearray(body)
        # Every offset and the directory start move by the hole.
        record = data.rindex(b"PK\x06\x06")
        start, = struct.unpack_from("<Q", data, record + 48)
        struct.pack_into("<Q", data, record + 48, start + hole)
        struct.pack_into("<Q", data, len(data) - 22 - 20 + 8, record + hole)
        at = start
        while data[at:at + 4] == CENTRAL_SIG:
            n, m, k = struct.unpack_from("<HHH", data, at + 28)
            offset_at = at + 46 + n + 4 + 16
            old, = struct.unpack_from("<Q", data, offset_at)
            struct.pack_into("<Q", data, offset_at, old + hole)
            at += 46 + n + m + k
        path = os.path.join(self.tmp, "sparse.zip")
        with open(path, "wb") as f:
            f.truncate(hole)
            f.seek(hole)
            f.write(data)
        run = self.extract(path)
        self.assert_run(run, [line(b"one.txt", OK), line(b"two/three.bin", OK)])
        self.assert_files(os.path.join(self.tmp, "out"), dict(members))


class PrefixedArchives(Case):
    """A stub in front whose offsets were never adjusted (cat stub archive > sfx)."""

    def stubbed(self, options, stub):
        src = os.path.join(self.tmp, "src")
        write_tree(src, FILES)
        plain = os.path.join(self.tmp, "plain.zip")
        if os.path.exists(plain):
            os.remove(plain)
        subprocess.run(["zip", "-q", "-D"] + options + [plain] + [n.decode() for n in FILES], cwd=src,
                       check=True)
        with open(plain, "rb") as f:
            return plain, self.write(stub + f.read(), "sfx.zip")

    def test_stub_in_front(self):
        for options in ([], ["-fz"]):
            for stub in (b"#!/bin/sh\nexit 0\n", os.urandom(70000)):
                with self.subTest(options=options, stub=len(stub)):
                    plain, sfx = self.stubbed(options, stub)
                    out = "o%d%d" % (len(options), len(stub))
                    self.assert_run(self.extract(sfx, out), lines_of(plain))
                    self.assert_files(os.path.join(self.tmp, out), FILES)

    def test_stub_and_no_directory_anywhere(self):
        # The end record says the directory holds entries; neither place holds a header.
        plain, _ = self.stubbed([], b"")
        with open(plain, "rb") as f:
            data = bytearray(f.read())
        start = struct.unpack("<I", data[-6:-2])[0]
        size = struct.unpack("<I", data[-10:-6])[0]
        data[start:start + 4] = b"PK\x01\x03"
        self.assert_run(self.extract(self.write(b"stub" * 100 + bytes(data))), [], BAD_STRUCTURE_END)
        # An end record that says its directory is empty keeps its silence.
        empty = b"x" * 100 + END_SIG + struct.pack("<HHHHIIH", 0, 0, 0, 0, 0, 30, 0)
        self.assert_run(self.extract(self.write(empty, "e.zip")), [])
        self.assertFalse(size == 0)


class DirectoryEndsEarly(Case):
    def test_damaged_second_header(self):
        entries = [stored(b"one", b"1"), stored(b"two", b"22"), stored(b"three", b"333")]
        data = bytearray(build_zip(entries))
        second = data.index(CENTRAL_SIG, data.index(CENTRAL_SIG) + 4)
        data[second + 3] = 3
        run = self.extract(self.write(bytes(data)))
        self.assert_run(run, [line(b"one", OK)], BAD_STRUCTURE_END)
        self.assert_files(os.path.join(self.tmp, "out"), {b"one": b"1"})

    def test_directory_cut_short(self):
        # The end record states a directory longer than the headers in front of it.
        entries = [stored(b"one", b"1"), stored(b"two", b"22")]
        data = bytearray(build_zip(entries))
        second = data.index(CENTRAL_SIG, data.index(CENTRAL_SIG) + 4)
        end = data.index(END_SIG)
        cut = bytes(data[:second + 20]) + bytes(data[end:])
        run = self.extract(self.write(cut))
        self.assert_run(run, [line(b"one", OK)], BAD_STRUCTURE_END)

    def test_long_file_comment(self):
        # A 65000-byte comment makes a header longer than the 64000-byte window.
        path = os.path.join(self.tmp, "c.zip")
        files = {b"before": b"b" * 10, b"commented": b"c" * 20, b"after": b"a" * 30}
        with zipfile.ZipFile(path, "w") as z:
            for name, data in files.items():
                info = zipfile.ZipInfo(name.decode())
                if name == b"commented":
                    info.comment = b"#" * 65000
                z.writestr(info, data)
        self.assert_run(self.extract(path), lines_of(path))
        self.assert_files(os.path.join(self.tmp, "out"), files)


class BadZip64Input(Case):
    MEMBERS = [(b"first", b"first file\n"), (b"second", b"second file\n")]

    def test_damaged_end_records(self):
        good = zip64_archive(self.MEMBERS)
        cases = {
            "locator points past the file": dict(locator_points_at=1 << 40),
            "locator points into the directory": dict(locator_points_at=40),
            "record signature wrong": dict(record_sig=b"PK\x06\x05"),
            "more entries than the size holds": dict(count=1000),
            "directory larger than the file": dict(cd_size=1 << 50),
        }
        for what, fields in cases.items():
            with self.subTest(what):
                data = zip64_archive(self.MEMBERS, **fields)
                self.assertEqual(len(data), len(good))
                run = self.extract(self.write(data, "bad.zip"), "out-" + what[:8])
                self.assert_run(run, [], BAD_STRUCTURE_END)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "out-" + what[:8])))
        run = self.extract(self.write(good, "good.zip"), "good")
        self.assert_run(run, [line(b"first", OK), line(b"second", OK)])

    def test_central_field_too_short(self):
        # The second header marks three values and holds two: the walk stops there.
        data = zip64_archive(self.MEMBERS, central_extra={1: zip64_extra(12, 12)})
        run = self.extract(self.write(data))
        self.assert_run(run, [line(b"first", OK)], BAD_STRUCTURE_END)
        self.assert_files(os.path.join(self.tmp, "out"), {b"first": b"first file\n"})

    def test_bad_local_fields_and_offsets(self):
        first_len = 30 + 5 + 20 + len(self.MEMBERS[0][1])
        cases = {
            "local field too short": (dict(local_extra={1: zip64_extra(12)}), BAD_STRUCTURE),
            "local size past the file": (dict(local_extra={1: zip64_extra(12, 1 << 40)}), BAD_STRUCTURE),
            "local size past the file, classic uncompressed": (
                dict(local_sizes={1: (MARK32, 12)}, local_extra={1: zip64_extra(1 << 62)}), BAD_STRUCTURE),
            "offset past the file": (dict(offsets={1: 1 << 45}), BAD_STRUCTURE),
            "offset at 2^32 + the real one": (dict(offsets={1: (1 << 32) + first_len}), BAD_STRUCTURE),
        }
        for what, (fields, message) in cases.items():
            with self.subTest(what):
                out = "o" + str(abs(hash(what)))
                run = self.extract(self.write(zip64_archive(self.MEMBERS, **fields), "bad.zip"), out)
                self.assert_run(run, [line(b"first", OK), line(b"second", message)], ABORTED_WALK)
                self.assert_files(os.path.join(self.tmp, out), {b"first": b"first file\n"})

    def test_local_fields_by_their_markers(self):
        # Only the marked local size is taken; the block holds both (the rule
        # for local headers) or just the marked one.
        size = len(self.MEMBERS[1][1])
        cases = {
            "both in the block, compressed marked": dict(local_sizes={1: (MARK32, size)},
                                                         local_extra={1: zip64_extra(999, size)}),
            "both in the block, uncompressed marked": dict(local_sizes={1: (size, MARK32)},
                                                           local_extra={1: zip64_extra(size, 999)}),
            "only the marked one": dict(local_sizes={1: (MARK32, size)}, local_extra={1: zip64_extra(size)}),
            "no markers: the block is not read": dict(local_sizes={1: (size, size)},
                                                      local_extra={1: zip64_extra(1 << 40, 1 << 40)}),
        }
        for what, fields in cases.items():
            with self.subTest(what):
                out = "o" + str(abs(hash(what)))
                run = self.extract(self.write(zip64_archive(self.MEMBERS, **fields), "l.zip"), out)
                self.assert_run(run, [line(b"first", OK), line(b"second", OK)])
                self.assert_files(os.path.join(self.tmp, out), dict(self.MEMBERS))

    def test_classic_markers_without_zip64(self):
        # Markers with no ZIP64 field are values like any other, as in a classic archive.
        entries = [stored(b"x", b"data", central_compressed_size=MARK32)]
        run = self.extract(self.write(build_zip(entries)))
        self.assert_run(run, [line(b"x", OK)])


if __name__ == "__main__":
    unittest.main()
