#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/<name>/ from the test fixtures and from
archives and streams made here with zlib, zipfile and the test encoders.

    fuzz/make_corpus.py [BUILD_DIR]   (BUILD_DIR holds dezip_implode, dezip_shrink and dezip_reduce)

Seeds are kept small (a few KB each) so the committed corpora stay light; the
fuzzers grow their own corpora from these.
"""
import bz2
import hashlib
import io
import lzma
import os
import struct
import subprocess
import sys
import warnings
import zipfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
SEED_CAP = 8192


def put(target, data):
    os.makedirs(os.path.join(CORPUS, target), exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(CORPUS, target, name), "wb") as f:
        f.write(data)


def samples():
    """Plain texts of several shapes, each a few KB at most."""
    text = b"".join(b"line %d of the sample, some words repeat, repeat.\r\n" % i for i in range(60))
    return [
        b"",
        b"a",
        b"hello, world\n",
        text[:3000],
        bytes(range(256)) * 4,
        b"\0" * 4000,
        bytes((i * 7919) & 0xFF for i in range(2000)),
        b"abcabcabcabd" * 200,
    ]


def entries(zip_bytes):
    """(method, flags, compressed data, uncompressed size) of each local entry."""
    out = []
    z = zipfile.ZipFile(io.BytesIO(zip_bytes))
    for info in z.infolist():
        off = info.header_offset
        sig, _, flags, method, _, _, _, csize, usize, nlen, xlen = struct.unpack_from(
            "<IHHHHHIIIHH", zip_bytes, off)
        if sig != 0x04034B50:
            continue
        start = off + 30 + nlen + xlen
        csize = info.compress_size
        out.append((info.compress_type, info.flag_bits, zip_bytes[start:start + csize], info.file_size))
    return out


def read(path):
    with open(path, "rb") as f:
        return f.read()


def deflate_streams():
    streams = []
    for data in samples():
        for level, strategy in ((0, zlib.Z_DEFAULT_STRATEGY), (1, zlib.Z_DEFAULT_STRATEGY),
                                (9, zlib.Z_DEFAULT_STRATEGY), (6, zlib.Z_FIXED),
                                (6, zlib.Z_HUFFMAN_ONLY), (6, zlib.Z_RLE)):
            c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
            streams.append(c.compress(data) + c.flush())
    # Several blocks in one stream, an empty stored block between them.
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    s = c.compress(samples()[3]) + c.flush(zlib.Z_FULL_FLUSH)
    s += c.compress(samples()[4]) + c.flush()
    streams.append(s)
    return streams


def zip_bytes(members, compression=zipfile.ZIP_DEFLATED, comment=b""):
    """An archive made by zipfile: members are (name, data) or (name, data, entry comment)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for m in members:
            info = zipfile.ZipInfo(m[0], date_time=(1995, 6, 1, 12, 0, 0))
            info.compress_type = compression
            if len(m) > 2:
                info.comment = m[2]
            z.writestr(info, m[1])
        z.comment = comment
    return buf.getvalue()


def unix_zip(members):
    """An archive as a Unix writer makes it: (name, data, st_mode, extra field) per entry."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        for name, data, mode, extra in members:
            info = zipfile.ZipInfo(name, date_time=(1995, 6, 1, 12, 0, 0))
            info.create_system = 3
            info.external_attr = mode << 16
            info.extra = extra
            z.writestr(info, data)
    return buf.getvalue()


def hand_zip(members):
    """Stored entries built field by field: members are (raw name, data, host,
    flags, extra field), for names zipfile cannot write (raw upper bytes with
    flag bit 11 clear, a chosen host)."""
    out, central = bytearray(), bytearray()
    for name, data, host, flags, extra in members:
        crc = zlib.crc32(data) & 0xFFFFFFFF
        offset = len(out)
        out += b"PK\x03\x04" + struct.pack("<HHHHHIIIHH", 20, flags, 0, 0, 0x2821, crc, len(data),
                                          len(data), len(name), len(extra)) + name + extra + data
        central += b"PK\x01\x02" + struct.pack("<BBHHHHHIIIHHHHHII", 20, host, 20, flags, 0, 0, 0x2821,
                                              crc, len(data), len(data), len(name), len(extra), 0, 0,
                                              0, 0, offset) + name + extra
    n = len(members)
    return bytes(out + central + b"PK\x05\x06" +
                 struct.pack("<HHHHIIH", 0, 0, n, n, len(central), len(out), 0))


def unicode_path(raw, name, crc=None):
    data = struct.pack("<BI", 1, zlib.crc32(raw) if crc is None else crc) + name.encode()
    return struct.pack("<HH", 0x7075, len(data)) + data


def streamed_zip(data):
    """An archive whose entry has a data descriptor (flag bit 3), from Info-ZIP zip."""
    try:
        z = bytearray(subprocess.run(["zip", "-q", "-", "-"], input=data, stdout=subprocess.PIPE,
                                     check=True).stdout)
    except (OSError, subprocess.CalledProcessError):
        return None
    # A fixed time stamp in both headers, so the seed is the same on every run.
    stamp = struct.pack("<HH", 0x6000, 0x1EC1)
    z[10:14] = stamp
    central = z.rfind(b"PK\1\2")
    z[central + 12:central + 16] = stamp
    return bytes(z)


def tool_zip(build, tool, args, files):
    """An archive from one of the test encoders, or None when it is not built."""
    exe = os.path.join(build, tool)
    if not os.path.exists(exe):
        return None
    work = os.path.join(build, "corpus-work")
    os.makedirs(work, exist_ok=True)
    names = []
    for name, data in files:
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
        names.append(name)
    out = os.path.join(work, "out.zip")
    subprocess.run([exe] + args + [out] + names, cwd=work, check=True, stdout=subprocess.DEVNULL)
    return read(out)


def archives(build):
    text = samples()[3]
    made = [
        zip_bytes([("A.TXT", b"hello, world\n")], zipfile.ZIP_STORED),
        zip_bytes([("A.TXT", text), ("SUB/B.TXT", samples()[4]), ("SUB/", b"")]),
        zip_bytes([("OLD.TXT", text)]),
        zip_bytes([("OLD.TXT", b"stored over the old file")], zipfile.ZIP_STORED),
        zip_bytes([("X/Y/Z.BIN", samples()[6]), ("X/Y/", b""), ("EMPTY", b"")]),
        zip_bytes([("..\\UP.TXT", b"climbs"), ("C:ROOT", b"drive"), ("/ABS", b"abs"),
                   ("OK.TXT", b"fine")], zipfile.ZIP_STORED),
        zip_bytes([("N" * 90, b"long name"), ("D/" + "M" * 70 + "/F", b"deep")], zipfile.ZIP_STORED),
        zip_bytes([("A.TXT", b"one"), ("A.TXT", b"two")], zipfile.ZIP_STORED),
        zip_bytes([("C.TXT", text, b"an entry comment")], comment=b"archive comment"),
        zip_bytes([("Grüße/日本語.txt", b"bit 11"), ("e\u0301\u00e9" * 30, b"long")], zipfile.ZIP_STORED),
        hand_zip([(b"caf\x82\\r\x82sum\x82.txt", b"dos", 0, 0, b""),
                  (b"caf\x82\x9b\xff", b"unix", 3, 0, b""),
                  (b"??.txt", b"field", 0, 0, unicode_path(b"??.txt", "日本.txt")),
                  (b"x\x8e", b"bad crc", 11, 0, unicode_path(b"x\x8e", "never", 1)),
                  (b"c1\xc2\x9b\x1b[2J", b"c1", 3, 0x800, b""),
                  (b"man/Foo::Bar.3pm", b"colon", 3, 0, b"")]),
        # Links, and entries through them; modes; UT and NTFS times, one of them short.
        unix_zip([("L", b"..", 0o120777, b""), ("L/ESC.TXT", b"through", 0o100644, b""),
                  ("ABS", b"/tmp", 0o120777, b""), ("ABS/X", b"x", 0o100644, b""),
                  ("OLD.TXT", b"keep.txt", 0o120777, b""),
                  ("RUN.SH", b"#!/bin/sh\n", 0o104755, struct.pack("<HHBi", 0x5455, 5, 1, 800000000)),
                  ("D/", b"", 0o040755, struct.pack("<HHBi", 0x5455, 5, 1, 700000000)),
                  ("D/F", b"f", 0o100600, struct.pack("<HHIHHQQQ", 0x000A, 32, 0, 1, 24,
                                                     1 << 57, 1 << 57, 1 << 57)),
                  ("D/G", b"g", 0o100640, struct.pack("<HHBH", 0x5455, 3, 1, 7))]),
    ]
    s = streamed_zip(text)
    if s:
        made.append(s)
    for variant in ("4k2", "4k3", "8k2", "8k3"):
        z = tool_zip(build, "dezip_implode", [variant], [("I.TXT", text), ("J.BIN", samples()[6][:700])])
        if z:
            made.append(z)
    for args in ([], ["--clear-when-full"]):
        z = tool_zip(build, "dezip_shrink", args, [("S.TXT", text), ("T.BIN", samples()[7])])
        if z:
            made.append(z)
    for factor in ("1", "2", "3", "4"):
        z = tool_zip(build, "dezip_reduce", [factor], [("R.TXT", text), ("Z.BIN", samples()[5][:900])])
        if z:
            made.append(z)
    z = tool_zip(build, "dezip_reduce", ["--reach-before-start", "4"], [("Q.BIN", samples()[7])])
    if z:
        made.append(z)
    return made


def zip64_extra(*values):
    data = b"".join(struct.pack("<Q", v) for v in values)
    return struct.pack("<HH", 1, len(data)) + data


def zip64_built(members, short_field=False):
    """Stored members with every central size and offset in ZIP64 fields, ZIP64
    local sizes and ZIP64 end records; short_field drops the offset from the
    last header's field."""
    out = bytearray()
    starts = []
    for name, data in members:
        starts.append(len(out))
        extra = zip64_extra(len(data), len(data))
        out += b"PK\3\4" + struct.pack("<HHHHHIIIHH", 45, 0, 0, 0x6000, 0x1EC1, zlib.crc32(data),
                                       0xFFFFFFFF, 0xFFFFFFFF, len(name), len(extra)) + name + extra + data
    start = len(out)
    for i, (name, data) in enumerate(members):
        extra = zip64_extra(len(data), len(data), starts[i])
        if short_field and i == len(members) - 1:
            extra = zip64_extra(len(data), len(data))
        out += b"PK\1\2" + struct.pack("<BBHHHHHIIIHHHHHII", 45, 3, 45, 0, 0, 0x6000, 0x1EC1,
                                       zlib.crc32(data), 0xFFFFFFFF, 0xFFFFFFFF, len(name), len(extra),
                                       0, 0, 0, 0, 0xFFFFFFFF) + name + extra
    size = len(out) - start
    record = len(out)
    out += b"PK\6\6" + struct.pack("<QHHIIQQQQ", 44, 45, 45, 0, 0, len(members), len(members), size, start)
    out += b"PK\6\7" + struct.pack("<IQI", 0, record, 1)
    out += b"PK\5\6" + struct.pack("<HHHHIIH", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return bytes(out)


def zip64_archives(build):
    """ZIP64 archives: from zip -fz and zipfile's force_zip64, built by hand, and
    both kinds behind a stub whose offsets were never adjusted."""
    text = samples()[3]
    members = [(b"A.TXT", b"hello, world\n"), (b"SUB/B.BIN", samples()[6][:500]), (b"EMPTY", b"")]
    made = [zip64_built(members), zip64_built(members, short_field=True)]
    moved = zip64_built(members)
    made.append(b"#!stub\n" * 9 + moved)
    # A locator that points past the file.
    bad = bytearray(moved)
    bad[-22 - 20 + 8:-22 - 20 + 16] = struct.pack("<Q", 1 << 40)
    made.append(bytes(bad))
    for seekable in (True, False):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf if seekable else _Unseekable(buf), "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in ((b"T.TXT", text), (b"S.BIN", samples()[6][:300])):
                info = zipfile.ZipInfo(name.decode(), date_time=(1995, 6, 1, 12, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                with z.open(info, "w", force_zip64=True) as f:
                    f.write(data)
        made.append(buf.getvalue())
    work = os.path.join(build, "corpus-work-zip64")
    os.makedirs(work, exist_ok=True)
    for name, data in (("A.TXT", b"hello, world\n"), ("B.TXT", text)):
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
        os.utime(os.path.join(work, name), (802008000, 802008000))
    out = os.path.join(work, "fz.zip")
    try:
        if os.path.exists(out):
            os.remove(out)
        subprocess.run(["zip", "-q", "-X", "-fz", out, "A.TXT", "B.TXT"], cwd=work, check=True)
        fz = read(out)
        made += [fz, b"SFX stub " * 20 + fz]
    except (OSError, subprocess.CalledProcessError):
        pass
    # A classic archive behind a stub.
    made.append(b"MZ stub" * 30 + zip_bytes([("A.TXT", text), ("B.TXT", b"b")]))
    return made


class _Unseekable(io.RawIOBase):
    """A write-only view without tell/seek: zipfile then writes data descriptors."""

    def __init__(self, sink):
        self.sink = sink

    def writable(self):
        return True

    def write(self, b):
        return self.sink.write(b)


def library_seeds():
    """(target, seed) for the library methods' targets: whole streams from the
    libraries (Python's bz2 and lzma, the zstd tool, 7-Zip's LZMA without the
    end marker where those tools exist)."""
    out = []
    for data in samples():
        for level in (1, 9):
            out.append(("bzip2", bz2.compress(data, level)))
        for check in (lzma.CHECK_CRC64, lzma.CHECK_NONE, lzma.CHECK_SHA256):
            out.append(("xz", lzma.compress(data, lzma.FORMAT_XZ, check=check, preset=1)))
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_LZMA) as z:
            z.writestr("L", data)
        for method, flags, packed, usize in entries(buf.getvalue()):
            out.append(("lzma", bytes([flags >> 1 & 1]) + struct.pack("<I", usize)[:3] + packed))
        for args in (["-1"], ["-19", "--no-check"]):
            try:
                packed = subprocess.run(["zstd", "-q", "-c"] + args, input=data, stdout=subprocess.PIPE,
                                        check=True).stdout
            except (OSError, subprocess.CalledProcessError):
                continue
            out.append(("zstd", packed))
            out.append(("zstd", packed + struct.pack("<II", 0x184D2A50, 3) + b"abc" + packed))
        try:
            with __import__("tempfile").TemporaryDirectory() as d:
                with open(os.path.join(d, "B"), "wb") as f:
                    f.write(data)
                subprocess.run(["7z", "a", "-tzip", "-mm=lzma:eos=off", "b.zip", "B"], cwd=d,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
                for method, flags, packed, usize in entries(read(os.path.join(d, "b.zip"))):
                    if method == 14:
                        out.append(("lzma", bytes([flags >> 1 & 1]) + struct.pack("<I", usize)[:3] + packed))
        except (OSError, subprocess.CalledProcessError):
            pass
    return [(t, s) for t, s in out if len(s) <= SEED_CAP]


def huffman_seeds():
    def seed(lengths, simple, width, bits):
        n = len(lengths) - 1
        simple = simple if simple < 0xC0 else 0xC0 + simple - 256
        return bytes([n & 0xFF, n >> 8, simple, width]) + bytes(lengths) + bits
    noise = bytes((i * 131 + 7) & 0xFF for i in range(256))
    fixed = [8] * 144 + [9] * 112 + [7] * 24 + [8] * 8
    return [
        seed(fixed, 257, 9, noise),
        seed([5] * 30, 0, 5, noise),
        seed([1, 2, 3, 3], 4, 7, noise),
        seed([1], 1, 1, noise),
        seed([2, 2, 3], 3, 2, noise),          # incomplete
        seed([1, 1, 1], 3, 1, noise),          # over-subscribed
        seed([4] * 16 + [0] * 10, 16, 3, noise),
        seed([1] + list(range(2, 16)) + [16, 16], 17, 4, noise),  # a 16-bit code chain
        seed([3] * 8 + [17], 9, 3, noise),     # an over-long length
    ]


def diff_inflate_seeds():
    """Deflate64 seeds of diff_inflate (bit 7 of the first byte): payloads for
    the test encoder (odd first byte, the encoder's settings, the xorshift
    state, a piece) and the raw method-9 data of the fixtures' entries."""
    text, zeros = samples()[3], samples()[5]
    seeds = [
        bytes([0x81 | (5 << 1), 0, 1, 7]) + b"\x12\x34\x56\x78" + text,        # dynamic, 6 copies
        bytes([0x81 | (40 << 1), 1, 3, 30]) + b"\x9a\xbc\xde\xf1" + zeros,      # fixed, long runs
        bytes([0x81 | (12 << 1), 3, 0, 2]) + b"\x01\x02\x03\x04" + text[:2000],  # mixed blocks
        bytes([0x81 | (20 << 1), 0, 5, 31]) + b"\x05\x06\x07\x08" + bytes(range(256)) * 16,
    ]
    for z in [read(os.path.join(FIXTURES, n)) for n in sorted(os.listdir(FIXTURES))]:
        for method, _, data, _ in entries(z):
            if method == 9 and len(data) <= SEED_CAP:
                seeds.append(b"\x80" + data)
    return seeds


def main():
    warnings.simplefilter("ignore")  # the duplicate names are meant
    build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build-fuzz")
    for s in deflate_streams():
        put("inflate", s)
    fixtures = [read(os.path.join(FIXTURES, n)) for n in sorted(os.listdir(FIXTURES)) if n.endswith(".zip")]
    made = archives(build)
    for z in fixtures + made:
        for method, flags, data, usize in entries(z):
            if len(data) > SEED_CAP:
                continue
            if method == 8:
                put("inflate", data)
            elif method == 6:
                variant = (1 if flags & 2 else 0) | (2 if flags & 4 else 0)
                put("explode", bytes([variant]) + struct.pack("<I", usize)[:3] + data)
            elif method == 1:
                put("unshrink", data)
            elif 2 <= method <= 5:
                put("unreduce", bytes([method - 2]) + struct.pack("<I", usize)[:3] + data)
    for z in [z for z in fixtures if len(z) <= SEED_CAP] + made:
        put("console", z)
        put("directory", z)
    # Directories of 64000 bytes and more are walked through a window.
    for z in (zip_bytes([("W%d" % i, b"w%d" % i, b"c" * 16000) for i in range(4)], zipfile.ZIP_STORED),
              zip_bytes([("BIG", b"big", b"c" * 65000), ("AFTER", b"after")])):
        put("directory", z)
        put("console", z)
    for z in zip64_archives(build):
        put("directory", z)
        put("console", z)
    for s in huffman_seeds():
        put("huffman", s)
    for target, s in library_seeds():
        put(target, s)
    for s in diff_inflate_seeds():
        put("diff_inflate", s)


if __name__ == "__main__":
    main()
