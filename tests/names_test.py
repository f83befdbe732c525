"""names_test -- how entry names are read, written, judged and shown.

Expected names come from their writers (Python's zipfile, Info-ZIP zip), from
the bytes put into hand-built headers, or from Python's own code page 437
codec; expected columns from Python's unicodedata. Never from dezip.
"""
import os
import pty
import shutil
import struct
import subprocess
import unicodedata
import unittest
import zipfile
import zlib

from ziptools import (DEZIP, HEADER, TempDirCase, build_zip, exit_status, read_terminal, run_dezip,
                      stored, tree, write_temp_zip)

OK = b"Ok"
UNSAFE = b"Unsafe path, skipped!"
WRITE_ERROR = b"Write error!"
UNIX, DOS = 3, 0
UTF8_FLAG = 0x0800


def unicode_path(raw: bytes, name: str, crc=None, version=1) -> bytes:
    """An Info-ZIP Unicode Path extra field (0x7075) for the raw name."""
    if crc is None:
        crc = zlib.crc32(raw) & 0xFFFFFFFF
    data = struct.pack("<BI", version, crc) + name.encode("utf-8")
    return struct.pack("<HH", 0x7075, len(data)) + data


def columns(text: str) -> int:
    """Terminal columns: two for wide and full-width letters, none for
    combining marks, one for everything else."""
    n = 0
    for ch in text:
        if unicodedata.combining(ch) or unicodedata.category(ch) == "Me":
            continue
        n += 2 if unicodedata.east_asian_width(ch) in "WF" else 1
    return n


def shown_columns(name: bytes) -> int:
    """Columns of a name that may hold bytes that begin no UTF-8 sequence
    (one column each)."""
    n, at = 0, 0
    while at < len(name):
        for length in (1, 2, 3, 4):
            try:
                ch = name[at:at + length].decode("utf-8")
            except UnicodeDecodeError:
                continue
            n += 1 if unicodedata.category(ch) == "Cc" else columns(ch)
            at += length
            break
        else:
            n += 1
            at += 1
    return n


def entry_line(shown: bytes, message: bytes, width=None, verb=b"copying") -> bytes:
    width = shown_columns(shown) if width is None else width
    pad = b" " * (21 - width) if width <= 20 else b""
    return shown + b" ... " + pad + verb + b" ... " + message + b"\n"


class NamesCase(TempDirCase):
    def extract(self, archive, target="out", env=None, stderr=b""):
        r = run_dezip(archive, target, cwd=self.tmp, env=env)
        self.assertEqual(r.returncode, exit_status(r.stdout))
        self.assertEqual(r.stderr, stderr)
        return r

    def files_below(self, top):
        """{relative bytes path: content} of every file below top."""
        found = {}
        for dirpath, _, filenames in os.walk(os.fsencode(top)):
            for f in filenames:
                p = os.path.join(dirpath, f)
                with open(p, "rb") as h:
                    found[os.path.relpath(p, os.fsencode(top))] = h.read()
        return found


CP437 = lambda raw: raw.decode("cp437").encode("utf-8")  # noqa: E731  Python's codec is the source


class HostNames(NamesCase):
    # (label, raw name, host, flags, central extra, the name it must land as)
    CASES = [
        ("bit 11 on a DOS host", "Grüße.txt".encode(), DOS, UTF8_FLAG, b"", "Grüße.txt".encode()),
        ("bit 11 wins over a Unicode Path field", "bit11-ü".encode(), DOS, UTF8_FLAG,
         unicode_path("bit11-ü".encode(), "field"), "bit11-ü".encode()),
        ("Unicode Path, right CRC, DOS host", b"??.txt", DOS, 0, unicode_path(b"??.txt", "日本.txt"),
         "日本.txt".encode()),
        ("Unicode Path, right CRC, Unix host", b"u-raw", UNIX, 0, unicode_path(b"u-raw", "ü-field"),
         "ü-field".encode()),
        ("Unicode Path, wrong CRC, ASCII raw", b"wrong-crc.txt", DOS, 0,
         unicode_path(b"wrong-crc.txt", "never", crc=0x12345678), b"wrong-crc.txt"),
        ("Unicode Path, wrong CRC, code page raw", b"na\x8bve.txt", DOS, 0,
         unicode_path(b"na\x8bve.txt", "never2", crc=zlib.crc32(b"naive.txt")), "naïve.txt".encode()),
        ("Unicode Path of version 2", b"v2\x81", DOS, 0, unicode_path(b"v2\x81", "never3", version=2),
         "v2ü".encode()),
        ("Unicode Path behind another block", b"after\x84", DOS, 0,
         struct.pack("<HHI", 0x5455, 4, 0) + unicode_path(b"after\x84", "after-field"),
         b"after-field"),
        ("code page 437, DOS host", b"caf\x82\\r\x82sum\x82.txt", DOS, 0, b"", "café/résumé.txt".encode()),
        ("raw, Unix host", b"caf\x82\\r\x82sum\x82.txt", UNIX, 0, b"", b"caf\x82/r\x82sum\x82.txt"),
        ("code page 437, box lines and C1 bytes", b"\xc9\xcd\xbb box \x9b\x9c\x9d", DOS, 0, b"",
         CP437(b"\xc9\xcd\xbb box \x9b\x9c\x9d")),
        ("the first half of the upper bytes", bytes(range(0x80, 0xC0)), DOS, 0, b"",
         CP437(bytes(range(0x80, 0xC0)))),
        ("the second half", bytes(range(0xC0, 0x100)), DOS, 0, b"", CP437(bytes(range(0xC0, 0x100)))),
        ("ASCII on a DOS host", b"plain-dos.txt", DOS, 0, b"", b"plain-dos.txt"),
        ("raw UTF-8, Unix host", "ünix-ß".encode(), UNIX, 0, b"", "ünix-ß".encode()),
    ]
    # The version-made-by hosts that wrote the DOS code page, and some that did not.
    DOS_FAMILY = [0, 6, 10, 11, 14]
    OTHERS = [1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 15, 16, 17, 18, 19, 30, 255]

    def test_each_name_lands_as_its_writer_meant_it(self):
        entries = [stored(raw, b"%d" % i, host=host, flags=flags, central_extra=extra)
                   for i, (_, raw, host, flags, extra, _) in enumerate(self.CASES)]
        arch = write_temp_zip(build_zip(entries), self.tmp)
        r = self.extract(arch)
        expected = {want: b"%d" % i for i, (_, _, _, _, _, want) in enumerate(self.CASES)}
        self.assertEqual(self.files_below(os.path.join(self.tmp, "out")), expected)
        # Piped, the line holds the host name's bytes ('\' for '/'), padded
        # by columns.
        lines = b"".join(entry_line(want.replace(b"/", b"\\"), OK) for *_, want in self.CASES)
        self.assertEqual(r.stdout, HEADER + lines)

    def test_hosts(self):
        raw = b"\x8e\x99\x9a"  # "ÄÖÜ" in code page 437
        for host in self.DOS_FAMILY + self.OTHERS:
            with self.subTest(host=host):
                out = os.path.join(self.tmp, "h%d" % host)
                arch = write_temp_zip(build_zip([stored(raw, b"x", host=host)]), self.tmp,
                                      "h%d.zip" % host)
                self.extract(arch, out)
                want = "ÄÖÜ".encode() if host in self.DOS_FAMILY else raw
                self.assertEqual(os.listdir(os.fsencode(out)), [want])

    def test_safety_checks_judge_the_host_name(self):
        # A Unicode Path field can name what its raw name does not: the
        # unsafe-path test and the archive's own name see the field's name.
        arch_name = "café.zip"
        entries = [
            stored(b"harmless1", b"u", central_extra=unicode_path(b"harmless1", "../up")),
            stored(b"harmless2", b"u", central_extra=unicode_path(b"harmless2", "C:x")),
            stored(b"harmless3", b"u", central_extra=unicode_path(b"harmless3", "/abs")),
            stored(b"..", b"u", central_extra=unicode_path(b"..", "dotdot-field")),
            stored(b"caf\x82.zip", b"overwrite"),
            stored(b"keep", b"kept", central_extra=unicode_path(b"keep", "x/C:y")),
        ]
        data = build_zip(entries)
        arch = write_temp_zip(data, self.tmp, arch_name)
        # The entry named like the archive is refused, and says why.
        r = self.extract(arch, "",
                         stderr="dezip: cannot create 'café.zip': it is the archive being extracted\n".encode())
        self.assertEqual(r.stdout, HEADER + entry_line(b"..\\up", UNSAFE) + entry_line(b"C:x", UNSAFE)
                         + entry_line(b"\\abs", UNSAFE) + entry_line(b"dotdot-field", OK)
                         + entry_line("café.zip".encode(), WRITE_ERROR) + entry_line(b"x\\C:y", OK))
        with open(arch, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(tree(self.tmp), sorted([arch_name, "dotdot-field", "x/", "x/C:y"]))


class Writers(NamesCase):
    NAMES = ["Grüße/日本語.txt", "naïve café.txt", "e\u0301-combining", "plain.txt"]

    def test_python_sets_bit_11(self):
        arch = os.path.join(self.tmp, "py.zip")
        with zipfile.ZipFile(arch, "w") as z:
            for i, n in enumerate(self.NAMES):
                z.writestr(n, b"python %d" % i)
        with zipfile.ZipFile(arch) as z:
            self.assertTrue(all(i.flag_bits & UTF8_FLAG for i in z.infolist()[:3]))
        r = self.extract(arch)
        self.assertEqual(self.files_below(os.path.join(self.tmp, "out")),
                         {n.encode(): b"python %d" % i for i, n in enumerate(self.NAMES)})
        self.assertEqual(r.stdout, HEADER + b"".join(
            entry_line(n.replace("/", "\\").encode(), OK, columns(n)) for n in self.NAMES))

    def test_info_zip_writes_raw_utf8_with_bit_11_clear(self):
        src = os.path.join(self.tmp, "src")
        for i, n in enumerate(self.NAMES):
            p = os.path.join(src, n)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(b"zip %d" % i)
        arch = os.path.join(self.tmp, "iz.zip")
        for env in ({"LC_ALL": "C.UTF-8"}, {"LC_ALL": "C"}):
            if os.path.exists(arch):
                os.remove(arch)
            subprocess.run(["zip", "-q", "-r", arch, "."], cwd=src, check=True,
                           env=dict(os.environ, **env))
            with zipfile.ZipFile(arch) as z:
                infos = {i.orig_filename.encode("cp437") if not i.flag_bits & UTF8_FLAG
                         else i.orig_filename.encode(): i for i in z.infolist()}
            with self.subTest(env=env):
                for n in self.NAMES:
                    info = infos[n.encode()]  # the raw bytes are the UTF-8 name
                    self.assertEqual(info.flag_bits & UTF8_FLAG, 0)
                    self.assertEqual(info.create_system, UNIX)
                out = os.path.join(self.tmp, "out-" + env["LC_ALL"])
                self.extract(arch, out)
                self.assertEqual(self.files_below(out),
                                 {n.encode(): b"zip %d" % i for i, n in enumerate(self.NAMES)})


class EntryLine(NamesCase):
    def test_cut_at_79_characters_never_inside_a_sequence(self):
        cases = [
            ("é" * 100).encode(),                        # bit 11
            ("a" * 78 + "日本語").encode(),
            ("a" * 77 + "e\u0301x" + "y" * 5).encode(),  # a combining mark is a character
            b"a" * 78 + "é".encode() + b"tail",
        ]
        raw = [b"b" * 78 + b"\xff\xfe", b"b" * 77 + "é".encode() + b"\xffz"]  # Unix host, not UTF-8
        entries = ([stored(n, b"c", flags=UTF8_FLAG) for n in cases] +
                   [stored(n, b"r", host=UNIX) for n in raw])
        arch = write_temp_zip(build_zip(entries), self.tmp)
        r = self.extract(arch)
        shown = [n.decode()[:79].encode() for n in cases] + [b"b" * 78 + b"\xff",
                                                           b"b" * 77 + "é".encode() + b"\xff"]
        self.assertEqual(r.stdout, HEADER + b"".join(entry_line(s, OK, 79) for s in shown))
        self.assertEqual(sorted(self.files_below(os.path.join(self.tmp, "out"))), sorted(cases + raw))

    def test_padding_counts_columns(self):
        names = ["café", "日本語", "e\u0301e\u0301", "ÄÖÜäöü" + "x" * 14, "全角文字" * 2 + "abcde",
                 "全" * 10, "全" * 11, "\u00e9" * 21, "ascii"]
        entries = [stored(n.encode(), b"p", flags=UTF8_FLAG) for n in names]
        arch = write_temp_zip(build_zip(entries), self.tmp)
        for env in (None, {"PATH": os.environ["PATH"], "LC_ALL": "C"},
                    {"PATH": os.environ["PATH"], "LANG": "C.UTF-8"}):
            with self.subTest(env=env):
                shutil.rmtree(os.path.join(self.tmp, "out"), ignore_errors=True)
                r = self.extract(arch, env=env)
                lines = r.stdout[len(HEADER):].split(b"\n")[:-1]
                verb_at = [columns(l.decode()[:l.decode().index("copying")]) for l in lines]
                self.assertEqual(verb_at[:5], [26] * 5)        # up to 21 columns: the verb lines up
                self.assertEqual(verb_at[5:], [26, 27, 26, 26])
                self.assertEqual(r.stdout, HEADER + b"".join(
                    entry_line(n.encode(), OK, columns(n)) for n in names))

    # (name bytes, host, flags, shown on a terminal)
    TERMINAL = [
        (b"esc\x9b2Jx", UNIX, 0, b"esc?2Jx"),              # raw C1 byte, not UTF-8
        (b"c1\xc2\x9bz\xc2\x85", 0, UTF8_FLAG, b"c1?z?"),  # U+009B, U+0085 as UTF-8
        (b"bad\xff\xfe\xc3", UNIX, 0, b"bad???"),          # no sequence begins / a cut one
        (b"\xed\xa0\x80sur", UNIX, 0, b"???sur"),          # a UTF-16 surrogate
        (b"\xc0\xafover", UNIX, 0, b"??over"),             # an overlong '/'
        (b"c0\x01\x1b[2J\x7f", UNIX, 0, b"c0??[2J?"),
        ("café".encode(), UNIX, 0, "café".encode()),
        (b"caf\x82\x9b", DOS, 0, "café¢".encode()),       # code page 437: printable
        ("日本".encode(), 0, UTF8_FLAG, "日本".encode()),
    ]

    def test_controls_and_invalid_bytes_on_a_terminal(self):
        entries = [stored(n, b"t", host=h, flags=f) for n, h, f, _ in self.TERMINAL]
        arch = write_temp_zip(build_zip(entries), self.tmp)
        master, slave = pty.openpty()
        p = subprocess.Popen([os.path.abspath(DEZIP)], stdin=subprocess.PIPE, stdout=slave,
                             stderr=subprocess.PIPE, cwd=self.tmp)
        os.close(slave)
        p.stdin.write(arch.encode() + b"\nout\n")
        p.stdin.close()
        out = read_terminal(master)
        os.close(master)
        self.assertEqual(p.wait(timeout=60), 0)
        p.stderr.close()
        self.assertEqual(out.replace(b"\r\n", b"\n"), HEADER + b"".join(
            entry_line(shown, OK, shown_columns(shown)) for *_, shown in self.TERMINAL))

    def test_piped_lines_hold_the_exact_bytes(self):
        entries = [stored(n, b"t", host=h, flags=f) for n, h, f, _ in self.TERMINAL]
        arch = write_temp_zip(build_zip(entries), self.tmp)
        r = self.extract(arch)
        host = [CP437(n) if h == DOS and not f else n for n, h, f, _ in self.TERMINAL]
        # Padded as on a terminal: each '?' stands for one column.
        self.assertEqual(r.stdout, HEADER + b"".join(
            entry_line(n, OK, shown_columns(shown)) for n, (*_, shown) in zip(host, self.TERMINAL)))
        self.assertEqual(sorted(self.files_below(os.path.join(self.tmp, "out"))), sorted(host))


class Unchanged(NamesCase):
    """ASCII names and Unix-host names give the transcript and tree they gave
    before names were decoded: raw bytes, padded by their length."""

    def old_line(self, name: bytes, message: bytes):
        shown = name.replace(b"/", b"\\")[:79]
        pad = b" " * (21 - len(shown)) if len(shown) <= 20 else b""
        return shown + b" ... " + pad + b"copying ... " + message + b"\n"

    def test_ascii_and_unix_host_names(self):
        ascii_names = [b"a", b"dir/sub/file.txt", b"x" * 20, b"y" * 21, b"z" * 120,
                       b"sp ace & [brackets] {x}~!", b"nul\x00cut", b"..a", b"a..b/c"]
        unsafe = [b"../x", b"/abs", b"C:x", b"\\x"]
        # Unix-host names with upper bytes: same tree; lines hold the same bytes.
        unix = [b"\x82\x8a\x90", b"caf\xe9.txt", "ünix/ß".encode()]
        entries = ([stored(n, b"a%d" % i, host=DOS) for i, n in enumerate(ascii_names)] +
                   [stored(n, b"a%d" % i, host=UNIX) for i, n in enumerate(ascii_names)] +
                   [stored(n, b"bad") for n in unsafe] +
                   [stored(n, b"u%d" % i, host=UNIX) for i, n in enumerate(unix)])
        arch = write_temp_zip(build_zip(entries), self.tmp)
        r = self.extract(arch)
        ascii_part = b"".join(self.old_line(n.split(b"\x00")[0], OK) for n in ascii_names) * 2
        ascii_part += b"".join(self.old_line(n, UNSAFE) for n in unsafe)
        self.assertTrue(r.stdout.startswith(HEADER + ascii_part))
        rest = r.stdout[len(HEADER + ascii_part):].split(b"\n")[:-1]
        self.assertEqual([l.split(b" ... ")[0] for l in rest], [n.replace(b"/", b"\\") for n in unix])
        want = {n.split(b"\x00")[0]: b"a%d" % i for i, n in enumerate(ascii_names)}
        want.update({n: b"u%d" % i for i, n in enumerate(unix)})
        self.assertEqual(self.files_below(os.path.join(self.tmp, "out")), want)


class ManPages(NamesCase):
    def test_every_man3_page_as_unzip_gives_it(self):
        # Perl's pages ("Dpkg::Changelog.3perl.gz") hold colons.
        src = "/usr/share/man/man3"
        if not os.path.isdir(src) or not any(":" in n for n in os.listdir(src)):
            self.skipTest("no man3 pages with colons on this machine")
        arch = os.path.join(self.tmp, "man3.zip")
        subprocess.run(["zip", "-q", "-r", arch, "man3"], cwd=os.path.dirname(src), check=True)
        self.extract(arch, "dz")
        subprocess.run(["unzip", "-q", arch, "-d", os.path.join(self.tmp, "uz")], check=True)
        got = self.files_below(os.path.join(self.tmp, "dz"))
        want = self.files_below(os.path.join(self.tmp, "uz"))
        self.assertGreater(sum(b":" in n for n in want), 0)
        self.assertEqual(sorted(got), sorted(want))
        self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main()
