"""library_methods_test -- bzip2 (12), LZMA (14), Zstandard (93) and xz (95) end to end.

Every archive comes from an outside writer: 7-Zip (12, 14 with and without the
end marker, 95), Python's zipfile (12 and 14, also to an unseekable stream,
whose entries have data descriptors), Info-ZIP `zip -Z bzip2`, and for 93 and
95 raw `zstd` and `xz` streams put into entries here (7-Zip and bsdtar extract
those archives too, which checks the wrapping). The expected bytes are the
files given to the writers. Truncated and damaged streams, the LZMA end
marker against flag bit 1, dictionaries and windows at and past 256 MiB, ESC,
and the bound on the memory the streams of all threads hold are checked on
the same archives.

A method this build does not decode is skipped here; build_options_test
builds without them.
"""
import io
import os
import random
import resource
import shutil
import struct
import subprocess
import unittest
import zipfile
import zlib

import ziptools
from ziptools import (Entry, TempDirCase, Unseekable, build_zip, built_methods, entry_line, run_dezip, stored,
                      write_temp_zip, write_tree)

BUILT = {n for n, _ in built_methods()}
STOP = b"Unzipping aborted!\n"
OK, CRC, READ, BAD = b"Ok", b"CRC-Error!", b"Read error!", b"Error in Zip file structure!"
MiB = 1 << 20


def needs(*methods):
    missing = [m for m in methods if m not in BUILT]
    return unittest.skipIf(missing, "methods %s not built" % missing)


def sample_files():
    rng = random.Random(24)
    words = [b"stream ", b"block ", b"dictionary ", b"window ", b"frame ", b"entry\n", b"of ", b"the "]
    text = b"".join(rng.choice(words) for _ in range(60000))
    return {
        "text.txt": text,
        "noise.bin": rng.randbytes(150000),
        "zeros.bin": bytes(400000),
        "small.txt": b"hello, library\n",
        "empty": b"",
        "sub/deep/part.txt": text[:77777],
    }


def raw_data(archive_bytes, name):
    """(local header offset, data start, compressed data) of one entry."""
    info = zipfile.ZipFile(io.BytesIO(archive_bytes)).getinfo(name)
    n, x = struct.unpack_from("<HH", archive_bytes, info.header_offset + 26)
    start = info.header_offset + 30 + n + x
    return info, start, archive_bytes[start:start + info.compress_size]


def tool(args, data=None):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout


def zstd(data, *options, sized=False):
    """A zstd stream of `data`; `sized`: from a file, so that the frame holds
    the content size (and a small one is a single segment)."""
    if not sized:
        return tool(["zstd", "-q", "-c", *options], data)
    with ziptools.tempdir() as d:
        path = os.path.join(d, "in")
        with open(path, "wb") as f:
            f.write(data)
        return tool(["zstd", "-q", "-c", *options, path])


def xz(data, *options):
    return tool(["xz", "-q", "-c", "-T1", *options], data)


def shown(name):
    return name.replace("/", "\\").encode()


class LibraryCase(TempDirCase):
    def extract(self, archive, threads=None):
        out = os.path.join(self.tmp, "out-%d" % len(os.listdir(self.tmp)))
        env = None if threads is None else dict(os.environ, DEZIP_THREADS=str(threads))
        return run_dezip(archive, out, env=env), out

    def assert_extracts(self, archive, files, threads=None):
        """Every entry Ok, with the writer's input as its bytes. Writers store
        what does not shrink (7-Zip and Info-ZIP their smallest files) and
        7-Zip adds the directories as entries."""
        run, out = self.extract(archive, threads)
        self.assertEqual(run.returncode, 0)
        infos = zipfile.ZipFile(archive).infolist()
        self.assertEqual(sorted(i.filename for i in infos if not i.is_dir()), sorted(files))
        self.assertEqual(run.stdout, ziptools.HEADER + b"".join(
            entry_line(shown(i.filename), b"copying" if i.compress_type == 0 else b"decoding", OK)
            for i in infos))
        for name, content in files.items():
            with open(os.path.join(out, name), "rb") as f:
                self.assertEqual(f.read(), content, name)

    def assert_method(self, archive, method, flag_mask=0, flags=0):
        """The writer used `method`, with those flags, for every entry it did not
        store, the text among them."""
        infos = zipfile.ZipFile(archive).infolist()
        used = [i for i in infos if i.compress_type != 0]
        self.assertIn("text.txt", [i.filename for i in used])
        for i in used:
            self.assertEqual((i.compress_type, i.flag_bits & flag_mask), (method, flags), i.filename)

    def assert_peer_extracts(self, archive, files):
        """7-Zip and bsdtar give the same bytes for these entries: they are sound."""
        names = list(files)
        for name, args in (("7z", lambda o: ["7z", "x", "-y", "-o" + o, archive] + names),
                           ("bsdtar", lambda o: ["bsdtar", "-xf", archive, "-C", o] + names)):
            o = os.path.join(self.tmp, "peer-%s-%d" % (name, len(os.listdir(self.tmp))))
            os.mkdir(o)
            subprocess.run(args(o), stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
            for n, content in files.items():
                with open(os.path.join(o, n), "rb") as f:
                    self.assertEqual(f.read(), content, "%s: %s" % (name, n))

    def entry_result(self, entry, threads=None):
        """dezip's line for `entry` after a stored entry, and what is left."""
        archive = write_temp_zip(build_zip([stored(b"first", b"before"), entry]), self.tmp,
                                 "case-%d.zip" % len(os.listdir(self.tmp)))
        run, out = self.extract(archive, threads)
        head = ziptools.HEADER + entry_line(b"first", b"copying", OK)
        self.assertTrue(run.stdout.startswith(head), run.stdout)
        return run.stdout[len(head):], sorted(os.listdir(out))

    def assert_entry(self, entry, *results):
        """The entry ends with one of `results` (messages); only Ok leaves its file."""
        said, left = self.entry_result(entry)
        name = entry.name.replace(b"/", b"\\")
        allowed = [entry_line(name, b"decoding", r) + (STOP if r in (READ, BAD) else b"") for r in results]
        self.assertIn(said, allowed)
        ok = said == entry_line(name, b"decoding", OK)
        self.assertEqual(left, sorted(["first", entry.name.decode()]) if ok else ["first"])


# ---- Outside writers ----

class OutsideWriters(LibraryCase):
    def seven_zip(self, method, files):
        src = os.path.join(self.tmp, "src")
        write_tree(src, files)
        archive = os.path.join(self.tmp, "7z-%s.zip" % method.replace(":", "-").replace("=", ""))
        subprocess.run(["7z", "a", "-tzip", "-mm=" + method, archive] + list(files), cwd=src,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
        return archive

    @needs(12)
    def test_7zip_bzip2(self):
        files = sample_files()
        archive = self.seven_zip("bzip2", files)
        self.assert_method(archive, 12)
        for threads in (1, 8):
            self.assert_extracts(archive, files, threads)

    @needs(14)
    def test_7zip_lzma_with_and_without_the_end_marker(self):
        files = sample_files()
        for method, flag in (("lzma", 2), ("lzma:eos=off", 0)):
            with self.subTest(method):
                archive = self.seven_zip(method, files)
                self.assert_method(archive, 14, 2, flag)
                for threads in (1, 8):
                    self.assert_extracts(archive, files, threads)

    @needs(95)
    def test_7zip_xz(self):
        files = sample_files()
        archive = self.seven_zip("xz", files)
        self.assert_method(archive, 95)
        for threads in (1, 8):
            self.assert_extracts(archive, files, threads)

    @needs(12, 14)
    def test_python_zipfile_seekable_and_streamed(self):
        # Streamed to an unseekable file, every entry has a data descriptor:
        # the local sizes are 0 and the central ones hold.
        files = sample_files()
        for method in (zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA):
            for streamed in (False, True):
                with self.subTest(method=method, streamed=streamed):
                    sink = Unseekable() if streamed else io.BytesIO()
                    with zipfile.ZipFile(sink, "w", method) as z:
                        for name, data in files.items():
                            z.writestr(name, data)
                    data = bytes(sink.buf) if streamed else sink.getvalue()
                    infos = zipfile.ZipFile(io.BytesIO(data)).infolist()
                    self.assertTrue(all(bool(i.flag_bits & 8) == streamed for i in infos))
                    archive = write_temp_zip(data, self.tmp, "py-%d-%d.zip" % (method, streamed))
                    for threads in (1, 8):
                        self.assert_extracts(archive, files, threads)

    @needs(12)
    def test_info_zip_bzip2(self):
        files = sample_files()
        src = os.path.join(self.tmp, "src")
        write_tree(src, files)
        archive = os.path.join(self.tmp, "zip-bzip2.zip")
        subprocess.run(["zip", "-q", "-Z", "bzip2", archive] + list(files), cwd=src, check=True)
        self.assert_method(archive, 12)
        for threads in (1, 8):
            self.assert_extracts(archive, files, threads)

    @needs(93)
    def test_zstd_streams_in_entries(self):
        files = sample_files()
        text = files["text.txt"]
        streams = {
            "level 1": zstd(text, "-1"),
            "level 19, no checksum": zstd(text, "-19", "--no-check"),
            "long window": zstd(text, "--long=27"),
            "three frames": zstd(text[:1000]) + zstd(text[1000:50000]) + zstd(text[50000:]),
            "a skippable frame between": zstd(text[:5000]) + struct.pack("<II", 0x184D2A5F, 6) + b"skip!!"
                                         + zstd(text[5000:]),
            "one-segment frame": zstd(files["small.txt"], sized=True),
            "frame with its content size": zstd(text, sized=True),
            "an empty frame": zstd(b""),
        }
        plains = {"level 1": text, "level 19, no checksum": text, "long window": text, "three frames": text,
                  "a skippable frame between": text, "one-segment frame": files["small.txt"],
                  "frame with its content size": text, "an empty frame": b""}
        self.assertTrue(streams["one-segment frame"][4] & 0x20)
        entries, expected = [], {}
        for i, (what, data) in enumerate(streams.items()):
            name = "z%d.bin" % i
            entries.append(Entry(name=name.encode(), data=data, plain=plains[what], method=93))
            expected[name] = plains[what]
        # The same with data descriptors: the central sizes bound the frames.
        entries.append(Entry(name=b"described.bin", data=streams["three frames"], plain=text, method=93,
                             flags=8, descriptor="sig"))
        expected["described.bin"] = text
        archive = write_temp_zip(build_zip(entries), self.tmp, "zstd.zip")
        self.assert_peer_extracts(archive, {n: c for n, c in expected.items() if n != "z4.bin"})
        for threads in (1, 8):
            self.assert_extracts(archive, expected, threads)

    @needs(95)
    def test_xz_streams_in_entries(self):
        files = sample_files()
        text = files["text.txt"]
        streams = [("default", xz(text), text),
                   ("extreme, SHA-256", xz(text, "-9e", "--check=sha256"), text),
                   ("blocks of 64 KiB, no check", xz(text, "--block-size=65536", "--check=none"), text),
                   ("stream padding after", xz(text) + bytes(8), text),
                   ("empty", xz(b""), b"")]
        entries, expected = [], {}
        for i, (_, data, plain) in enumerate(streams):
            entries.append(Entry(name=b"x%d.bin" % i, data=data, plain=plain, method=95))
            expected["x%d.bin" % i] = plain
        entries.append(Entry(name=b"described.bin", data=xz(text) + bytes(4), plain=text, method=95,
                             flags=8, descriptor="nosig"))
        expected["described.bin"] = text
        archive = write_temp_zip(build_zip(entries), self.tmp, "xz.zip")
        # Where the peers part: bsdtar refuses stream padding after the stream
        # (x3, described.bin) and 7-Zip calls it, and a stream of no blocks
        # (x4), data after the end. The xz format allows both.
        self.assert_peer_extracts(archive, {n: c for n, c in expected.items()
                                            if n not in ("x3.bin", "x4.bin", "described.bin")})
        for threads in (1, 8):
            self.assert_extracts(archive, expected, threads)


# ---- The LZMA end marker ----

def lzma_entries():
    """Two 7-Zip LZMA streams of one text: with the end marker (flag bit 1) and without."""
    text = sample_files()["text.txt"]
    out = {}
    with ziptools.tempdir() as d:
        with open(os.path.join(d, "t.txt"), "wb") as f:
            f.write(text)
        for method, key in (("lzma", "marker"), ("lzma:eos=off", "bare")):
            archive = os.path.join(d, key + ".zip")
            subprocess.run(["7z", "a", "-tzip", "-mm=" + method, archive, "t.txt"], cwd=d,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
            with open(archive, "rb") as f:
                out[key] = raw_data(f.read(), "t.txt")[2]
    return text, out


@needs(14)
class LzmaEndMarker(LibraryCase):
    def test_flag_bit_1_against_the_marker(self):
        text, s = lzma_entries()
        self.assertLess(len(s["bare"]), len(s["marker"]))
        cases = [
            ("marker announced and there", dict(data=s["marker"], flags=2), OK),
            ("no marker announced, none there", dict(data=s["bare"], flags=0), OK),
            # A marker right at the declared size is accepted without flag bit 1.
            ("marker there, not announced", dict(data=s["marker"], flags=0), OK),
            ("marker announced, none there", dict(data=s["bare"], flags=2), BAD),
            # Under a data descriptor the central size says where a bare stream ends.
            ("no marker, data descriptor", dict(data=s["bare"], flags=8, descriptor="sig"), OK),
            ("marker, data descriptor", dict(data=s["marker"], flags=10, descriptor="nosig"), OK),
        ]
        for what, fields, result in cases:
            with self.subTest(what):
                self.assert_entry(Entry(name=b"t.txt", plain=text, method=14, **fields), result)

    def test_header_fields(self):
        text, s = lzma_entries()
        marker = s["marker"]
        def with_bytes(at, new):
            return marker[:at] + new + marker[at + len(new):]
        cases = [
            ("the version bytes are not looked at", with_bytes(0, b"\x63\x63"), OK),
            ("properties of 6 bytes", with_bytes(2, b"\x06\x00"), BAD),
            ("lc/lp/pb past 224", with_bytes(4, b"\xe1"), BAD),
            ("dictionary of 256 MiB", with_bytes(5, struct.pack("<I", 256 * MiB)), OK),
            ("dictionary past 256 MiB", with_bytes(5, struct.pack("<I", 256 * MiB + 1)), BAD),
            ("dictionary of 4 GiB - 1", with_bytes(5, b"\xff\xff\xff\xff"), BAD),
            ("the header cut short", marker[:7], BAD),
        ]
        for what, data, result in cases:
            with self.subTest(what):
                self.assert_entry(Entry(name=b"t.txt", data=data, plain=text, method=14, flags=2), result)


# ---- Damage, caps, keys ----

def xz_with_dictionary_byte(data, code):
    """An .xz stream whose first block header names another LZMA2 dictionary,
    its CRC-32 made again (the stream header is 12 bytes; the block header's
    size byte, flags, filter 0x21, property size 1, then the dictionary byte)."""
    size = (data[12] + 1) * 4
    header = bytearray(data[12:12 + size])
    flags = header[1]
    # Optional sizes (flags bits 6 and 7) come before the filter flags.
    pos = 2
    for bit in (0x40, 0x80):
        if flags & bit:
            while header[pos] & 0x80:
                pos += 1
            pos += 1
    assert header[pos] == 0x21 and header[pos + 1] == 1, header.hex()
    header[pos + 2] = code
    header[-4:] = struct.pack("<I", zlib.crc32(bytes(header[:-4])))
    return data[:12] + bytes(header) + data[12 + size:]


def zstd_with_window_byte(data, window):
    """A frame without the one-segment flag, its window byte changed."""
    descriptor = data[4]
    assert descriptor & 0x20 == 0
    return data[:5] + bytes([window]) + data[6:]


class DamageAndCaps(LibraryCase):
    def streams(self):
        """(method, flags, compressed, plain) per built method, made by the libraries' own tools."""
        text = sample_files()["text.txt"]
        out = []
        if 12 in BUILT:
            out.append((12, 0, tool(["bzip2", "-c"], text), text))
        if 14 in BUILT:
            _, s = lzma_entries()
            out.append((14, 2, s["marker"], text))
        if 93 in BUILT:
            out.append((93, 0, zstd(text), text))
        if 95 in BUILT:
            out.append((95, 0, xz(text), text))
        return out

    def test_truncated_and_damaged_streams(self):
        for method, flags, data, plain in self.streams():
            with self.subTest(method=method, what="cut in half"):
                # The data end where the sizes say, the archive goes on: the
                # stream needs bytes past its range.
                self.assert_entry(Entry(name=b"d.bin", data=data[:len(data) // 2], plain=plain, method=method,
                                        flags=flags), BAD)
            with self.subTest(method=method, what="empty"):
                self.assert_entry(Entry(name=b"d.bin", data=b"", plain=plain, method=method, flags=flags), BAD)
            with self.subTest(method=method, what="a byte changed in the middle"):
                mid = len(data) // 2
                damaged = data[:mid] + bytes([data[mid] ^ 0x55]) + data[mid + 1:]
                # bzip2, xz and zstd check their blocks or frames (a change may
                # also make the stream want more than there is); raw LZMA has no
                # check of its own, and the CRC-32 finds the change.
                results = (BAD, READ, CRC) if method == 14 else (BAD, READ)
                self.assert_entry(Entry(name=b"d.bin", data=damaged, plain=plain, method=method, flags=flags),
                                  *results)
            with self.subTest(method=method, what="not a stream of the method"):
                self.assert_entry(Entry(name=b"d.bin", data=b"PK\x03\x04" + bytes(60), plain=plain, method=method,
                                        flags=flags), BAD)

    @needs(95, 93)
    def test_dictionaries_and_windows_past_256_mib_are_bad_data(self):
        text = sample_files()["text.txt"]
        plain_xz = xz(text)
        framed = zstd(text)
        cases = [
            # LZMA2 dictionary byte 32: 2 << 27 = 256 MiB; 33: 3 << 27 = 384 MiB.
            ("xz, 256 MiB", Entry(name=b"w.bin", data=xz_with_dictionary_byte(plain_xz, 32), plain=text, method=95), OK),
            ("xz, 384 MiB", Entry(name=b"w.bin", data=xz_with_dictionary_byte(plain_xz, 33), plain=text, method=95), BAD),
            # Zstandard window byte: exponent 18 (2^28), mantissa 0 or 1 (+ 2^25).
            ("zstd, 256 MiB", Entry(name=b"w.bin", data=zstd_with_window_byte(framed, 18 << 3), plain=text, method=93), OK),
            ("zstd, 288 MiB", Entry(name=b"w.bin", data=zstd_with_window_byte(framed, 18 << 3 | 1), plain=text,
                                    method=93), BAD),
            ("zstd, 2 GiB", Entry(name=b"w.bin", data=zstd_with_window_byte(framed, 21 << 3), plain=text, method=93),
             BAD),
        ]
        for what, entry, result in cases:
            with self.subTest(what):
                self.assert_entry(entry, result)

    @needs(12)
    def test_escape_stops_a_large_entry(self):
        # Three keys first: ESC falls on the entry's fourth refill (6 KB in).
        big = random.Random(5).randbytes(400000)
        packed = tool(["bzip2", "-c"], big)
        self.assertGreater(len(packed), 4 * 2048)
        archive = write_temp_zip(build_zip([Entry(name=b"big.bin", data=packed, plain=big, method=12),
                                            stored(b"after", b"never")]), self.tmp)
        for threads in (1, 8):
            with self.subTest(threads=threads):
                out = os.path.join(self.tmp, "out%d" % threads)
                run = run_dezip(archive, out, keys=b"abc\x1b", env=dict(os.environ, DEZIP_THREADS=str(threads)))
                self.assertEqual(run.stdout, ziptools.HEADER + entry_line(b"big.bin", b"decoding",
                                                                          b"Aborted by user!") + STOP)
                self.assertEqual(os.listdir(out) if os.path.isdir(out) else [], [])


def vm_peak(archive, target, threads):
    """The run's peak virtual size (VmPeak, KiB), read from /proc while it runs."""
    p = subprocess.Popen([os.path.abspath(ziptools.DEZIP)], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, env=dict(os.environ, DEZIP_THREADS=str(threads)))
    p.stdin.write(os.fsencode(archive) + b"\n" + os.fsencode(target) + b"\n")
    p.stdin.close()
    peak = 0
    while p.poll() is None:
        try:
            with open("/proc/%d/status" % p.pid) as f:
                for line in f:
                    if line.startswith("VmPeak:"):
                        peak = max(peak, int(line.split()[1]))
        except (OSError, ValueError):
            pass
    return peak


@needs(14)
@unittest.skipIf(os.environ.get("DEZIP_SANITIZE"), "a sanitizer's allocator keeps freed blocks mapped")
class MemoryBound(LibraryCase):
    def test_streams_of_all_threads_stay_within_512_mib(self):
        # 24 LZMA entries that each announce a 256 MiB dictionary, which
        # liblzma maps whole. At 8 threads, workers take such a stream only
        # while all threads hold at most 512 MiB, and the committer runs the
        # others one at a time: the run fits in its size without the streams
        # (the same entries with a 1 MiB dictionary) and three of them. Taken
        # by every worker at once, they would need more than twice that.
        rng = random.Random(9)
        entries = {1: [], 256: []}
        for i in range(24):
            plain = rng.randbytes(5000) * 10
            buf = io.BytesIO()
            with zipfile.ZipFile(buf, "w", zipfile.ZIP_LZMA) as z:
                z.writestr("f%02d" % i, plain)
            data = bytearray(raw_data(buf.getvalue(), "f%02d" % i)[2])
            for mib in entries:
                data[5:9] = struct.pack("<I", mib * MiB)
                entries[mib].append(Entry(name=b"f%02d" % i, data=bytes(data), plain=plain, method=14, flags=2))
        small = write_temp_zip(build_zip(entries[1]), self.tmp, "d1.zip")
        base = vm_peak(small, os.path.join(self.tmp, "base"), 8) * 1024
        self.assertGreater(base, 0)
        limit = base + (3 * 256 + 128) * MiB
        archive = write_temp_zip(build_zip(entries[256]), self.tmp, "d256.zip")
        run = run_dezip(archive, os.path.join(self.tmp, "out"), env=dict(os.environ, DEZIP_THREADS="8"),
                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
        self.assertEqual(run.stdout, ziptools.HEADER + b"".join(
            entry_line(b"f%02d" % i, b"decoding", OK) for i in range(24)), run.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
