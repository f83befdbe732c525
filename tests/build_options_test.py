"""build_options_test -- DEZIP_BZIP2, DEZIP_LZMA and DEZIP_ZSTD turn the library methods off.

Each option off alone is configured (quick: no build) and must drop exactly its
methods from the configure step's line and from supported_methods.txt. With all
three off, a second small build directory builds the dezip target only; that
program links none of the three libraries, lists the methods it had before
them, and gives "unpacking ... Unknown pack method N!" for 12, 14, 93 and 95,
as the previous release did. The main build links the libraries into dezip and
into nothing the tests preload.
"""
import glob
import io
import os
import re
import subprocess
import unittest
import zipfile

import ziptools
from ziptools import Entry, TempDirCase, build_zip, entry_line, stored, write_temp_zip

CMAKE = os.environ.get("CMAKE", "cmake")
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BASE_METHODS = ["0 stored", "1 shrunk", "2 reduced 1", "3 reduced 2", "4 reduced 3", "5 reduced 4",
                "6 imploded", "8 deflated", "9 deflate64"]
LIBRARY_METHODS = {"BZIP2": ["12 bzip2"], "LZMA": ["14 lzma", "95 xz"], "ZSTD": ["93 zstd"]}
LIBRARIES = ("libbz2", "liblzma", "libzstd")


def main_compiler():
    """The main build's C++ compiler, so that the small build uses the same."""
    with open(os.path.join(ziptools.BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_CXX_COMPILER:"):
                return line.split("=", 1)[1].strip()
    return "c++"


def needed(binary):
    r = subprocess.run(["readelf", "-d", binary], stdout=subprocess.PIPE, text=True, check=True)
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", r.stdout)


def configure(build, *options):
    r = subprocess.run([CMAKE, "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_CXX_FLAGS_DEBUG=-O0",
                        "-DDEZIP_TESTS=OFF", "-DCMAKE_CXX_COMPILER=" + main_compiler(), *options],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise AssertionError(r.stdout)
    lines = [ln for ln in r.stdout.splitlines() if ln.startswith("-- dezip methods: ")]
    with open(os.path.join(build, "supported_methods.txt")) as f:
        return lines, f.read().splitlines()


class Options(TempDirCase):
    def test_each_option_drops_its_methods(self):
        everything = [m for _, ms in sorted(LIBRARY_METHODS.items()) for m in ms]
        for option, methods in LIBRARY_METHODS.items():
            with self.subTest(option):
                lines, listed = configure(os.path.join(self.tmp, option), "-DDEZIP_%s=OFF" % option)
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("(DEZIP_%s=OFF)" % option, lines[0])
                kept = [m for m in everything if m not in methods]
                self.assertEqual(listed, sorted(BASE_METHODS + kept, key=lambda m: int(m.split()[0])))
                self.assertIn(", ".join(listed), lines[0])

    def test_without_the_libraries(self):
        build = os.path.join(self.tmp, "build")
        lines, listed = configure(build, "-DDEZIP_BZIP2=OFF", "-DDEZIP_LZMA=OFF", "-DDEZIP_ZSTD=OFF")
        self.assertEqual(listed, BASE_METHODS)
        self.assertEqual(lines, ["-- dezip methods: " + ", ".join(BASE_METHODS) + "; not built: bzip2 "
                                 "(DEZIP_BZIP2=OFF), lzma and xz (DEZIP_LZMA=OFF), zstd (DEZIP_ZSTD=OFF)"])
        r = subprocess.run([CMAKE, "--build", build, "--target", "dezip", "-j4"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:])
        program = os.path.join(build, "dezip")
        self.assertFalse([n for n in needed(program) if n.startswith(LIBRARIES)])

        # Entries of the four methods, from zipfile and the libraries' tools.
        text = b"the library methods are not built here\n" * 200
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            z.writestr("b.txt", text, compress_type=zipfile.ZIP_BZIP2)
            z.writestr("l.txt", text, compress_type=zipfile.ZIP_LZMA)
        z = zipfile.ZipFile(buf)
        entries = []
        for info in z.infolist():
            n, x = int.from_bytes(buf.getvalue()[info.header_offset + 26:info.header_offset + 28], "little"), \
                int.from_bytes(buf.getvalue()[info.header_offset + 28:info.header_offset + 30], "little")
            start = info.header_offset + 30 + n + x
            entries.append(Entry(name=info.filename.encode(), data=buf.getvalue()[start:start + info.compress_size],
                                 plain=text, method=info.compress_type, flags=info.flag_bits))
        for name, method, args in ((b"z.txt", 93, ["zstd", "-q", "-c"]), (b"x.txt", 95, ["xz", "-q", "-c"])):
            packed = subprocess.run(args, input=text, stdout=subprocess.PIPE, check=True).stdout
            entries.append(Entry(name=name, data=packed, plain=text, method=method))
        entries.append(stored(b"after.txt", b"the walk goes on"))
        archive = write_temp_zip(build_zip(entries), self.tmp)
        r = subprocess.run([program], input=archive.encode() + b"\n" + os.path.join(self.tmp, "out").encode() + b"\n",
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        banner = b"Supported ZIP methods:\n" + b"".join(m.split(" ", 1)[1].encode() + b"\n" for m in BASE_METHODS)
        prompts = b"\nPlease enter ZIP filename:Please enter target directory:Press ESC to abort!\n"
        self.assertEqual(r.stdout, banner + prompts
                         + entry_line(b"b.txt", b"unpacking", b"Unknown pack method 12!")
                         + entry_line(b"l.txt", b"unpacking", b"Unknown pack method 14!")
                         + entry_line(b"z.txt", b"unpacking", b"Unknown pack method 93!")
                         + entry_line(b"x.txt", b"unpacking", b"Unknown pack method 95!")
                         + entry_line(b"after.txt", b"copying", b"Ok"))
        self.assertEqual(sorted(os.listdir(os.path.join(self.tmp, "out"))), ["after.txt"])

    def test_only_the_program_links_the_libraries(self):
        built = {n for n, _ in ziptools.built_methods()}
        wanted = {"libbz2": 12 in built, "liblzma": 14 in built, "libzstd": 93 in built}
        got = {lib: any(n.startswith(lib) for n in needed(ziptools.DEZIP)) for lib in wanted}
        self.assertEqual(got, wanted)
        preloads = glob.glob(os.path.join(ziptools.BUILD, "*.so"))
        self.assertTrue(preloads)
        for module in preloads:
            self.assertFalse([n for n in needed(module) if n.startswith(LIBRARIES)], module)


if __name__ == "__main__":
    unittest.main(verbosity=2)
