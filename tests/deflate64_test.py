"""deflate64_test -- Deflate64 (method 9) entries end to end on the real binary.

Archives come from 7-Zip (`7z a -tzip -mm=Deflate64`, to a file and to
standard output), from the test encoder (tests/support/deflate64_encoder.cc,
through dezip_deflate64) with every kind of block, and from the fixtures.
Expected bytes are the input files, and for the fixture what `7z x`
extracts; the encoder's archives are also extracted by 7-Zip, which must
give the input files back.
"""
import os
import random
import shutil
import subprocess
import unittest
import zipfile

from ziptools import BUILD, FIXTURES, HEADER, TempDirCase, entry_line, run_dezip, tree, write_tree

VERBS = {0: b"copying", 8: b"inflating", 9: b"inflating"}
OK = b"Ok"
CRC_ERROR = b"CRC-Error!"
BAD_DATA = b"Error in Zip file structure!"
READ_ERROR = b"Read error!"
WINDOW = 65536


def words(n, seed):
    r = random.Random(seed)
    vocabulary = [b"the ", b"ring ", b"holds ", b"two ", b"windows ", b"and ", b"matches ",
                  b"reach ", b"far\n", b"back ", b"past ", b"32768\n"]
    out = bytearray()
    while len(out) < n:
        out += r.choice(vocabulary)
    return bytes(out[:n])


NOISE = random.Random(3).randbytes(30000)
# What only Deflate64 writes: matches from 32769 to 65536 bytes back (the
# noise again after 20000 or 35000 more bytes) and lengths past 258, up to
# and past the window (runs of zeros, a short period).
INPUTS = {
    "text.txt": words(3 * WINDOW + 777, 1),
    "far.bin": NOISE + random.Random(4).randbytes(20000) + NOISE + words(5000, 5) + NOISE,
    "dir/zeros.bin": bytes(3 * WINDOW + 11),
    "dir/deep/period.bin": b"abcdefg" * 40000,
    "mixed.bin": words(50000, 6) + random.Random(7).randbytes(20000) + words(80000, 8),
    "small.txt": b"hello, deflate64\n",
    "one": b"x",
    "empty": b"",
}
NAMES = list(INPUTS)


def line(name, method, message):
    shown = name.encode() if isinstance(name, str) else name
    return entry_line(shown.replace(b"/", b"\\"), VERBS[method], message)


class Deflate64Case(TempDirCase):
    def setUp(self):
        super().setUp()
        os.chmod(self.tmp, 0o755)
        self.src = os.path.join(self.tmp, "src")
        write_tree(self.src, INPUTS)

    def seven_zip(self, level, to_stdout=False):
        out = os.path.join(self.tmp, "7z-%d%s.zip" % (level, "-so" if to_stdout else ""))
        command = ["7z", "a", "-tzip", "-mm=Deflate64", "-mx=%d" % level, "-bd"]
        if to_stdout:
            with open(out, "wb") as f:
                subprocess.run(command + ["-so", "-an", *NAMES], cwd=self.src, check=True,
                               stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.DEVNULL)
        else:
            subprocess.run(command + [out, *NAMES], cwd=self.src, check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        return out

    def encoder(self, blocks):
        out = os.path.join(self.tmp, "enc-%s.zip" % blocks)
        subprocess.run([os.path.join(BUILD, "dezip_deflate64"), blocks, out, *NAMES], cwd=self.src,
                       check=True, stdin=subprocess.DEVNULL)
        return out

    def seven_zip_extracts(self, archive, target):
        subprocess.run(["7z", "x", "-y", "-bd", "-o" + target, archive], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

    def assert_tree_holds_inputs(self, target):
        self.assertEqual(sorted(p for p in tree(target) if not p.endswith("/")), sorted(NAMES))
        for name, data in INPUTS.items():
            with open(os.path.join(target, name), "rb") as f:
                self.assertEqual(f.read(), data, name)


class Writers(Deflate64Case):
    """7-Zip's and the encoder's archives: every file byte-exact, every line Ok."""

    def test_every_writer(self):
        writers = [("7z -mx=%d" % level, lambda level=level: self.seven_zip(level)) for level in (1, 5, 9)]
        writers.append(("7z to standard output", lambda: self.seven_zip(9, to_stdout=True)))
        writers += [("encoder " + b, lambda b=b: self.encoder(b))
                    for b in ("dynamic", "fixed", "stored", "mixed")]
        for writer, make in writers:
            with self.subTest(writer):
                archive = make()
                with zipfile.ZipFile(archive) as z:
                    infos = z.infolist()
                self.assertEqual(sorted(i.filename for i in infos), sorted(NAMES))
                self.assertTrue(all(i.compress_type == 9 for i in infos if i.file_size >= 1000))
                if writer.startswith("encoder"):
                    # 7-Zip takes the encoder's streams as Deflate64.
                    seven = os.path.join(self.tmp, "7z-of-" + writer.replace(" ", "_"))
                    self.seven_zip_extracts(archive, seven)
                    self.assert_tree_holds_inputs(seven)
                for threads in ("1", "4"):
                    target = os.path.join(self.tmp, "out-%s-%s" % (writer.replace(" ", "_"), threads))
                    run = run_dezip(archive, target, cwd=self.tmp,
                                    env=dict(os.environ, DEZIP_THREADS=threads))
                    self.assertEqual(run.returncode, 0)
                    self.assertEqual(run.stdout.decode("latin-1"), (HEADER + b"".join(
                        line(i.filename, i.compress_type, OK) for i in infos)).decode("latin-1"))
                    self.assert_tree_holds_inputs(target)

    def test_real_archive(self):
        archive = os.path.join(self.tmp, "real.zip")
        shutil.copyfile(os.path.join(FIXTURES, "real-deflate64.zip"), archive)
        with zipfile.ZipFile(archive) as z:
            infos = z.infolist()
        self.assertGreaterEqual(sum(i.compress_type == 9 for i in infos), 3)
        self.assertGreater(max(i.file_size for i in infos if i.compress_type == 9), 3 * WINDOW)
        seven = os.path.join(self.tmp, "seven")
        self.seven_zip_extracts(archive, seven)
        target = os.path.join(self.tmp, "out")
        run = run_dezip(archive, target, cwd=self.tmp)
        self.assertEqual(run.stdout, HEADER + b"".join(
            line(i.filename, i.compress_type, OK) for i in infos))
        for info in infos:
            with open(os.path.join(target, info.filename), "rb") as f, \
                    open(os.path.join(seven, info.filename), "rb") as g:
                self.assertEqual(f.read(), g.read(), info.filename)


class DamagedData(Deflate64Case):
    def test_flipped_bits_leave_no_file(self):
        # A flipped bit in an entry's data: a CRC error, bad data or a stream
        # that runs past its end, never Ok, and no file left.
        archive = self.encoder("dynamic")
        with open(archive, "rb") as f:
            raw = bytearray(f.read())
        with zipfile.ZipFile(archive) as z:
            info = z.getinfo("text.txt")
        start = info.header_offset + 30 + len(info.filename)
        for k, at in enumerate((start + 40, start + info.compress_size // 2, start + info.compress_size - 3)):
            with self.subTest(at - start):
                damaged = bytearray(raw)
                damaged[at] ^= 0x10
                path = os.path.join(self.tmp, "damaged-%d.zip" % k)
                with open(path, "wb") as f:
                    f.write(damaged)
                target = os.path.join(self.tmp, "out-%d" % k)
                run = run_dezip(path, target, cwd=self.tmp)
                lines = run.stdout[len(HEADER):].split(b"\n")
                text_line = [ln for ln in lines if ln.startswith(b"text.txt ")]
                self.assertEqual(len(text_line), 1, run.stdout)
                self.assertTrue(any(text_line[0].endswith(b" ... " + m) for m in (CRC_ERROR, BAD_DATA, READ_ERROR)),
                                text_line[0])
                self.assertFalse(os.path.exists(os.path.join(target, "text.txt")))


if __name__ == "__main__":
    unittest.main()
