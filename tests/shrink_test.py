"""shrink_test -- shrunk entries end to end.

The real shrunk fixtures extract byte for byte as `unzip -p` gives them.
Archives written by the project's own shrink encoder (build/dezip_shrink)
are accepted by Info-ZIP `unzip -t` -- also with the partial clearings sent
each time the table is full -- and by 7-Zip, so the encoder is checked by
peers and not only by our own decoder; then dezip extracts them. Empty,
truncated and damaged shrunk entries end as the console describes and
leave no file behind.
"""
import os
import random
import resource
import signal
import struct
import subprocess
import unittest
import zipfile

import ziptools
from ziptools import (Entry, build_zip, entry_line, exit_status, packed_data, run_dezip, stored, tempdir,
                      unzip_p, write_temp_zip, write_tree)

SHRINK = os.path.join(ziptools.BUILD, "dezip_shrink")
FIXTURES = ["real-shrunk-stored.zip", "hw-shrunk.zip", "small-shrunk.zip"]
VERBS = {0: b"copying", 1: b"unshrinking"}
STOP = b"Unzipping aborted!\n"


def small_files():
    """name -> content, none long enough to fill the code table."""
    rng = random.Random(3)
    words = [b"shrunk ", b"entries ", b"grow ", b"a ", b"table\n", b"of ", b"strings "]
    return {
        "empty": b"",
        "one": b"x",
        "text.txt": b"".join(rng.choice(words) for _ in range(1500)),
        "random.bin": bytes(rng.getrandbits(8) for _ in range(3000)),
        "run.bin": b"r" * 100000,   # codes sent before the decoder has defined them
        "sub/dir/notes.txt": b"".join(rng.choice(words) for _ in range(300)),
    }


def large_files():
    """name -> content that fills the table (7936 strings) several times."""
    rng = random.Random(4)
    words = [b"the ", b"table ", b"is ", b"full ", b"and ", b"cleared\n", b"again ", b"partly "]
    return {
        "big.txt": b"".join(rng.choice(words) for _ in range(80000)),
        "noise.bin": bytes(rng.getrandbits(8) for _ in range(200000)),
        "mixed.bin": b"".join(rng.choice(words) if rng.random() < 0.7 else
                              bytes(rng.getrandbits(8) for _ in range(20)) for _ in range(20000)),
    }


def shrink(archive, files, cwd, clear_when_full):
    write_tree(cwd, files)
    flag = ["--clear-when-full"] if clear_when_full else []
    r = subprocess.run([os.path.abspath(SHRINK)] + flag + [archive] + list(files), cwd=cwd,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if r.returncode != 0:
        raise AssertionError(r.stderr.decode(errors="replace"))






def read_codes(data):
    """(end bit, code, is the second code of a control sequence) for each code
    of a shrunk stream after the first (a plain byte), as the size steps say."""
    size, pos, end = 9, 9, len(data) * 8
    control = False
    while pos + size <= end:
        chunk = int.from_bytes(data[pos // 8:pos // 8 + 3], "little")
        code = (chunk >> (pos % 8)) & ((1 << size) - 1)
        pos += size
        yield pos, code, control
        if control and code == 1:
            size += 1
        control = not control and code == 256


def control_codes(data):
    """(256,1 count, 256,2 count) of a shrunk stream."""
    seconds = [code for _, code, second in read_codes(data) if second]
    return seconds.count(1), seconds.count(2)


def codes_to_bytes(codes):
    """(code, size) pairs packed lowest bit first."""
    acc = count = 0
    out = bytearray()
    for code, size in codes:
        acc |= code << count
        count += size
        while count >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            count -= 8
    if count:
        out.append(acc)
    return bytes(out)


def local_header(name, method, crc, csize, usize):
    return b"PK\x03\x04" + struct.pack("<HHHHHIIIHH", 10, 0, method, ziptools.DEFAULT_DOS_TIME,
                                       ziptools.DEFAULT_DOS_DATE, crc, csize, usize, len(name),
                                       0) + name


def central_header(name, method, crc, csize, usize, offset):
    return b"PK\x01\x02" + struct.pack("<HHHHHHIIIHHHHHII", 10, 10, 0, method,
                                       ziptools.DEFAULT_DOS_TIME, ziptools.DEFAULT_DOS_DATE,
                                       crc, csize, usize, len(name), 0, 0, 0, 0, 0,
                                       offset) + name


def limit_output_files():
    """In dezip's process: a file may not grow past 4 MB (the write fails)."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4 << 20, 4 << 20))


def dos_name(name):
    return name.replace("/", "\\").encode()


class ShrinkCase(unittest.TestCase):
    def assert_extracts(self, archive, files):
        """dezip extracts every entry of an encoder archive exactly."""
        out = archive + ".out"
        os.mkdir(out)
        run = run_dezip(archive, out)
        self.assertEqual(run.returncode, exit_status(run.stdout))
        self.assertEqual(run.stdout, ziptools.HEADER + b"".join(
            entry_line(dos_name(n), b"unshrinking", b"Ok") for n in files))
        for name, content in files.items():
            with open(os.path.join(out, name), "rb") as f:
                self.assertEqual(f.read(), content, name)

    def assert_unzip_accepts(self, archive, files):
        t = subprocess.run(["unzip", "-t", archive], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        self.assertEqual(t.returncode, 0, t.stdout.decode(errors="replace"))
        for name, content in files.items():
            self.assertEqual(unzip_p(archive, name), content, name)


class FixturesEndToEnd(unittest.TestCase):
    def test_real_shrunk_archives_extract_byte_exact(self):
        for fixture in FIXTURES:
            path = os.path.join(ziptools.FIXTURES, fixture)
            with self.subTest(fixture=fixture), tempdir() as out:
                with zipfile.ZipFile(path) as z:
                    infos = z.infolist()
                self.assertTrue(any(i.compress_type == 1 for i in infos))
                run = run_dezip(path, out)
                self.assertEqual(run.returncode, exit_status(run.stdout))
                self.assertEqual(run.stdout, ziptools.HEADER + b"".join(
                    entry_line(i.filename.encode(), VERBS[i.compress_type], b"Ok")
                    for i in infos))
                for info in infos:
                    with open(os.path.join(out, info.filename), "rb") as f:
                        self.assertEqual(f.read(), unzip_p(path, info.filename), info.filename)

    def test_chains_through_the_free_head_extract(self):
        # Partial clearings in this stream make chains run through the next
        # code to be defined. Its bytes as the fixture's maker describes them,
        # and as 7-Zip extracts them (Info-ZIP unzip refuses the stream).
        path = os.path.join(ziptools.FIXTURES, "hw-shrink-rep2m.zip")
        line = b"The quick brown fox jumps over the lazy dog. 0123456789\r\n"
        expected = bytes(1 << 20) + (line * (1 << 20))[:1 << 20]
        with tempdir() as out:
            seven = subprocess.run(["7z", "x", "-y", "-o" + os.path.join(out, "7z"), path],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual(seven.returncode, 0, seven.stdout.decode(errors="replace"))
            with open(os.path.join(out, "7z", "REP2M.BIN"), "rb") as f:
                self.assertEqual(f.read(), expected)
            run = run_dezip(path, os.path.join(out, "dezip"))
            self.assertEqual(run.returncode, exit_status(run.stdout))
            self.assertEqual(run.stdout, ziptools.HEADER + entry_line(b"REP2M.BIN", b"unshrinking", b"Ok"))
            with open(os.path.join(out, "dezip", "REP2M.BIN"), "rb") as f:
                self.assertEqual(f.read(), expected)


class EncoderAcceptedByPeers(ShrinkCase):
    def test_small_files_without_clearing(self):
        files = small_files()
        with tempdir() as d:
            archive = os.path.join(d, "small.zip")
            shrink(archive, files, d, clear_when_full=False)
            for name in files:
                if files[name]:
                    self.assertEqual(control_codes(packed_data(archive, name))[1], 0, name)
            self.assert_unzip_accepts(archive, files)
            self.assert_extracts(archive, files)

    def test_clearings_each_time_the_table_is_full(self):
        files = large_files()
        with tempdir() as d:
            archive = os.path.join(d, "cleared.zip")
            shrink(archive, files, d, clear_when_full=True)
            for name in files:
                steps, clears = control_codes(packed_data(archive, name))
                self.assertEqual(steps, 4, name)         # 9 up to 13 bits
                self.assertGreaterEqual(clears, 2, name)
            self.assert_unzip_accepts(archive, files)
            self.assert_extracts(archive, files)

    def test_full_table_without_clearing(self):
        # Info-ZIP refuses a stream whose table fills up to code 8192; 7-Zip
        # decodes it, as dezip does, with the full table kept to the end.
        files = large_files()
        with tempdir() as d:
            archive = os.path.join(d, "full.zip")
            shrink(archive, files, d, clear_when_full=False)
            t = subprocess.run(["7z", "t", archive], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
            self.assertEqual(t.returncode, 0, t.stdout.decode(errors="replace"))
            for name, content in files.items():
                self.assertEqual(control_codes(packed_data(archive, name)), (4, 0), name)
                x = subprocess.run(["7z", "x", "-so", archive, name], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, check=True)
                self.assertEqual(x.stdout, content, name)
            self.assert_extracts(archive, files)


class EmptyEntry(ShrinkCase):
    def test_empty_shrunk_entry_extracts_as_an_empty_file(self):
        # Zero compressed bytes, followed at once by the next local header.
        entries = [Entry(name=b"EMPTY", data=b"", plain=b"", method=1),
                   stored(b"after", b"z")]
        with tempdir() as d:
            archive = write_temp_zip(build_zip(entries), d)
            self.assert_unzip_accepts(archive, {"EMPTY": b"", "after": b"z"})
            out = os.path.join(d, "out")
            os.mkdir(out)
            run = run_dezip(archive, out)
            self.assertEqual(run.stdout, ziptools.HEADER + entry_line(b"EMPTY", b"unshrinking", b"Ok")
                             + entry_line(b"after", b"copying", b"Ok"))
            self.assertEqual(os.path.getsize(os.path.join(out, "EMPTY")), 0)


class DamagedEntries(unittest.TestCase):
    def run_entry(self, d, packed, plain, claimed=None):
        """A stored entry, then the shrunk one; gives dezip's line for the
        shrunk entry and what dezip printed after it."""
        entries = [stored(b"first", b"stored before"),
                   Entry(name=b"T.TXT", data=packed, plain=plain, method=1,
                         compressed_size=claimed, central_compressed_size=claimed)]
        archive = write_temp_zip(build_zip(entries), d, "bad-%d.zip" % len(os.listdir(d)))
        out = archive + ".out"
        os.mkdir(out)
        run = run_dezip(archive, out)
        self.assertEqual(run.returncode, exit_status(run.stdout))
        head = ziptools.HEADER + entry_line(b"first", b"copying", b"Ok")
        self.assertTrue(run.stdout.startswith(head), run.stdout)
        self.assertEqual(sorted(os.listdir(out)), ["first"])
        return run.stdout[len(head):]

    def test_truncated_entry_fails_and_leaves_nothing(self):
        text = large_files()["big.txt"][:60000]
        with tempdir() as d:
            src = os.path.join(d, "src")
            os.mkdir(src)
            shrink(os.path.join(d, "full.zip"), {"t.txt": text}, src, clear_when_full=False)
            packed = packed_data(os.path.join(d, "full.zip"), "t.txt")
            cut = packed[:len(packed) // 2]
            crc_error = entry_line(b"T.TXT", b"unshrinking", b"CRC-Error!")
            bad_data = entry_line(b"T.TXT", b"unshrinking", b"Error in Zip file structure!") + STOP
            # The cut size told: the codes end where the data ends.
            self.assertEqual(self.run_entry(d, cut, text), crc_error)
            # The full size, or far more, claimed: the central directory and
            # the end of the archive are read as codes until the file ends.
            for claimed in (len(packed), 0x7FFFFFF0):
                with self.subTest(claimed=claimed):
                    self.assertIn(self.run_entry(d, cut, text, claimed), (crc_error, bad_data))

    def test_entry_at_the_end_of_the_archive_claiming_far_more_is_a_crc_error(self):
        # The central directory comes first, so only the 22-byte end record
        # follows the cut data; once the file is read to its end, decoding
        # stops and the CRC decides. The cut is chosen so that the codes
        # reaching into the end record hold no control code, and the table is
        # full there (no code is free), so they decode as ordinary strings.
        text = large_files()["big.txt"]
        after = b"after the cut entry"
        with tempdir() as d:
            src = os.path.join(d, "src")
            os.mkdir(src)
            shrink(os.path.join(d, "full.zip"), {"t.txt": text}, src, clear_when_full=False)
            packed = packed_data(os.path.join(d, "full.zip"), "t.txt")
            for claimed in (0x0FFFFFF0, 0x7FFFFFF0):
                with self.subTest(claimed=claimed):
                    crc = zipfile.crc32(text)
                    head = local_header(b"after", 0, zipfile.crc32(after), len(after),
                                        len(after)) + after
                    cd_len = 2 * 46 + len(b"T.TXT") + len(b"after")
                    cd = (central_header(b"T.TXT", 1, crc, claimed, len(text), len(head) + cd_len)
                          + central_header(b"after", 0, zipfile.crc32(after), len(after),
                                           len(after), 0))
                    self.assertEqual(len(cd), cd_len)
                    end = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 2, 2, cd_len,
                                                       len(head), 0)
                    for cut in range(len(packed) // 2, len(packed)):
                        codes = list(read_codes(packed[:cut] + end))
                        if all(code != 256 and not second
                               for stop, code, second in codes if stop > cut * 8):
                            break
                    else:
                        self.fail("no cut without a control code in the end record")
                    # Far more than the 7936 codes that fill the table.
                    self.assertGreater(sum(1 for stop, _, _ in codes if stop <= cut * 8), 9000)
                    archive = write_temp_zip(head + cd + local_header(b"T.TXT", 1, crc, claimed,
                                                                      len(text))
                                             + packed[:cut] + end, d, "end-%x.zip" % claimed)
                    out = archive + ".out"
                    os.mkdir(out)
                    run = run_dezip(archive, out, preexec_fn=limit_output_files)
                    self.assertEqual(run.stdout, ziptools.HEADER
                                     + entry_line(b"T.TXT", b"unshrinking", b"CRC-Error!")
                                     + entry_line(b"after", b"copying", b"Ok"))
                    self.assertEqual(os.listdir(out), ["after"])

    def test_tiny_archive_claiming_a_huge_entry_ends(self):
        # A few real codes, then the archive ends; the claim is 2 GB.
        packed = codes_to_bytes([(ord("a"), 9), (ord("b"), 9), (257, 9)])
        with tempdir() as d:
            for claimed in (0x10000002, 0x7FFFFFFE):
                with self.subTest(claimed=claimed):
                    self.assertIn(self.run_entry(d, packed, b"abab" + b"c" * 100, claimed),
                                  (entry_line(b"T.TXT", b"unshrinking", b"CRC-Error!"),
                                   entry_line(b"T.TXT", b"unshrinking",
                                              b"Error in Zip file structure!") + STOP))

    def test_bad_streams_stop_the_walk(self):
        bad_data = entry_line(b"T.TXT", b"unshrinking", b"Error in Zip file structure!") + STOP
        a, b, c, d_, e, g = (ord(x) for x in "abcdeg")
        cases = {
            "control code 0": [(a, 9), (b, 9), (256, 9), (0, 9), (c, 9)],
            "control code 3": [(a, 9), (b, 9), (256, 9), (3, 9), (c, 9)],
            "code size above 13": [(a, 9)] + [(x, s) for s in range(9, 14) for x in (256, 1)]
                                  + [(b, 13)],
            # 258 is defined as 258 + b: it refers to itself.
            "self-referring code": [(a, 9), (258, 9), (b, 9), (258, 9)],
            # After two clearings 257 = 260 + g while 260 = 257 + d.
            "looping chain": [(a, 9), (b, 9), (c, 9), (257, 9), (d_, 9), (260, 9), (e, 9),
                              (256, 9), (2, 9), (260, 9), (256, 9), (2, 9), (g, 9), (260, 9)],
        }
        with tempdir() as d:
            for name, codes in cases.items():
                with self.subTest(name):
                    self.assertEqual(self.run_entry(d, codes_to_bytes(codes), b"ab"), bad_data)


if __name__ == "__main__":
    unittest.main()
