"""overlap_test -- archives whose entries share bytes (the overlapping-entry
zip bombs): central headers that point at one local header, a local header
inside another entry's data, and the neighbours that only touch, which are no
overlap. An entry made of bytes an earlier entry of the run was extracted
from is refused with "Error in Zip file structure!" and ends the walk.

Archives are laid out here byte by byte; expected files are the bytes that
were compressed, never dezip's output.
"""
import os
import struct
import unittest
import zlib

from ziptools import (CENTRAL_SIG, END_SIG, HEADER, LOCAL_SIG, TempDirCase, entry_line, raw_deflate,
                      run_dezip, tempdir, tree, write_temp_zip)

OK = b"Ok"
BAD = b"Error in Zip file structure!"
ABORTED = b"Unzipping aborted!\n"
UNSAFE = b"Unsafe path, skipped!"
VERBS = {0: b"copying", 7: b"un-tokenizing", 8: b"inflating"}
DOS_TIME, DOS_DATE = 0x6000, 0x50CF


def local(name, method, plain, data, flags=0, extra=b""):
    """One local header and its data."""
    crc = zlib.crc32(plain) & 0xFFFFFFFF
    return LOCAL_SIG + struct.pack("<HHHHHIIIHH", 20, flags, method, DOS_TIME, DOS_DATE, crc, len(data),
                                   len(plain), len(name), len(extra)) + name + extra + data


def central(name, method, plain, data, offset, flags=0):
    crc = zlib.crc32(plain) & 0xFFFFFFFF
    return CENTRAL_SIG + struct.pack("<BBHHHHHIIIHHHHHII", 20, 0, 20, flags, method, DOS_TIME, DOS_DATE,
                                     crc, len(data), len(plain), len(name), 0, 0, 0, 0, 0,
                                     offset) + name


def archive(body, centrals):
    """`body` (the local headers and data), then the central headers and the end record."""
    directory = b"".join(centrals)
    n = len(centrals)
    return body + directory + END_SIG + struct.pack("<HHHHIIH", 0, 0, n, n, len(directory), len(body), 0)


class Overlaps(TempDirCase):
    def setUp(self):
        super().setUp()
        self.out = os.path.join(self.tmp, "out")

    def run_archive(self, data):
        return run_dezip(write_temp_zip(data, self.tmp), self.out, cwd=self.tmp)

    def check(self, data, lines, stopped, files):
        """The transcript (name, method, message per line) and the extracted tree."""
        run = self.run_archive(data)
        expected = HEADER + b"".join(entry_line(n, VERBS[m], msg) for n, m, msg in lines)
        self.assertEqual(run.stdout.decode("latin-1"),
                         (expected + (ABORTED if stopped else b"")).decode("latin-1"))
        self.assertEqual(run.returncode, 0)
        self.assertEqual(tree(self.out) if os.path.isdir(self.out) else [], sorted(files))
        for name, plain in files.items():
            with open(os.path.join(self.out, name), "rb") as f:
                self.assertEqual(f.read(), plain, name)

    def test_ten_central_headers_on_one_deflated_entry(self):
        # 16 MiB of zeros deflate to 16 KB; ten entries would write 160 MiB.
        plain = bytes(16 << 20)
        data = raw_deflate(plain, 9)
        names = [b"bomb%d" % i for i in range(10)]
        body = local(names[0], 8, plain, data)
        centrals = [central(n, 8, plain, data, 0) for n in names]
        self.check(archive(body, centrals), [(names[0], 8, OK), (names[1], 8, BAD)], True,
                   {"bomb0": plain})

    def test_a_local_header_inside_another_entry(self):
        # The outer stored entry's data hold the inner entry whole: local
        # header and data. Whichever the directory lists first is extracted.
        inner_plain = b"inner " * 100
        inner = local(b"inner", 0, inner_plain, inner_plain)
        outer_data = b"prefix" + inner + b"suffix"
        body = local(b"outer", 0, outer_data, outer_data)
        inner_at = 30 + len(b"outer") + len(b"prefix")
        c_outer = central(b"outer", 0, outer_data, outer_data, 0)
        c_inner = central(b"inner", 0, inner_plain, inner_plain, inner_at)
        for what, centrals, lines, files in [
                ("outer first", [c_outer, c_inner], [(b"outer", 0, OK), (b"inner", 0, BAD)],
                 {"outer": outer_data}),
                ("inner first", [c_inner, c_outer], [(b"inner", 0, OK), (b"outer", 0, BAD)],
                 {"inner": inner_plain})]:
            with self.subTest(what), tempdir() as d:
                self.out = os.path.join(d, "out")
                self.check(archive(body, centrals), lines, True, files)

    def test_a_range_ends_where_the_central_size_says(self):
        # The first entry's central size runs one byte into the second's local
        # header: they share a byte. One byte less, and they only touch. The
        # local header's own name and extra field count, whatever the central
        # header has (no extra field there).
        a, b = b"first entry", b"second entry"
        for extra in [b"", b"\xfe\xca\x03\x00xyz\xfe\xcb\x02\x00ab"]:
            body = local(b"a", 0, a, a, extra=extra)
            b_at = len(body)
            body += local(b"b", 0, b, b)
            for what, size, lines, files, stopped in [
                    ("one byte shared", len(a) + 1, [(b"a", 0, OK), (b"b", 0, BAD)], {"a": a}, True),
                    ("touching", len(a), [(b"a", 0, OK), (b"b", 0, OK)], {"a": a, "b": b}, False)]:
                with self.subTest(what, extra=len(extra)), tempdir() as d:
                    self.out = os.path.join(d, "out")
                    c_a = central(b"a", 0, a, a + b"\0" * (size - len(a)), 0)
                    c_b = central(b"b", 0, b, b, b_at)
                    self.check(archive(body, [c_a, c_b]), lines, stopped, files)

    def test_neighbours_that_touch_or_leave_gaps_are_extracted(self):
        # Entries back to back, in the directory's order or not, and entries
        # with a data descriptor between them (not part of any range).
        plains = [b"one", b"", b"three" * 50, b"four"]
        names = [b"e1", b"e2", b"e3", b"e4"]
        for what, descriptor, order in [("in order", False, [0, 1, 2, 3]),
                                        ("out of order", False, [2, 0, 3, 1]),
                                        ("descriptors between", True, [3, 1, 0, 2])]:
            with self.subTest(what), tempdir() as d:
                self.out = os.path.join(d, "out")
                body, offsets = b"", []
                for n, p in zip(names, plains):
                    offsets.append(len(body))
                    body += local(n, 0, p, p)
                    if descriptor:
                        body += b"PK\x07\x08" + struct.pack("<III", zlib.crc32(p), len(p), len(p))
                centrals = [central(names[i], 0, plains[i], plains[i], offsets[i]) for i in order]
                self.check(archive(body, centrals), [(names[i], 0, OK) for i in order], False,
                           {n.decode(): p for n, p in zip(names, plains)})

    def test_what_counts_as_an_earlier_entry(self):
        # An entry refused for its name never reached the engine and takes no
        # bytes; one the engine did not extract (an unsupported method) does.
        plain = b"the one copy of these bytes"
        stored_body = local(b"x", 0, plain, plain)
        tokenized_body = local(b"r", 7, plain, plain)
        for what, body, first, lines, files, stopped in [
                ("unsafe name first", stored_body, central(b"../x", 0, plain, plain, 0),
                 [(b"..\\x", 0, UNSAFE), (b"x", 0, OK)], {"x": plain}, False),
                ("unsupported method first", tokenized_body, central(b"r", 7, plain, plain, 0),
                 [(b"r", 7, b"Format tokenized not supported!"), (b"x", 7, BAD)], {}, True)]:
            with self.subTest(what), tempdir() as d:
                self.out = os.path.join(d, "out")
                method = 7 if body is tokenized_body else 0
                second = central(b"x", method, plain, plain, 0)
                self.check(archive(body, [first, second]), lines, stopped, files)


if __name__ == "__main__":
    unittest.main(verbosity=2)
