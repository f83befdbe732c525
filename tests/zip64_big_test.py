"""zip64_big_test -- entries and archives over 4 GiB, from real writers, end to end.

Each case writes several GiB, so the cases run only when DEZIP_BIG_TESTS=1
(.ci/run sets it for one build of the run) and the temporary directory has
room; otherwise the program is skipped as a whole and says why, and ctest
shows that line after its summary. Expected bytes are the inputs.
"""
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile
import zlib

from ziptools import (CENTRAL_SIG, END_SIG, HEADER, LOCAL_SIG, entry_line, exit_status, run_dezip,
                      skip_whole_test, tempdir)

GIB = 1 << 30
BIG = 5 * GIB
NEEDED = 3 * BIG + GIB  # source, archive (stored), extracted copy, and some room
VERBS = {0: b"copying", 8: b"inflating"}


def why_not_run():
    """Why the cases cannot run here, or None."""
    where = tempfile.gettempdir()
    if os.environ.get("DEZIP_BIG_TESTS") != "1":
        return ("the cases over 4 GiB run only with DEZIP_BIG_TESTS=1 in the environment; "
                f"they need {NEEDED // GIB} GiB free in the temporary directory "
                f"({where}; TMPDIR chooses another)")
    free = shutil.disk_usage(where).free
    if free < NEEDED:
        return (f"DEZIP_BIG_TESTS=1, but the cases over 4 GiB need {NEEDED // GIB} GiB free "
                f"in the temporary directory and {where} has {free // GIB} GiB "
                "(TMPDIR chooses another)")
    return None


NOT_RUN = why_not_run()


def zip64_extra(*values):
    data = b"".join(struct.pack("<Q", v) for v in values)
    return struct.pack("<HH", 1, len(data)) + data


@unittest.skipIf(NOT_RUN is not None, NOT_RUN)
class OverFourGiB(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempdir()
        cls.tmp = os.path.realpath(cls._tmp.name)
        # A sparse 5 GiB file with a few marked blocks, one of them beyond 4 GiB.
        cls.src = os.path.join(cls.tmp, "src")
        os.mkdir(cls.src)
        cls.big = os.path.join(cls.src, "z5g.bin")
        with open(cls.big, "wb") as f:
            f.truncate(BIG)
            for at in (0, 3 * GIB + 17, 4 * GIB + 12345, BIG - 100):
                f.seek(at)
                f.write(b"marker at %d\n" % at)
        with open(os.path.join(cls.src, "after.txt"), "wb") as f:
            f.write(b"tail\n")

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def tearDown(self):
        for name in os.listdir(self.tmp):
            if name != "src":
                path = os.path.join(self.tmp, name)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)

    def extract_and_compare(self, archive, big_verb):
        # Entry order and methods as Python's zipfile reads them (the writer chose them).
        with zipfile.ZipFile(archive) as z:
            lines = [entry_line(i.filename.encode(), VERBS[i.compress_type], b"Ok") for i in z.infolist()]
        self.assertIn(entry_line(b"z5g.bin", big_verb, b"Ok"), lines)
        out = os.path.join(self.tmp, "out")
        run = run_dezip(archive, out, timeout=1200)
        self.assertEqual(run.stdout, HEADER + b"".join(lines))
        self.assertEqual(run.returncode, exit_status(HEADER + b"".join(lines)))
        subprocess.run(["cmp", self.big, os.path.join(out, "z5g.bin")], check=True)
        with open(os.path.join(out, "after.txt"), "rb") as f:
            self.assertEqual(f.read(), b"tail\n")

    def test_info_zip_stored(self):
        # A 5 GiB archive: ZIP64 offsets, sizes and end records.
        archive = os.path.join(self.tmp, "st5.zip")
        subprocess.run(["zip", "-q", "-0", archive, "z5g.bin", "after.txt"], cwd=self.src, check=True)
        self.assertGreater(os.path.getsize(archive), BIG)
        self.extract_and_compare(archive, b"copying")

    def test_bsdtar_deflated(self):
        archive = os.path.join(self.tmp, "bs.zip")
        subprocess.run(["bsdtar", "--format", "zip", "-cf", archive, "z5g.bin", "after.txt"], cwd=self.src,
                       check=True)
        self.extract_and_compare(archive, b"inflating")

    def test_7z_deflated(self):
        archive = os.path.join(self.tmp, "7z.zip")
        subprocess.run(["7z", "a", "-tzip", "-mx=1", archive, "z5g.bin", "after.txt"], cwd=self.src,
                       check=True, stdout=subprocess.DEVNULL)
        self.extract_and_compare(archive, b"inflating")

    def test_streamed_entry_with_over_4_gib_of_compressed_data(self):
        # Flag bit 3, a deflate stream of stored blocks (65535 bytes each) longer
        # than 4 GiB, a ZIP64 data descriptor; a second entry behind it at an
        # offset beyond 4 GiB.
        chunk = os.urandom(65535)
        blocks = 65600
        archive = os.path.join(self.tmp, "bit3.zip")
        crc = 0
        with open(archive, "wb") as f:
            name = b"streamed.bin"
            f.write(LOCAL_SIG + struct.pack("<HHHHHIIIHH", 45, 8, 8, 0, 0x50CF, 0, 0, 0, len(name), 0) + name)
            block = struct.pack("<BHH", 0, 65535, 0)
            for i in range(blocks):
                if i == blocks - 1:
                    block = struct.pack("<BHH", 1, 65535, 0)
                f.write(block)
                f.write(chunk)
                crc = zlib.crc32(chunk, crc)
            compressed = blocks * (5 + 65535)
            plain = blocks * 65535
            self.assertGreater(compressed, 1 << 32)
            f.write(b"PK\x07\x08" + struct.pack("<IQQ", crc, compressed, plain))
            second_at = f.tell()
            tail = b"behind the big one\n"
            f.write(LOCAL_SIG + struct.pack("<HHHHHIIIHH", 20, 0, 0, 0, 0x50CF, zlib.crc32(tail), len(tail),
                                            len(tail), 4, 0) + b"tail" + tail)
            cd_start = f.tell()
            extra = zip64_extra(plain, compressed)
            f.write(CENTRAL_SIG + struct.pack("<BBHHHHHIIIHHHHHII", 45, 3, 45, 8, 8, 0, 0x50CF, crc,
                                              0xFFFFFFFF, 0xFFFFFFFF, len(name), len(extra), 0, 0, 0, 0, 0)
                    + name + extra)
            extra = zip64_extra(second_at)
            f.write(CENTRAL_SIG + struct.pack("<BBHHHHHIIIHHHHHII", 45, 3, 20, 0, 0, 0, 0x50CF,
                                              zlib.crc32(tail), len(tail), len(tail), 4, len(extra), 0, 0, 0,
                                              0, 0xFFFFFFFF) + b"tail" + extra)
            cd_size = f.tell() - cd_start
            record_at = f.tell()
            f.write(b"PK\x06\x06" + struct.pack("<QHHIIQQQQ", 44, 45, 45, 0, 0, 2, 2, cd_size, cd_start))
            f.write(b"PK\x06\x07" + struct.pack("<IQI", 0, record_at, 1))
            f.write(END_SIG + struct.pack("<HHHHIIH", 0, 0, 2, 2, cd_size, 0xFFFFFFFF, 0))
        out = os.path.join(self.tmp, "out")
        run = run_dezip(archive, out, timeout=1200)
        self.assertEqual(run.stdout, HEADER + entry_line(b"streamed.bin", b"inflating", b"Ok")
                         + entry_line(b"tail", b"copying", b"Ok"))
        self.assertEqual(os.path.getsize(os.path.join(out, "streamed.bin")), plain)
        with open(os.path.join(out, "streamed.bin"), "rb") as f:
            for i in range(blocks):
                if f.read(65535) != chunk:
                    self.fail("block %d differs" % i)
        with open(os.path.join(out, "tail"), "rb") as f:
            self.assertEqual(f.read(), tail)

    def test_sizes_wrapped_without_zip64(self):
        # Writers that store an entry over 4 GiB without ZIP64 keep only the
        # low 32 bits of its size: 4 GiB + 5 bytes declared as 5. The output
        # agrees modulo 2^32, and the entry extracts, at one thread and at
        # eight (where the worker stops once it passes 5 bytes and the
        # committer extracts it).
        size = 4 * GIB + 5
        head, tail = b"head of the wrapped entry\n", b"tail\n"
        zeros = bytes(1 << 20)
        packer = zlib.compressobj(1, zlib.DEFLATED, -15)
        parts, crc, left = [packer.compress(head)], zlib.crc32(head), size - len(head) - len(tail)
        while left > 0:
            piece = zeros[:min(left, len(zeros))]
            parts.append(packer.compress(piece))
            crc = zlib.crc32(piece, crc)
            left -= len(piece)
        parts += [packer.compress(tail), packer.flush()]
        crc = zlib.crc32(tail, crc)
        data = b"".join(parts)
        first, after = b"first.txt", b"after.txt"
        body = (LOCAL_SIG + struct.pack("<HHHHHIIIHH", 20, 0, 0, 0, 0x50CF, zlib.crc32(b"one\n"), 4, 4,
                                        len(first), 0) + first + b"one\n")
        big_at = len(body)
        body += LOCAL_SIG + struct.pack("<HHHHHIIIHH", 20, 0, 8, 0, 0x50CF, crc, len(data), size & 0xFFFFFFFF,
                                        len(b"wrapped.bin"), 0) + b"wrapped.bin" + data
        after_at = len(body)
        body += LOCAL_SIG + struct.pack("<HHHHHIIIHH", 20, 0, 0, 0, 0x50CF, zlib.crc32(b"tail\n"), 5, 5,
                                        len(after), 0) + after + b"tail\n"
        centrals = b""
        for name, method, c, csize, usize, at in ((first, 0, zlib.crc32(b"one\n"), 4, 4, 0),
                                                  (b"wrapped.bin", 8, crc, len(data), size & 0xFFFFFFFF, big_at),
                                                  (after, 0, zlib.crc32(b"tail\n"), 5, 5, after_at)):
            centrals += CENTRAL_SIG + struct.pack("<BBHHHHHIIIHHHHHII", 20, 0, 20, 0, method, 0, 0x50CF, c,
                                                  csize, usize, len(name), 0, 0, 0, 0, 0, at) + name
        archive = os.path.join(self.tmp, "wrapped.zip")
        with open(archive, "wb") as f:
            f.write(body + centrals + END_SIG + struct.pack("<HHHHIIH", 0, 0, 3, 3, len(centrals), len(body), 0))
        for threads in ("1", "8"):
            with self.subTest(threads=threads):
                out = os.path.join(self.tmp, "out")
                run = run_dezip(archive, out, timeout=1200, env=dict(os.environ, DEZIP_THREADS=threads))
                self.assertEqual(run.stdout, HEADER + entry_line(first, b"copying", b"Ok")
                                 + entry_line(b"wrapped.bin", b"inflating", b"Ok")
                                 + entry_line(after, b"copying", b"Ok"))
                path = os.path.join(out, "wrapped.bin")
                self.assertEqual(os.path.getsize(path), size)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(len(head)), head)
                    f.seek(size - len(tail))
                    self.assertEqual(f.read(), tail)
                shutil.rmtree(out)


if __name__ == "__main__":
    if NOT_RUN is not None:
        skip_whole_test("zip64_big_test", NOT_RUN)
    unittest.main()
