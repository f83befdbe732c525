"""implode_test -- imploded entries end to end.

Archives written by the project's own implode encoder (build/dezip_implode)
must be accepted by Info-ZIP `unzip -t` and give `unzip -p` the input back,
in all four variants, so that the encoder is checked by a peer and not only
by our own decoder. Then dezip extracts them, and the real imploded
fixtures, byte for byte.
"""
import os
import random
import subprocess
import unittest
import zipfile

import ziptools
from ziptools import (Entry, build_zip, entry_line, exit_status, packed_data, run_dezip, tempdir, unzip_p,
                      write_temp_zip, write_tree)

IMPLODE = os.path.join(ziptools.BUILD, "dezip_implode")
VARIANTS = {"4k2": 0, "4k3": 4, "8k2": 2, "8k3": 6}  # name -> general-purpose flags
FIXTURES = ["real-imploded-4k2.zip", "hw-imploded-8k3.zip", "small-imploded-4k2.zip"]


def skewed_bytes(size, ratio, seed):
    """Random bytes, byte s with weight ratio**s: after matching, the literal
    counts are skewed enough that the rarest literals get 16-bit codes."""
    rng = random.Random(seed)
    return bytes(rng.choices(range(256), weights=[ratio ** s for s in range(256)], k=size))


def sample_files():
    """name -> content: the shapes an encoder and decoder must both get right."""
    rng = random.Random(5)
    words = [b"the ", b"imploded ", b"entry ", b"has ", b"trees\n", b"and ", b"matches "]
    text = b"".join(rng.choice(words) for _ in range(12000))
    block4k = bytes(rng.getrandbits(8) for _ in range(4096))
    block8k = bytes(rng.getrandbits(8) for _ in range(8192))
    return {
        "empty": b"",
        "one": b"x",
        "text.txt": text,
        "random.bin": bytes(rng.getrandbits(8) for _ in range(40000)),
        "runs.bin": bytes(150000) + b"\xff" * 5000 + b"q",
        "longest.bin": b"z" * 2000,               # matches of 320 / 321 bytes
        "far4k.bin": block4k + block4k,           # distance 4096
        "far8k.bin": block8k + block8k,           # distance 8192
        "skewed.bin": skewed_bytes(400000, 0.85, 6),
        "sub/dir/notes.txt": text[:3000],         # a relative path as the entry name
    }


def implode(variant, archive, names, cwd):
    return subprocess.run([os.path.abspath(IMPLODE), variant, archive] + names, cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)






def first_tree_lengths(data):
    """Code lengths of the first tree description of an imploded stream."""
    lengths = []
    for item in data[1:data[0] + 2]:
        lengths += [(item & 15) + 1] * ((item >> 4) + 1)
    return lengths


class EncoderAcceptedByInfoZip(unittest.TestCase):
    def test_every_variant_passes_unzip_and_extracts_with_dezip(self):
        files = sample_files()
        names = list(files)
        for variant, flags in VARIANTS.items():
            with self.subTest(variant=variant), tempdir() as d:
                src = os.path.join(d, "src")
                write_tree(src, files)
                archive = os.path.join(d, variant + ".zip")
                r = implode(variant, archive, names, src)
                self.assertEqual(r.returncode, 0, r.stderr)

                t = subprocess.run(["unzip", "-t", archive], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
                self.assertEqual(t.returncode, 0, t.stdout.decode(errors="replace"))
                with zipfile.ZipFile(archive) as z:
                    infos = z.infolist()
                self.assertEqual([i.filename for i in infos], names)
                for info in infos:
                    self.assertEqual(info.compress_type, 6, info.filename)
                    self.assertEqual(info.flag_bits & 6, flags, info.filename)
                    self.assertEqual(unzip_p(archive, info.filename), files[info.filename],
                                     info.filename)
                if flags & 4:
                    # The literal tree of the skewed file reaches the longest codes.
                    skewed = next(i for i in infos if i.filename == "skewed.bin")
                    lengths = first_tree_lengths(packed_data(archive, skewed))
                    self.assertEqual(len(lengths), 256)
                    self.assertEqual(max(lengths), 16)

                out = os.path.join(d, "out")
                os.mkdir(out)
                run = run_dezip(archive, out)
                self.assertEqual(run.returncode, exit_status(run.stdout))
                expected = ziptools.HEADER + b"".join(
                    entry_line(n.replace("/", "\\").encode(), b"exploding", b"Ok") for n in names)
                self.assertEqual(run.stdout, expected)
                for name, content in files.items():
                    with open(os.path.join(out, name), "rb") as f:
                        self.assertEqual(f.read(), content, name)

    def test_bad_command_lines_fail(self):
        with tempdir() as d:
            with open(os.path.join(d, "a.txt"), "wb") as f:
                f.write(b"abc")
            for args in (["5k2", "o.zip", "a.txt"], ["4k2", "o.zip"], ["4k2", "o.zip", "missing"],
                         ["8k3", os.path.join("nodir", "o.zip"), "a.txt"]):
                with self.subTest(args=args):
                    r = subprocess.run([os.path.abspath(IMPLODE)] + args, cwd=d,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.assertNotEqual(r.returncode, 0)


class FixturesEndToEnd(unittest.TestCase):
    def test_real_imploded_archives_extract_byte_exact(self):
        for fixture in FIXTURES:
            path = os.path.join(ziptools.FIXTURES, fixture)
            with self.subTest(fixture=fixture), tempdir() as out:
                with zipfile.ZipFile(path) as z:
                    infos = z.infolist()
                run = run_dezip(path, out)
                self.assertEqual(run.returncode, exit_status(run.stdout))
                imploded = 0
                for info in infos:
                    if info.compress_type == 6:
                        imploded += 1
                        self.assertIn(entry_line(info.filename.encode(), b"exploding", b"Ok"),
                                      run.stdout)
                    with open(os.path.join(out, info.filename), "rb") as f:
                        self.assertEqual(f.read(), unzip_p(path, info.filename), info.filename)
                self.assertGreater(imploded, 0)
                self.assertFalse(run.stdout.rstrip(b"\n").endswith(b"Unzipping aborted!"))


class DamagedEntries(unittest.TestCase):
    def test_truncated_entry_fails_and_leaves_nothing(self):
        # The entry's data stops halfway; the central directory follows at
        # once. Its header either still claims the full size (the archive
        # ends inside the entry: the decoder runs out of input or produces
        # wrong bytes) or tells the cut size (the decoder needs bits past the
        # entry's range: bad data).
        text = sample_files()["text.txt"]
        for variant, flags in VARIANTS.items():
            with tempdir() as d:
                write_tree(d, {"t.txt": text})
                archive = os.path.join(d, "full.zip")
                self.assertEqual(implode(variant, archive, ["t.txt"], d).returncode, 0)
                with zipfile.ZipFile(archive) as z:
                    info = z.infolist()[0]
                packed = packed_data(archive, info)
                cut = packed[:len(packed) // 2]
                for claimed, messages in ((len(packed), (b"Read error!", b"CRC-Error!")),
                                          (len(cut), (b"Error in Zip file structure!",))):
                    with self.subTest(variant=variant, claimed=claimed):
                        data = build_zip([Entry(name=b"T.TXT", data=cut, plain=text, method=6,
                                                flags=flags, compressed_size=claimed,
                                                central_compressed_size=claimed)])
                        bad = write_temp_zip(data, d, "cut.zip")
                        out = os.path.join(d, "out-%d" % claimed)
                        os.mkdir(out)
                        run = run_dezip(bad, out)
                        self.assertEqual(run.returncode, exit_status(run.stdout))
                        line = run.lines[len(ziptools.HEADER.split(b"\n")) - 1]
                        self.assertIn(line, [entry_line(b"T.TXT", b"exploding", m)[:-1] for m in messages])
                        self.assertEqual(os.listdir(out), [])


    def test_escape_aborts_an_imploded_entry(self):
        # ESC waits on the keyboard; the first input refill of the entry takes it.
        content = sample_files()["random.bin"] * 4
        for variant in VARIANTS:
            with self.subTest(variant=variant), tempdir() as d:
                write_tree(d, {"big.bin": content})
                archive = os.path.join(d, "esc.zip")
                self.assertEqual(implode(variant, archive, ["big.bin"], d).returncode, 0)
                out = os.path.join(d, "out")
                os.mkdir(out)
                run = run_dezip(archive, out, keys=b"\x1b")
                self.assertEqual(run.returncode, exit_status(run.stdout))
                self.assertEqual(run.stdout, ziptools.HEADER
                                 + entry_line(b"big.bin", b"exploding", b"Aborted by user!")
                                 + b"Unzipping aborted!\n")
                self.assertEqual(os.listdir(out), [])

if __name__ == "__main__":
    unittest.main()
