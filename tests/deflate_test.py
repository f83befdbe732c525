"""deflate_test -- deflated entries end to end on the real binary.

Archives come from Info-ZIP zip (to a file and to a pipe), bsdtar, 7-Zip (to
a file and to standard output), Python's zipfile (seekable and on an
unseekable stream), a real archive from the
fixtures, and copies whose descriptors lost their signature. Expected bytes
are the input files and `unzip -p` of the same archive.
"""
import io
import os
import random
import shutil
import struct
import subprocess
import unittest
import zipfile

from ziptools import (DESCRIPTOR_SIG, Entry, FIXTURES, HEADER, TempDirCase, Unseekable, build_zip, entry_line,
                      exit_status, run_dezip, stored, tree, unzip_p, write_temp_zip, write_tree)

VERBS = {0: b"copying", 8: b"inflating"}
OK = b"Ok"
CRC_ERROR = b"CRC-Error!"
BAD_DATA = b"Error in Zip file structure!"
ABORTED = b"Aborted by user!"
ABORTED_WALK = b"Unzipping aborted!\n"
WINDOW = 32768


def line(name, method, message):
    shown = name.encode() if isinstance(name, str) else name
    return entry_line(shown.replace(b"/", b"\\"), VERBS[method], message)


def words(n, seed):
    """Text of n bytes: words and line breaks, well compressible, not periodic."""
    r = random.Random(seed)
    vocabulary = [b"the ", b"window ", b"slides ", b"over ", b"bytes, ", b"and ", b"copies ",
                  b"reach ", b"back\n", b"huffman ", b"codes ", b"of ", b"every ", b"length\n"]
    out = bytearray()
    while len(out) < n:
        out += r.choice(vocabulary)
    return bytes(out[:n])


# The inputs every writer archives: text, random and repetitive data, sizes
# that are and are not whole windows, an empty file and a one-byte file.
INPUTS = {
    "text.txt": words(6 * WINDOW + 1234, 1),
    "random.bin": random.Random(2).randbytes(70000),
    "dir/repeat.bin": b"abcabcabd" * 10000 + bytes(range(256)) * 3,
    "dir/deep/windows.bin": (b"0123456789abcdef" * (WINDOW // 16)) * 3,
    "zeros.bin": bytes(5 * WINDOW),
    "mixed.bin": words(40000, 3) + random.Random(4).randbytes(30000) + words(50000, 5),
    "short.txt": words(600, 7),
    "small.txt": b"hello, deflate\n",
    "one": b"x",
    "empty": b"",
}
NAMES = list(INPUTS)


def local_data_span(raw, info):
    """(start, end) of an entry's compressed data in the archive bytes."""
    off = info.header_offset
    n, m = struct.unpack_from("<HH", raw, off + 26)
    start = off + 30 + n + m
    return start, start + info.compress_size


def descriptor_kinds(path):
    """For each entry with flag bit 3: 'sig' or 'nosig', by what follows its data."""
    with open(path, "rb") as f:
        raw = f.read()
    kinds = []
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            if info.flag_bits & 8:
                _, end = local_data_span(raw, info)
                kinds.append("sig" if raw[end:end + 4] == DESCRIPTOR_SIG else "nosig")
    return kinds


def strip_descriptor_signatures(raw):
    """The archive with the 4-byte signature taken off every data descriptor,
    offsets in the central directory and end record moved to match."""
    eocd = raw.rindex(b"PK\x05\x06")
    count, cd_size, cd_offset = struct.unpack_from("<HII", raw, eocd + 10)
    entries = []  # (central header position, local offset)
    pos = cd_offset
    for _ in range(count):
        assert raw[pos:pos + 4] == b"PK\x01\x02"
        flags, = struct.unpack_from("<H", raw, pos + 8)
        csize, = struct.unpack_from("<I", raw, pos + 20)
        n, m, k = struct.unpack_from("<HHH", raw, pos + 28)
        local, = struct.unpack_from("<I", raw, pos + 42)
        assert local != 0xFFFFFFFF and csize != 0xFFFFFFFF, "no Zip64 here"
        entries.append((pos, local, flags, csize))
        pos += 46 + n + m + k
    order = sorted(entries, key=lambda e: e[1])
    assert order[0][1] == 0
    out = bytearray()
    moved = {}
    for i, (_, local, flags, csize) in enumerate(order):
        end = order[i + 1][1] if i + 1 < len(order) else cd_offset
        piece = bytearray(raw[local:end])
        n, m = struct.unpack_from("<HH", piece, 26)
        data_end = 30 + n + m + csize
        if flags & 8 and piece[data_end:data_end + 4] == DESCRIPTOR_SIG:
            del piece[data_end:data_end + 4]
        moved[local] = len(out)
        out += piece
    central = bytearray(raw[cd_offset:cd_offset + cd_size])
    for cpos, local, _, _ in entries:
        struct.pack_into("<I", central, cpos - cd_offset + 42, moved[local])
    new_cd = len(out)
    out += central
    end = bytearray(raw[eocd:])
    struct.pack_into("<I", end, 16, new_cd)
    out += end
    return bytes(out)




class DeflateCase(TempDirCase):
    def setUp(self):
        super().setUp()
        os.chmod(self.tmp, 0o755)
        self.src = os.path.join(self.tmp, "src")
        write_tree(self.src, INPUTS)

    def zip_file(self, level, names=NAMES, name=None):
        out = os.path.join(self.tmp, name or "zip%d.zip" % level)
        subprocess.run(["zip", "-q", "-X", "-%d" % level, out, *names], cwd=self.src,
                       check=True, stdin=subprocess.DEVNULL)
        return out


class Writers(DeflateCase):
    """Every writer's archive: each file byte-exact, each line "inflating ... Ok"."""

    def make(self, writer):
        """(archive path, descriptor kind every flag-8 entry must have, or None for none)."""
        if writer.startswith("zip -"):
            return self.zip_file(int(writer[5:])), None
        if writer == "zip to a pipe":
            out = os.path.join(self.tmp, "pipe.zip")
            subprocess.run("zip -q -X -6 - %s | cat > %s" % (" ".join(NAMES), out), shell=True,
                           cwd=self.src, check=True, stdin=subprocess.DEVNULL)
            return out, "sig"
        if writer == "bsdtar":
            out = os.path.join(self.tmp, "bsd.zip")
            subprocess.run(["bsdtar", "--format", "zip", "-cf", out, *NAMES], cwd=self.src,
                           check=True, stdin=subprocess.DEVNULL)
            return out, "sig"
        if writer == "7z":
            out = os.path.join(self.tmp, "7z.zip")
            subprocess.run(["7z", "a", "-tzip", "-bd", "-mx=9", out, *NAMES], cwd=self.src,
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            return out, None
        if writer == "7z to standard output":
            out = os.path.join(self.tmp, "7z-so.zip")
            with open(out, "wb") as f:
                subprocess.run(["7z", "a", "-tzip", "-so", "-an", *NAMES], cwd=self.src,
                               check=True, stdin=subprocess.DEVNULL, stdout=f,
                               stderr=subprocess.DEVNULL)
            return out, "sig"
        if writer.startswith("zipfile"):
            seekable = writer == "zipfile"
            sink = io.BytesIO() if seekable else Unseekable()
            with zipfile.ZipFile(sink, "w", compression=zipfile.ZIP_DEFLATED) as z:
                for name, data in INPUTS.items():
                    z.writestr(zipfile.ZipInfo(name, (2021, 3, 4, 5, 6, 8)), data,
                               compress_type=zipfile.ZIP_DEFLATED)
            raw = sink.getvalue() if seekable else bytes(sink.buf)
            return write_temp_zip(raw, self.tmp, "py.zip"), None if seekable else "sig"
        if writer.startswith("no signature: "):
            inner, _ = self.make(writer[len("no signature: "):])
            with open(inner, "rb") as f:
                raw = strip_descriptor_signatures(f.read())
            return write_temp_zip(raw, self.tmp, "nosig.zip"), "nosig"
        raise AssertionError(writer)

    def test_every_writer(self):
        writers = ["zip -1", "zip -6", "zip -9", "zip to a pipe", "bsdtar", "7z",
                   "7z to standard output", "zipfile", "zipfile on a stream",
                   "no signature: zipfile on a stream", "no signature: zip to a pipe",
                   "no signature: bsdtar"]
        for writer in writers:
            with self.subTest(writer):
                archive, kind = self.make(writer)
                with zipfile.ZipFile(archive) as z:
                    infos = z.infolist()
                self.assertEqual(sorted(i.filename for i in infos), sorted(NAMES))
                deflated = [i for i in infos if i.compress_type == 8]
                # Every writer deflates what compresses; random bytes may be stored.
                self.assertTrue(all(i.compress_type == 8 for i in infos
                                    if i.file_size >= 600 and i.filename != "random.bin"))
                if kind is None:
                    self.assertFalse(any(i.flag_bits & 8 for i in infos))
                else:
                    self.assertTrue(all(i.flag_bits & 8 for i in deflated))
                    self.assertEqual(set(descriptor_kinds(archive)), {kind})
                target = os.path.join(self.tmp, "out-" + writer.replace(" ", "_").replace(":", ""))
                run = run_dezip(archive, target, cwd=self.tmp)
                self.assertEqual(run.returncode, exit_status(run.stdout))
                self.assertEqual(run.stdout.decode("latin-1"), (HEADER + b"".join(
                    line(i.filename, i.compress_type, OK) for i in infos)).decode("latin-1"))
                for name, data in INPUTS.items():
                    self.assertEqual(unzip_p(archive, name), data, name)
                    with open(os.path.join(target, name), "rb") as f:
                        self.assertEqual(f.read(), data, name)
                self.assertEqual(sorted(p for p in tree(target) if not p.endswith("/")),
                                 sorted(NAMES))

    def test_real_archive(self):
        archive = os.path.join(self.tmp, "real.zip")
        shutil.copyfile(os.path.join(FIXTURES, "real-deflated.zip"), archive)
        with zipfile.ZipFile(archive) as z:
            infos = z.infolist()
        self.assertGreater(sum(i.compress_type == 8 for i in infos), 5)
        self.assertGreater(max(i.file_size for i in infos if i.compress_type == 8), 10 * WINDOW)
        target = os.path.join(self.tmp, "out")
        run = run_dezip(archive, target, cwd=self.tmp)
        self.assertEqual(run.stdout, HEADER + b"".join(
            line(i.filename, i.compress_type, OK) for i in infos))
        for info in infos:
            with open(os.path.join(target, info.filename), "rb") as f:
                self.assertEqual(f.read(), unzip_p(archive, info.filename), info.filename)


class DamagedData(DeflateCase):
    def test_flipped_bit_leaves_no_file(self):
        # The entry "f" holds one input; a file "f" is already in the target.
        # A flipped bit gives a CRC error (the walk goes on to "after") or bad
        # data (the walk stops); the earlier "f" stays as it was either way.
        cases = [
            # (input, byte position in the compressed data as a fraction, bit)
            ("text.txt", 0.0, 0),   # the first block header
            ("text.txt", 0.0, 2),
            ("text.txt", 0.001, 5),
            ("text.txt", 0.5, 3),
            ("text.txt", 0.999, 6),
            ("random.bin", 0.0, 1),
            ("random.bin", 0.5, 7),
            ("mixed.bin", 0.3, 4),
            ("mixed.bin", 0.7, 0),
            # In a run of zeros most flips only change a distance, which copies
            # the same zeros; the block type gets 3 (invalid) instead.
            ("zeros.bin", 0.0, 1),
            ("short.txt", 0.5, 1),
        ]
        for source, where, bit in cases:
            with self.subTest(source=source, where=where, bit=bit):
                work = os.path.join(self.tmp, "w-%s-%s-%d" % (source.replace("/", "_"), where, bit))
                os.makedirs(work)
                shutil.copyfile(os.path.join(self.src, source), os.path.join(work, "f"))
                with open(os.path.join(work, "after"), "wb") as f:
                    f.write(b"the walk goes on\n")
                archive = os.path.join(work, "a.zip")
                subprocess.run(["zip", "-q", "-X", "-9", archive, "f", "after"], cwd=work,
                               check=True, stdin=subprocess.DEVNULL)
                with zipfile.ZipFile(archive) as z:
                    info, after = z.getinfo("f"), z.getinfo("after").compress_type
                self.assertEqual(info.compress_type, 8)
                with open(archive, "rb") as f:
                    raw = bytearray(f.read())
                start, end = local_data_span(raw, info)
                raw[start + min(int(where * (end - start)), end - start - 1)] ^= 1 << bit
                with open(archive, "wb") as f:
                    f.write(raw)
                target = os.path.join(work, "out")
                os.makedirs(target)
                with open(os.path.join(target, "f"), "wb") as f:
                    f.write(b"the earlier f")
                run = run_dezip(archive, target, cwd=work)
                self.assertEqual(run.returncode, exit_status(run.stdout))
                shown = run.stdout[len(HEADER):]
                self.assertIn(shown, (line("f", 8, CRC_ERROR) + line("after", after, OK),
                                      line("f", 8, BAD_DATA) + ABORTED_WALK))
                with open(os.path.join(target, "f"), "rb") as f:
                    self.assertEqual(f.read(), b"the earlier f")
                self.assertEqual(tree(target), ["after", "f"] if b"CRC" in shown else ["f"])


def fixed_block_of_literals(data):
    """One final fixed-Huffman block of literals 0..143 (8-bit codes), then end of block."""
    bits = [1, 1, 0]  # final block, type 1 (low bit first)
    for b in data:
        assert b < 144
        code = 0x30 + b
        bits += [(code >> (7 - i)) & 1 for i in range(8)]  # Huffman codes go first bit first
    bits += [0] * 7  # end of block
    out = bytearray((len(bits) + 7) // 8)
    for i, bit in enumerate(bits):
        out[i // 8] |= bit << (i % 8)
    return bytes(out)


class Escape(DeflateCase):
    def test_escape_during_a_large_entry(self):
        # Every refill of the input takes one waiting key; ESC after k other
        # keys is seen at refill k + 1. "small" takes one refill.
        big = INPUTS["mixed.bin"] + INPUTS["text.txt"]
        with open(os.path.join(self.src, "big"), "wb") as f:
            f.write(big)
        with open(os.path.join(self.src, "small"), "wb") as f:
            f.write(INPUTS["short.txt"])
        archive = self.zip_file(6, ["small", "big", "one"], "esc.zip")
        with zipfile.ZipFile(archive) as z:
            big_info, one_info = z.getinfo("big"), z.getinfo("one")
        self.assertGreater(big_info.compress_size, 20 * 2048)
        self.assertEqual(big_info.compress_type, 8)
        self.assertEqual(one_info.compress_type, 0)
        # More keys than small and big take refills: ESC waits, and "one",
        # stored, never looks at the keyboard.
        refills = 1 + (big_info.compress_size + 2048) // 2048
        cases = [
            ("at the first refill of small", b"\x1b", [line("small", 8, ABORTED)], []),
            ("at the first refill of big", b"k\x1b",
             [line("small", 8, OK), line("big", 8, ABORTED)], ["small"]),
            ("in the middle of big", b"k" * 10 + b"\x1b",
             [line("small", 8, OK), line("big", 8, ABORTED)], ["small"]),
        ]
        for what, keys, lines, files in cases:
            with self.subTest(what):
                target = os.path.join(self.tmp, "out-" + what.replace(" ", "_"))
                os.makedirs(target)
                with open(os.path.join(target, "big"), "wb") as f:
                    f.write(b"the earlier big")
                run = run_dezip(archive, target, cwd=self.tmp, keys=keys)
                self.assertEqual(run.stdout, HEADER + b"".join(lines) + ABORTED_WALK)
                self.assertEqual(tree(target), sorted(files + ["big"]))
                with open(os.path.join(target, "big"), "rb") as f:
                    self.assertEqual(f.read(), b"the earlier big")
        # Without keys, and with the ESC after big's last refill.
        for keys in (b"", b"k" * (refills + 1) + b"\x1b"):
            with self.subTest(keys=len(keys)):
                target = os.path.join(self.tmp, "whole-%d" % len(keys))
                run = run_dezip(archive, target, cwd=self.tmp, keys=keys)
                self.assertEqual(run.stdout, HEADER + line("small", 8, OK) + line("big", 8, OK)
                                 + line("one", 0, OK))
                with open(os.path.join(target, "big"), "rb") as f:
                    self.assertEqual(f.read(), big)

    def test_escape_seen_while_the_last_code_is_read(self):
        # 2047 literals after a 3-bit header put the 7-bit end-of-block code
        # across bytes 2047 and 2048: the second refill happens while it is
        # read. ESC taken there still lets the entry end well.
        plain = bytes(random.Random(6).randrange(144) for _ in range(2047))
        data = fixed_block_of_literals(plain)
        self.assertEqual(len(data), 2049)
        e = Entry(name=b"f", data=data, plain=plain, method=8)
        after = Entry(name=b"g", data=fixed_block_of_literals(b"gg"), plain=b"gg", method=8)
        archive = write_temp_zip(build_zip([e, after]), self.tmp)
        cases = [
            ("ESC at the second refill", b"k\x1b", [line("f", 8, OK), line("g", 8, OK)], False),
            ("ESC at the first refill", b"\x1b", [line("f", 8, ABORTED)], True),
        ]
        for what, keys, lines, stopped in cases:
            with self.subTest(what):
                target = os.path.join(self.tmp, "out-" + what.replace(" ", "_"))
                run = run_dezip(archive, target, cwd=self.tmp, keys=keys)
                self.assertEqual(run.stdout, HEADER + b"".join(lines)
                                 + (ABORTED_WALK if stopped else b""))
                if not stopped:
                    with open(os.path.join(target, "f"), "rb") as f:
                        self.assertEqual(f.read(), plain)


if __name__ == "__main__":
    unittest.main()
