#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/<name>/ from the test fixtures and from
archives and streams made here with zlib, zipfile and the test encoders.

    fuzz/make_corpus.py [BUILD_DIR]   (BUILD_DIR holds dezip_implode and dezip_shrink)

Seeds are kept small (a few KB each) so the committed corpora stay light; the
fuzzers grow their own corpora from these.
"""
import hashlib
import io
import os
import struct
import subprocess
import sys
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


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-fuzz")
    for s in deflate_streams():
        put("inflate", s)
    for name in sorted(os.listdir(FIXTURES)):
        for method, flags, data, usize in entries(read(os.path.join(FIXTURES, name))):
            if method == 8 and len(data) <= SEED_CAP:
                put("inflate", data)


if __name__ == "__main__":
    main()
