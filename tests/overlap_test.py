"""overlap_test -- archives whose entries share bytes (the overlapping-entry
zip bombs): central headers that point at one local header, a local header
inside another entry's data, and the neighbours that only touch, which are no
overlap. An entry made of bytes an earlier entry of the run was extracted
from is refused with "Error in Zip file structure!" and ends the walk. An
entry's bytes run to the larger of its local and central compressed sizes,
so neither header's lie hides an overlap, and its decoder is held to them:
a stream that runs on past them is refused the same way.

Archives are laid out here byte by byte; expected files are the bytes that
were compressed, never dezip's output. Every case runs at one thread and at
eight.
"""
import os
import struct
import unittest
import zlib

from ziptools import (CENTRAL_SIG, END_SIG, FIXTURES, HEADER, LOCAL_SIG, TempDirCase, entry_line, exit_status,
                      raw_deflate, run_dezip, tempdir, tree, write_temp_zip)

OK = b"Ok"
BAD = b"Error in Zip file structure!"
ABORTED = b"Unzipping aborted!\n"
UNSAFE = b"Unsafe path, skipped!"
VERBS = {0: b"copying", 7: b"un-tokenizing", 8: b"inflating"}
DOS_TIME, DOS_DATE = 0x6000, 0x50CF


THREADS = ("1", "8")
ZIP64_MARKER = 0xFFFFFFFF


def zip64_field(*values):
    """The ZIP64 extra block holding `values` (8 bytes each)."""
    return struct.pack("<HH", 0x0001, 8 * len(values)) + b"".join(struct.pack("<Q", v) for v in values)


def local(name, method, plain, data, flags=0, extra=b"", csize=None, usize=None):
    """One local header and its data; the sizes are the data's unless given."""
    crc = zlib.crc32(plain) & 0xFFFFFFFF
    csize = len(data) if csize is None else csize
    usize = len(plain) if usize is None else usize
    return LOCAL_SIG + struct.pack("<HHHHHIIIHH", 20, flags, method, DOS_TIME, DOS_DATE, crc, csize,
                                   usize, len(name), len(extra)) + name + extra + data


def central(name, method, plain, data, offset, flags=0, csize=None, usize=None, extra=b""):
    crc = zlib.crc32(plain) & 0xFFFFFFFF
    csize = len(data) if csize is None else csize
    usize = len(plain) if usize is None else usize
    return CENTRAL_SIG + struct.pack("<BBHHHHHIIIHHHHHII", 20, 0, 20, flags, method, DOS_TIME, DOS_DATE,
                                     crc, csize, usize, len(name), len(extra), 0, 0, 0, 0,
                                     offset) + name + extra


def quote(record):
    """A non-final stored deflate block whose bytes are `record`: 5 bytes in
    front of it make a stream go on through it into what follows."""
    return b"\x00" + struct.pack("<HH", len(record), len(record) ^ 0xFFFF)


def nested(names, kernel_plain, sizes):
    """Entries nested as the overlapping bombs nest them: each entry's deflate
    stream quotes the next entry's local header and goes on into its data,
    and the last one's is the kernel, so every entry ends where the kernel
    does. `sizes(i, data, plain)` gives entry i's (local extra, local csize,
    local usize, central extra, central csize, central usize); None takes the
    true value. Gives (body, centrals, plains)."""
    kernel = raw_deflate(kernel_plain, 9)
    n = len(names)
    # From the innermost out: entry i's local header depends on its data only.
    datas, plains, locals_ = [None] * n, [None] * n, [None] * n
    for i in reversed(range(n)):
        if i == n - 1:
            datas[i], plains[i] = kernel, kernel_plain
        else:
            datas[i] = quote(locals_[i + 1]) + locals_[i + 1] + datas[i + 1]
            plains[i] = locals_[i + 1] + plains[i + 1]
        assert zlib.decompress(datas[i], -15) == plains[i]
        extra, csize, usize, _, _, _ = sizes(i, datas[i], plains[i])
        locals_[i] = local(names[i], 8, plains[i], b"", extra=extra,
                           csize=len(datas[i]) if csize is None else csize,
                           usize=len(plains[i]) if usize is None else usize)
    body = locals_[0] + b"".join(quote(locals_[i + 1]) + locals_[i + 1] for i in range(n - 1)) + kernel
    centrals, offset = [], 0
    for i in range(n):
        _, _, _, extra, csize, usize = sizes(i, datas[i], plains[i])
        centrals.append(central(names[i], 8, plains[i], datas[i], offset, csize=csize, usize=usize,
                                extra=extra))
        offset += len(locals_[i]) + (len(quote(b"")) if i < n - 1 else 0)
    return body, centrals, plains


def archive(body, centrals):
    """`body` (the local headers and data), then the central headers and the end record."""
    directory = b"".join(centrals)
    n = len(centrals)
    return body + directory + END_SIG + struct.pack("<HHHHIIH", 0, 0, n, n, len(directory), len(body), 0)


class Overlaps(TempDirCase):
    def check(self, data, lines, stopped, files):
        """The transcript (name, method, message per line) and the extracted
        tree, at one thread and at eight."""
        archive = write_temp_zip(data, self.tmp)
        expected = HEADER + b"".join(entry_line(n, VERBS[m], msg) for n, m, msg in lines)
        for threads in THREADS:
            with self.subTest(threads=threads), tempdir() as d:
                out = os.path.join(d, "out")
                run = run_dezip(archive, out, cwd=self.tmp, env=dict(os.environ, DEZIP_THREADS=threads))
                self.assertEqual(run.stdout.decode("latin-1"),
                                 (expected + (ABORTED if stopped else b"")).decode("latin-1"))
                self.assertEqual(run.returncode, exit_status(expected + (ABORTED if stopped else b"")))
                self.assertEqual(tree(out) if os.path.isdir(out) else [], sorted(files))
                for name, plain in files.items():
                    with open(os.path.join(out, name), "rb") as f:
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
            with self.subTest(what):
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
                with self.subTest(what, extra=len(extra)):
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
            with self.subTest(what):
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
            with self.subTest(what):
                method = 7 if body is tokenized_body else 0
                second = central(b"x", method, plain, plain, 0)
                self.check(archive(body, [first, second]), lines, stopped, files)

    def test_the_fixture_whose_central_size_hides_an_overlap(self):
        # a.txt's central compressed size says 0, its local one 135: its data
        # hold b.txt's whole local record, which is then refused.
        with open(os.path.join(FIXTURES, "overlap-central-lie.zip"), "rb") as f:
            data = f.read()
        size, _, n, m = struct.unpack("<IIHH", data[18:30])
        self.assertEqual(struct.unpack("<I", data[data.index(CENTRAL_SIG) + 20:][:4])[0], 0)
        a_plain = data[30 + n + m:30 + n + m + size]
        self.assertIn(LOCAL_SIG + data[4:6], a_plain)
        self.check(data, [(b"a.txt", 0, OK), (b"b.txt", 0, BAD)], True, {"a.txt": a_plain})

    def test_nested_bombs_whose_sizes_lie(self):
        # Five entries over one kernel (1 MiB of zeros, about 1 KB deflated),
        # each stream quoting the next local header. Whichever header's
        # compressed size tells the truth, the ranges overlap and the second
        # entry is refused; when neither does, the first entry's stream runs
        # past its range, and that entry is refused itself.
        names = [b"n%d" % i for i in range(5)]
        kernel = bytes(1 << 20)
        true = (b"", None, None)
        cases = [
            ("central sizes 0", lambda i, d, p: true + (b"", 0, 0), 1),
            ("central ZIP64 size 0",
             lambda i, d, p: true + (zip64_field(len(p), 0), ZIP64_MARKER, ZIP64_MARKER), 1),
            ("local ZIP64 size 0, central size true",
             lambda i, d, p: (zip64_field(len(p), 0), ZIP64_MARKER, ZIP64_MARKER, b"", None, None), 1),
            ("local ZIP64 size 0, central sizes 0",
             lambda i, d, p: (zip64_field(len(p), 0), ZIP64_MARKER, ZIP64_MARKER, b"", 0, 0), 0),
        ]
        for what, sizes, refused in cases:
            with self.subTest(what):
                body, centrals, plains = nested(names, kernel, sizes)
                lines = [(names[i], 8, OK) for i in range(refused)] + [(names[refused], 8, BAD)]
                self.check(archive(body, centrals), lines, True,
                           {names[i].decode(): plains[i] for i in range(refused)})

    def test_sizes_that_agree_and_are_both_too_small(self):
        # The first entry says 5 bytes in both headers, but its stream (a
        # stored block quoting the next local header) runs on through that
        # header into the next entry's data: it needs bits past its range.
        # The ranges do not overlap; the input held to them is what refuses it.
        names = [b"small", b"next"]
        body, centrals, _ = nested(names, bytes(1 << 20),
                                   lambda i, d, p: (b"", 5, None, b"", 5, None) if i == 0 else (b"", None, None, b"", None, None))
        self.check(archive(body, centrals), [(b"small", 8, BAD)], True, {})

    def test_a_stream_one_byte_longer_than_its_sizes(self):
        # A fixed block of 60 literals: its last byte holds only the last two
        # bits of the end-of-block code, zeros, and padding. Sizes one byte
        # short leave that byte out of the range; that the zeros read in its
        # place would end the stream just as well does not make it the
        # entry's. One byte more, and the entry is whole.
        plain = bytes(range(48, 108))
        packer = zlib.compressobj(6, zlib.DEFLATED, -15, 9, zlib.Z_FIXED)
        data = packer.compress(plain) + packer.flush()
        self.assertEqual(data[-1], 0)
        self.assertEqual(zlib.decompress(data[:-1] + b"\0", -15), plain)
        after = b"after"
        for what, size, lines, stopped, files in [
                ("one byte short", len(data) - 1, [(b"short", 8, BAD)], True, {}),
                ("whole", len(data), [(b"short", 8, OK), (b"after", 0, OK)], False,
                 {"short": plain, "after": after})]:
            with self.subTest(what):
                body = local(b"short", 8, plain, data, csize=size)
                body_after = local(b"after", 0, after, after)
                centrals = [central(b"short", 8, plain, data, 0, csize=size),
                            central(b"after", 0, after, after, len(body))]
                self.check(archive(body + body_after, centrals), lines, stopped, files)


if __name__ == "__main__":
    unittest.main(verbosity=2)
