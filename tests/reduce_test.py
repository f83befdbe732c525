"""reduce_test -- reduced entries (methods 2 to 5) end to end.

No peer on this machine extracts reduce (unzip, 7-Zip and bsdtar name the
method and skip it), so the expected bytes come from elsewhere: the fixtures' own CRC-32
and sizes, the same 2048 bytes that unzip extracts from the shrunk fixture,
and the files given to the project's reduce encoder (build/dezip_reduce).
Truncated, damaged and streamed entries end as the console describes and
leave no file behind; ESC stops a reduced entry as any other.
"""
import os
import subprocess
import unittest
import zipfile

import ziptools
from ziptools import (Entry, build_zip, entry_line, packed_data, run_dezip, stored, tempdir, unzip_p,
                      write_temp_zip)

REDUCE = os.path.join(ziptools.BUILD, "dezip_reduce")
STOP = b"Unzipping aborted!\n"


def verb(method):
    return b"unreducing %d" % (method - 1)






def reduce_files(d, factor, files, reach=False):
    """An archive of `files` (name -> bytes) reduced with `factor`."""
    src = os.path.join(d, "src-%d" % factor)
    for name, data in files.items():
        path = os.path.join(src, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    archive = os.path.join(d, "r%d%s.zip" % (factor, "-reach" if reach else ""))
    args = [os.path.abspath(REDUCE)] + (["--reach-before-start"] if reach else [])
    subprocess.run(args + [str(factor), archive] + list(files), cwd=src, check=True,
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return archive


def sample_files():
    text = b"".join(b"line %d: the follower sets and the copies of reduce\n" % i for i in range(4000))
    noise = bytes((i * 2654435761 >> 13) & 0xFF for i in range(50000))
    return {
        "text.txt": text,
        "noise.bin": noise,
        "escapes.bin": bytes([144, 0, 144, 144, 7]) * 3000,
        "zeros.bin": bytes(20000) + text[:5000],
        "one": b"x",
        "empty": b"",
        "sub/dir/deep.txt": text[:12345],
    }


def shown(name):
    return name.replace("/", "\\").encode()


class Fixtures(unittest.TestCase):
    def test_hwzip_factors_and_the_dos_writer(self):
        # hw-reduce1..4: the same 20000 bytes, CRC-32 6a2c2a41, one per factor;
        # small-reduced.zip: a real DOS writer's reduce-4 entry of the 2048
        # bytes that small-shrunk.zip holds too.
        reference = unzip_p(os.path.join(ziptools.FIXTURES, "small-shrunk.zip"),
                            zipfile.ZipFile(os.path.join(ziptools.FIXTURES, "small-shrunk.zip")).namelist()[0])
        self.assertEqual(zipfile.crc32(reference), 0x8314DDD9)
        texts = []
        for fixture, method, name in [("hw-reduce1.zip", 2, "t20k.txt"), ("hw-reduce2.zip", 3, "t20k.txt"),
                                      ("hw-reduce3.zip", 4, "t20k.txt"), ("hw-reduce4.zip", 5, "t20k.txt"),
                                      ("small-reduced.zip", 5, "R.BIN")]:
            path = os.path.join(ziptools.FIXTURES, fixture)
            with self.subTest(fixture), tempdir() as out:
                info = zipfile.ZipFile(path).getinfo(name)
                self.assertEqual(info.compress_type, method)
                run = run_dezip(path, out)
                self.assertEqual(run.stdout, ziptools.HEADER + entry_line(name.encode(), verb(method), b"Ok"))
                with open(os.path.join(out, name), "rb") as f:
                    data = f.read()
                self.assertEqual((len(data), zipfile.crc32(data)), (info.file_size, info.CRC))
                if name == "R.BIN":
                    self.assertEqual(data, reference)
                else:
                    self.assertEqual(zipfile.crc32(data), 0x6A2C2A41)
                    texts.append(data)
        self.assertEqual(len(set(texts)), 1)


class EncoderArchives(unittest.TestCase):
    def test_every_factor_extracts_the_encoded_files(self):
        files = sample_files()
        with tempdir() as d:
            for factor in (1, 2, 3, 4):
                for reach in (False, True):
                    with self.subTest(factor=factor, reach=reach):
                        archive = reduce_files(d, factor, files, reach)
                        out = archive + ".out"
                        run = run_dezip(archive, out)
                        self.assertEqual(run.returncode, 0)
                        self.assertEqual(run.stdout, ziptools.HEADER + b"".join(
                            entry_line(shown(n), verb(factor + 1), b"Ok") for n in files))
                        for name, content in files.items():
                            with open(os.path.join(out, name), "rb") as f:
                                self.assertEqual(f.read(), content, name)

    def test_escape_stops_a_large_reduced_entry(self):
        # Each 2048 bytes of compressed data the keyboard is polled once: with
        # three other keys piped first, ESC stops the entry at its fourth
        # refill, 6 KB into its data, and what it wrote goes.
        big = bytes((i * 7919 >> 5) & 0xFF for i in range(300000))
        with tempdir() as d:
            archive = reduce_files(d, 4, {"big.bin": big, "after.txt": b"never"})
            self.assertGreater(len(packed_data(archive, "big.bin")), 4 * 2048)
            out = os.path.join(d, "out")
            run = run_dezip(archive, out, keys=b"abc\x1b")
            self.assertEqual(run.stdout, ziptools.HEADER + entry_line(b"big.bin", verb(5), b"Aborted by user!")
                             + STOP)
            self.assertEqual(os.listdir(out) if os.path.isdir(out) else [], [])


class DamagedEntries(unittest.TestCase):
    def run_entry(self, d, entry):
        """A stored entry, then `entry`; gives what dezip printed after the first."""
        archive = write_temp_zip(build_zip([stored(b"first", b"stored before"), entry]), d,
                                 "bad-%d.zip" % len(os.listdir(d)))
        out = archive + ".out"
        os.mkdir(out)
        run = run_dezip(archive, out)
        self.assertEqual(run.returncode, ziptools.exit_status(run.stdout))
        head = ziptools.HEADER + entry_line(b"first", b"copying", b"Ok")
        self.assertTrue(run.stdout.startswith(head), run.stdout)
        self.assertEqual(sorted(os.listdir(out)), ["first"])
        return run.stdout[len(head):]

    def test_each_failure_and_its_line(self):
        text = sample_files()["text.txt"]
        with tempdir() as d:
            packed = packed_data(reduce_files(d, 3, {"t.txt": text}), "t.txt")
            # The first set's count (6 bits, set 255 comes first) says 40: more than 32.
            bad_count = bytes([40 | (packed[0] & 0xC0)]) + packed[1:]
            cases = [
                ("a data descriptor: the size is unknown",
                 Entry(name=b"T.TXT", data=packed, plain=text, method=4, flags=8, descriptor="sig"),
                 entry_line(b"T.TXT", verb(4), b"Format reduced 3 not supported!")),
                ("a follower set of 40", Entry(name=b"T.TXT", data=bad_count, plain=text, method=4),
                 entry_line(b"T.TXT", verb(4), b"Error in Zip file structure!") + STOP),
                # Bytes past the cut (the central directory) are read as data
                # until a refill is refused or they hold an index past a set.
                ("the data cut in half", Entry(name=b"T.TXT", data=packed[:len(packed) // 2], plain=text, method=4),
                 None),
                # A changed bit leaves valid bytes, or an index past a set, or
                # needs more input than there is.
                ("a changed byte in the data", Entry(name=b"T.TXT", data=packed[:3000] + bytes([packed[3000] ^ 0x10])
                                                     + packed[3001:], plain=text, method=4),
                 None),
            ]
            for what, entry, expected in cases:
                with self.subTest(what):
                    said = self.run_entry(d, entry)
                    if expected is None:
                        self.assertIn(said, (entry_line(b"T.TXT", verb(4), b"CRC-Error!"),
                                             entry_line(b"T.TXT", verb(4), b"Read error!") + STOP,
                                             entry_line(b"T.TXT", verb(4), b"Error in Zip file structure!")
                                             + STOP))
                    else:
                        self.assertEqual(said, expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
