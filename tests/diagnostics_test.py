"""diagnostics_test -- why a run failed, on standard error.

For each kind of failure an archive or a condition is made for it here: standard
output must be the transcript the archive's bytes call for, byte for byte, and
standard error exactly the lines that say why, one per failed entry or closing
line, in the transcript's order, at one thread and at eight. Offsets, sizes and
CRC-32 values in the expected lines are read from the bytes built here (zlib for
the CRC), never from dezip. Every run is under LC_ALL=C, whose words for an errno
are the ones written below.
"""
import os
import resource
import signal
import struct
import subprocess
import unittest
import zlib

from ziptools import (BUILD, CENTRAL_SIG, DEZIP, END_SIG, HEADER, LOCAL_SIG, Entry, build_zip, deflated,
                      entry_line, exit_status, raw_deflate, run_dezip, stored, tempdir, write_temp_zip)

IS_ROOT = os.geteuid() == 0
PATH_MAX = os.pathconf("/", "PC_PATH_MAX")
THREADS = ("1", "8")

OK = b"Ok"
CRC_ERROR = b"CRC-Error!"
WRITE_ERROR = b"Write error!"
READ_ERROR = b"Read error!"
BAD = b"Error in Zip file structure!"
STOPPED = b"Unzipping aborted!\n"
UNREADABLE = b"Error reading Zipfile!\n"
BAD_DIRECTORY = b"Error in Zip file structure!\n"

VERBS = {0: b"copying", 8: b"inflating"}


def line(name, message, method=0):
    """The entry line of `name` as the transcript shows it ('/' as '\\')."""
    return entry_line(name.replace(b"/", b"\\"), VERBS.get(method, b"unpacking"), message)


def lead():
    """Entries that extract before the one that fails, so that at eight threads
    workers have the failing entry done ahead of the committer."""
    return [stored(b"lead%d" % i, b"lead %d " % i * 50) for i in range(6)]


def lead_lines():
    return [line(b"lead%d" % i, OK) for i in range(6)]


def central_records(data):
    """[(name, local header offset, offset of the central header)] as the
    central directory of `data` holds them."""
    cd_size, cd_start = struct.unpack("<II", data[-10:-2])
    out, at = [], cd_start
    while at < cd_start + cd_size:
        assert data[at:at + 4] == CENTRAL_SIG
        n, m, k = struct.unpack("<HHH", data[at + 28:at + 34])
        out.append((data[at + 46:at + 46 + n], struct.unpack("<I", data[at + 42:at + 46])[0], at))
        at += 46 + n + m + k
    return out


def local_offset(data, name):
    return next(off for n, off, _ in central_records(data) if n == name)


def data_offset(data, name):
    """Where the entry's data start: its local header, name and extra field."""
    off = local_offset(data, name)
    n, m = struct.unpack("<HH", data[off + 26:off + 30])
    return off + 30 + n + m


def with_central_order(data, order):
    """`data` with its central headers in `order` (indices into the present
    order); the local headers stay where they are."""
    cd_size, cd_start = struct.unpack("<II", data[-10:-2])
    records = central_records(data)
    ends = [at for _, _, at in records[1:]] + [cd_start + cd_size]
    parts = [data[at:end] for (_, _, at), end in zip(records, ends)]
    return data[:cd_start] + b"".join(parts[i] for i in order) + data[cd_start + cd_size:]


def local_header(name, size, crc=0, flags=0, method=0, extra=b""):
    return LOCAL_SIG + struct.pack("<HHHHHIIIHH", 20, flags, method, 0, 0, crc, size, size, len(name),
                                   len(extra)) + name + extra


def after_the_end(entries, tail):
    """The archive of `entries` whose last entry's local header offset points
    past the end record, where `tail(offset)` follows: a local header the
    archive's end cuts short, with the directory whole."""
    entries[-1].offset_override = 0
    at = len(build_zip(entries))
    entries[-1].offset_override = at
    data = build_zip(entries)
    assert len(data) == at
    return data + tail(at), at


def zip64_extra(uncompressed, compressed):
    return struct.pack("<HHQQ", 1, 16, uncompressed, compressed)


class Case:
    """One run: the archive (None: no file), what is made before it, the target,
    the lines after the prompts and the lines on standard error (without the
    "dezip: " in front)."""

    def __init__(self, what, data, lines, errors, target="out", name="a.zip", setup=None,
                 archive_arg=None):
        self.what, self.data, self.lines, self.errors = what, data, lines, errors
        self.target, self.name, self.setup, self.archive_arg = target, name, setup, archive_arg


class DiagnosticsCase(unittest.TestCase):
    def run_case(self, case, threads, user=None, preexec_fn=None, env=None):
        with tempdir() as d:
            if case.data is not None:
                write_temp_zip(case.data, d, case.name)
            if case.setup is not None:
                case.setup(d)
            if user is not None:
                os.chmod(d, 0o755)
            env = dict(os.environ, **(env or {}), LC_ALL="C", DEZIP_THREADS=threads)
            archive = case.archive_arg if case.archive_arg is not None else case.name
            return run_dezip(archive, case.target, cwd=d, env=env, user=user, preexec_fn=preexec_fn)

    def check(self, cases, **kw):
        """Runs each case at each thread count: its transcript, its exit status
        and its lines on standard error."""
        for case in cases:
            for threads in THREADS:
                with self.subTest(case.what, threads=threads):
                    r = self.run_case(case, threads, **kw)
                    self.assertEqual(r.stdout, HEADER + b"".join(case.lines))
                    self.assertEqual(r.returncode, exit_status(r.stdout))
                    self.assertEqual(r.stderr.decode("utf-8", "backslashreplace").splitlines(),
                                     ["dezip: " + e for e in case.errors])


class TheArchive(DiagnosticsCase):
    """"Error reading Zipfile!": the archive cannot be opened or is no ZIP file."""

    def test_archive_that_cannot_be_read(self):
        long_name = "n" * 5000 + ".zip"
        self.check([
            Case("missing", None, [UNREADABLE], ["cannot open 'nothere.zip': No such file or directory"],
                 name="nothere.zip"),
            Case("a directory", None, [UNREADABLE], ["cannot open 'adir.zip': Is a directory"],
                 name="adir.zip", setup=lambda d: os.mkdir(os.path.join(d, "adir.zip"))),
            Case("a file in the way of its path", None, [UNREADABLE],
                 ["cannot open 'file/a.zip': Not a directory"], archive_arg="file/a.zip",
                 setup=lambda d: open(os.path.join(d, "file"), "wb").close()),
            Case("empty", b"", [UNREADABLE], ["'a.zip' is not a ZIP file: it is empty"]),
            Case("not a ZIP file", b"just some text\n" * 20, [UNREADABLE],
                 ["'a.zip' is not a ZIP file: no end of central directory record found"]),
            # An answer is read to one character past the longest path (the
            # rest of its line is dropped): the name as dezip holds it.
            Case("a name longer than any path", None, [UNREADABLE],
                 ["cannot open '%s': File name too long" % long_name[:PATH_MAX]], archive_arg=long_name),
        ])


class TheDirectory(DiagnosticsCase):
    """The closing "Error in Zip file structure!": what the directory holds where."""

    def test_damaged_directories(self):
        entries = [stored(b"one", b"1"), stored(b"two", b"2")]
        good = build_zip(entries)
        cd_size, cd_start = struct.unpack("<II", good[-10:-2])
        end_record = len(good) - 22
        second = central_records(good)[1][2]

        no_signature = bytearray(good)
        no_signature[second:second + 4] = b"PK\x01\x09"
        too_long = bytearray(good)
        struct.pack_into("<H", too_long, second + 32, 500)  # a comment past the end record
        zip64_short = build_zip([stored(b"one", b"1"),
                                 stored(b"two", b"2", central_compressed_size=0xFFFFFFFF,
                                        central_extra=struct.pack("<HHI", 1, 4, 0))])
        one = build_zip([stored(b"one", b"1")])[:-22]
        locator = struct.pack("<4sIQI", b"PK\x06\x07", 0, 12345, 1)
        zip64_end = END_SIG + struct.pack("<HHHHIIH", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
        where = "damaged central directory in 'a.zip': "
        self.check([
            Case("no header where it starts", build_zip(entries, cd_offset_override=cd_start + 1),
                 [BAD_DIRECTORY], [where + "no central header at offset %d, where it starts" % (cd_start + 1)]),
            Case("a start beyond its end", build_zip(entries, cd_offset_override=len(good) + 100),
                 [BAD_DIRECTORY],
                 [where + "its stated start, offset %d, lies beyond its end at offset %d"
                  % (len(good) + 100, end_record)]),
            Case("no room before the end record", END_SIG + struct.pack("<HHHHIIH", 0, 0, 1, 1, 46, 0, 0),
                 [BAD_DIRECTORY], [where + "the end record at offset 0 leaves no room for it"]),
            Case("a damaged header", bytes(no_signature), [line(b"one", OK), BAD_DIRECTORY],
                 [where + "no central header at offset %d, before its stated end at offset %d"
                  % (second, cd_start + cd_size)]),
            Case("a header past the directory's bytes", bytes(too_long), [line(b"one", OK), BAD_DIRECTORY],
                 [where + "the central header at offset %d runs past its bytes, which end at offset %d"
                  % (second, end_record + 4)]),
            Case("a short ZIP64 field", zip64_short, [line(b"one", OK), BAD_DIRECTORY],
                 [where + "the ZIP64 extra field of the central header at offset %d is too short"
                  % central_records(zip64_short)[1][2]]),
            Case("a ZIP64 end record that is not there", one + locator + zip64_end, [BAD_DIRECTORY],
                 [where + "the ZIP64 end record that the locator at offset %d points to is missing or damaged"
                  % len(one)]),
        ])


class TheEntries(DiagnosticsCase):
    """An entry's "Read error!", "Error in Zip file structure!" and "CRC-Error!"."""

    def test_bytes_that_fail_an_entry(self):
        cases = []
        head = lead()

        # CRC-32: the archive's value against zlib's of the bytes written.
        data = b"the entry's data " * 40
        bad_crc = (zlib.crc32(data) ^ 0x00010000) & 0xFFFFFFFF
        cases.append(Case("CRC-32", build_zip(head + [stored(b"dir/crc.txt", data, crc=bad_crc),
                                                      stored(b"after", b"a")]),
                          lead_lines() + [line(b"dir/crc.txt", CRC_ERROR), line(b"after", OK)],
                          ["CRC-32 error in 'dir/crc.txt': expected %08x, computed %08x"
                           % (bad_crc, zlib.crc32(data))]))

        # The archive ends inside the entry's data: a local header past the end
        # record, as if the archive had been cut after it.
        payload = bytes(range(200))
        stated = 1000
        cut, at = after_the_end(head + [stored(b"cut", payload * 5)],
                                lambda at: local_header(b"cut", stated, zlib.crc32(payload * 5)) + payload)
        cases.append(Case("stored data cut short", cut, lead_lines() + [line(b"cut", READ_ERROR), STOPPED],
                          ["'cut' is cut short: the archive ends at offset %d, before the entry's data end "
                           "at offset %d" % (len(cut), at + 30 + 3 + stated)]))
        plain = bytes(range(256)) * 64
        packed = raw_deflate(plain)
        cut, at = after_the_end(
            head + [Entry(name=b"cut", data=packed, plain=plain, method=8)],
            lambda at: local_header(b"cut", len(packed), zlib.crc32(plain), method=8) + packed[:len(packed) // 2])
        cases.append(Case("deflated data cut short", cut,
                          lead_lines() + [line(b"cut", READ_ERROR, 8), STOPPED],
                          ["'cut' is cut short: the archive ends at offset %d, before the entry's data end "
                           "at offset %d" % (len(cut), at + 30 + 3 + len(packed))]))
        # Its data descriptor (flag bit 3) is cut off.
        cut, at = after_the_end(head + [stored(b"des", payload, flags=8)],
                                lambda at: local_header(b"des", 0, flags=8) + payload)
        cases.append(Case("data descriptor cut off", cut, lead_lines() + [line(b"des", CRC_ERROR)],
                          ["'des' is cut short: the archive ends at offset %d, inside its data descriptor"
                           % len(cut)]))

        # Local headers.
        missing = build_zip(head + [stored(b"gone", b"x", offset_override=12345678)])
        cases.append(Case("no local header", missing, lead_lines() + [line(b"gone", BAD), STOPPED],
                          ["damaged entry 'gone': no local header at offset 12345678"]))
        cut, at = after_the_end(head + [stored(b"short", b"x")], lambda at: LOCAL_SIG + b"\0" * 6)
        cases.append(Case("a local header cut short", cut, lead_lines() + [line(b"short", BAD), STOPPED],
                          ["damaged entry 'short': the archive ends at offset %d, inside its local header at "
                           "offset %d" % (at + 10, at)]))
        marked = dict(compressed_size=0xFFFFFFFF, uncompressed_size=0xFFFFFFFF)
        short_zip64 = build_zip(head + [Entry(name=b"z64", data=b"hello", plain=b"hello",
                                              local_extra=struct.pack("<HHQ", 1, 8, 5), **marked)])
        cases.append(Case("a short local ZIP64 field", short_zip64, lead_lines() + [line(b"z64", BAD), STOPPED],
                          ["damaged entry 'z64': its local ZIP64 extra field is cut short or too short"]))
        huge = build_zip(head + [Entry(name=b"z64", data=b"hello", plain=b"hello",
                                       local_extra=zip64_extra(5, 1 << 40), **marked)])
        cases.append(Case("a ZIP64 size past the end", huge, lead_lines() + [line(b"z64", BAD), STOPPED],
                          ["damaged entry 'z64': its compressed size of %d bytes runs past the archive's end "
                           "at offset %d" % (1 << 40, len(huge))]))

        # Invalid data: a deflate block of the reserved type 3 (BFINAL 1, BTYPE
        # 11: the byte 0x07), first at the data's start, then after a stored
        # block of 3 bytes (its header byte, LEN and NLEN, the bytes).
        first = build_zip(head + [Entry(name=b"inv", data=b"\x07\x00\x00", plain=b"abc", method=8)])
        cases.append(Case("invalid deflated data", first, lead_lines() + [line(b"inv", BAD, 8), STOPPED],
                          ["damaged entry 'inv': invalid deflated data at offset %d" % data_offset(first, b"inv")]))
        later = build_zip(head + [Entry(name=b"inv", data=b"\x00\x03\x00\xfc\xffabc\x07\x00\x00", plain=b"abc",
                                        method=8)])
        cases.append(Case("invalid deflated data after a block", later,
                          lead_lines() + [line(b"inv", BAD, 8), STOPPED],
                          ["damaged entry 'inv': invalid deflated data at offset %d"
                           % (data_offset(later, b"inv") + 8)]))

        # Sizes that do not hold: data that need more than their compressed
        # size (both headers agree on it, too small); a stored entry of 20 bytes
        # declaring 10 (its CRC-32 right); a ZIP64 size of 5 for 1000 bytes.
        plain = bytes(range(256)) * 20
        packed = raw_deflate(plain)
        small = len(packed) - 5
        past = build_zip(head + [Entry(name=b"past", data=packed, plain=plain, method=8, compressed_size=small,
                                       central_compressed_size=small)])
        cases.append(Case("data past their compressed size", past, lead_lines() + [line(b"past", BAD, 8), STOPPED],
                          ["damaged entry 'past': its data run on past their end at offset %d"
                           % (data_offset(past, b"past") + small)]))
        differs = build_zip(head + [stored(b"ten", b"0123456789" * 2, uncompressed_size=10,
                                           central_uncompressed_size=10)])
        cases.append(Case("a size that differs", differs, lead_lines() + [line(b"ten", BAD), STOPPED],
                          ["damaged entry 'ten': it decodes to 20 bytes, not the 10 it declares"]))
        plain = b"x" * 1000
        packed = raw_deflate(plain)
        exceeded = build_zip(head + [Entry(name=b"z64", data=packed, plain=plain, method=8,
                                           local_extra=zip64_extra(5, len(packed)), **marked)])
        cases.append(Case("a ZIP64 size passed", exceeded, lead_lines() + [line(b"z64", BAD, 8), STOPPED],
                          ["damaged entry 'z64': it decodes to more than the 5 bytes it declares"]))
        self.check(cases)

    def test_entries_that_overlap(self):
        # "b"'s local header and data lie inside "a"'s data. Walked outer first,
        # "b" starts inside "a"'s bytes; walked inner first, "a"'s bytes run over
        # "b"'s. Either way the later one is refused, naming the earlier.
        inner = local_header(b"b", 4, zlib.crc32(b"BBBB")) + b"BBBB"
        head = lead()
        outer = stored(b"a", inner + b"tail")
        data = build_zip(head + [outer, stored(b"b", b"BBBB")])
        a_at = local_offset(data, b"a")
        b_at = a_at + 30 + 1
        data = build_zip(head + [outer, stored(b"b", b"BBBB", offset_override=b_at)])
        a_end = a_at + 30 + 1 + len(outer.data)
        b_end = b_at + len(inner)
        n = len(head)
        swapped = with_central_order(data, list(range(n)) + [n + 1, n])
        self.check([
            Case("outer first", data, lead_lines() + [line(b"a", OK), line(b"b", BAD), STOPPED],
                 ["damaged entry 'b': its bytes from offset %d to %d overlap those of 'a'" % (b_at, b_end)]),
            Case("inner first", swapped, lead_lines() + [line(b"b", OK), line(b"a", BAD), STOPPED],
                 ["damaged entry 'a': its bytes from offset %d to %d overlap those of 'b'" % (a_at, a_end)]),
        ])

    def test_names_come_out_escaped(self):
        # A Unix archive keeps the bytes of its names: controls, a quote, a
        # backslash (a separator, shown as '/'), a byte that is no UTF-8 and a
        # C1 control are escaped; a character of UTF-8 stays.
        name = b"bad\nname\t\x01'q\\r\xff\xc2\x85\xc3\xa9\x7f.txt"
        data = b"some data"
        crc = (zlib.crc32(data) ^ 1) & 0xFFFFFFFF
        archive = build_zip(lead() + [stored(name, data, crc=crc, host=3)])
        self.check([Case("controls", archive, lead_lines() + [line(name, CRC_ERROR)],
                         ["CRC-32 error in 'bad\\nname\\t\\x01\\'q/r\\xff\\xc2\\x85\u00e9\\x7f.txt': "
                          "expected %08x, computed %08x" % (crc, zlib.crc32(data))])])

    def test_one_line_per_failure_in_the_transcripts_order(self):
        # Skipped entries (a method not decoded, an encrypted entry, an unsafe
        # name) say nothing; each failure says why, in order, however far
        # ahead the workers ran; the stopping one comes last.
        entries, lines, errors = [], [], []
        for i in range(12):
            data = b"entry %d " % i * (100 + 37 * i)
            if i % 4 == 1:
                crc = (zlib.crc32(data) + 1) & 0xFFFFFFFF
                entries.append(deflated(b"f%d" % i, data, crc=crc))
                lines.append(line(b"f%d" % i, CRC_ERROR, 8))
                errors.append("CRC-32 error in 'f%d': expected %08x, computed %08x" % (i, crc, zlib.crc32(data)))
            elif i % 4 == 3:
                entries.append(stored(b"taken/f%d" % i, data))
                lines.append(line(b"taken/f%d" % i, WRITE_ERROR))
                errors.append("cannot create 'out/taken/f%d': Not a directory" % i)
            else:
                entries.append(deflated(b"f%d" % i, data))
                lines.append(line(b"f%d" % i, OK, 8))
        entries.insert(2, Entry(name=b"tokenized", data=b"abc", plain=b"abc", method=7))
        lines.insert(2, entry_line(b"tokenized", b"un-tokenizing", b"Format tokenized not supported!"))
        entries.insert(5, stored(b"secret", b"x", flags=1))
        lines.insert(5, line(b"secret", b"File encrypted, skipped!"))
        entries.insert(7, stored(b"../up", b"x"))
        lines.insert(7, line(b"../up", b"Unsafe path, skipped!"))
        entries.append(stored(b"gone", b"x", offset_override=99999999))
        lines += [line(b"gone", BAD), STOPPED]
        errors.append("damaged entry 'gone': no local header at offset 99999999")
        entries.append(stored(b"never", b"x"))

        def taken(d):
            os.mkdir(os.path.join(d, "out"))
            open(os.path.join(d, "out", "taken"), "wb").close()
        self.check([Case("mixed", build_zip(entries), lines, errors, setup=taken)])


class UnreadableBytes(DiagnosticsCase):
    """A read of the archive that fails (EIO), from a preloaded library
    (preload/failing_pread.c) that fails every read of one range of it."""

    def test_a_read_that_fails(self):
        env = {"LD_PRELOAD": os.path.abspath(os.path.join(BUILD, "failing_pread.so")),
               "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                      "verify_asan_link_order=0"]))}
        entries = lead() + [stored(b"big", os.urandom(200000)), stored(b"after", b"a")]
        data = build_zip(entries)
        big = data_offset(data, b"big")
        cd_size, cd_start = struct.unpack("<II", data[-10:-2])
        for what, start, lines in [
                ("inside an entry's data", big + 100000, lead_lines() + [line(b"big", READ_ERROR), STOPPED]),
                ("inside the central directory", cd_start + 10, [UNREADABLE])]:
            case = Case(what, data, lines, ["cannot read 'a.zip': Input/output error"])
            self.check([case], env=dict(env, FAILING_PREAD="%d,%d" % (start, 1000)))


class TheOutputs(DiagnosticsCase):
    """"Write error!": what could not be made or written, and the host's reason."""

    def test_outputs_that_cannot_be_made(self):
        head = lead()

        def tree(*files, dirs=()):
            def make(d):
                for x in dirs:
                    os.makedirs(os.path.join(d, x))
                for f in files:
                    os.makedirs(os.path.dirname(os.path.join(d, f)), exist_ok=True)
                    open(os.path.join(d, f), "wb").close()
            return make

        unix_dir = Entry(name=b"sub/", host=3, external_attr=0o40755 << 16)
        link = stored(b"ln", b"sub", host=3, external_attr=0o120777 << 16)
        link_text = stored(b"long", b"t" * 5000, host=3, external_attr=0o120777 << 16)
        self.check([
            Case("a file where a directory must be", build_zip(head + [stored(b"a/b.txt", b"x")]),
                 lead_lines() + [line(b"a/b.txt", WRITE_ERROR)], ["cannot create 'out/a/b.txt': Not a directory"],
                 setup=tree("out/a")),
            Case("a directory where the file must be", build_zip(head + [stored(b"d", b"x")]),
                 lead_lines() + [line(b"d", WRITE_ERROR)], ["cannot create 'out/d': Is a directory"],
                 setup=tree(dirs=["out/d"])),
            Case("a file where a directory entry's directory must be", build_zip(head + [Entry(name=b"f/")]),
                 lead_lines() + [line(b"f/", WRITE_ERROR)], ["cannot make the directory 'out/f': Not a directory"],
                 setup=tree("out/f")),
            Case("a name too long", build_zip(head + [stored(b"q" * 300, b"x")]),
                 lead_lines() + [entry_line(b"q" * 79, b"copying", WRITE_ERROR)],
                 ["cannot create 'out/%s': File name too long" % ("q" * 300)]),
            Case("a link on the way", build_zip(head + [unix_dir, link, stored(b"ln/f", b"x")]),
                 lead_lines() + [line(b"sub/", OK), line(b"ln", OK), line(b"ln/f", WRITE_ERROR)],
                 ["cannot create 'out/ln/f': a symbolic link is on its path"]),
            Case("a link where a directory stands", build_zip(head + [link]),
                 lead_lines() + [line(b"ln", WRITE_ERROR)], ["cannot make the link 'out/ln': Is a directory"],
                 setup=tree(dirs=["out/ln"])),
            Case("a link's text too long", build_zip(head + [link_text]),
                 lead_lines() + [line(b"long", WRITE_ERROR)],
                 ["cannot make the link 'out/long': the link's text is empty, longer than a path, "
                  "or holds a NUL byte"]),
            Case("the archive itself", build_zip(head + [stored(b"a.zip", b"x")]),
                 lead_lines() + [line(b"a.zip", WRITE_ERROR)],
                 ["cannot create 'a.zip': it is the archive being extracted"], target=""),
            Case("a target longer than any path", build_zip(head[:1] + [stored(b"f", b"x")]),
                 [line(b"lead0", WRITE_ERROR), line(b"f", WRITE_ERROR)],
                 ["cannot create '%s/lead0': File name too long" % ("t" * PATH_MAX),
                  "cannot create '%s/f': File name too long" % ("t" * PATH_MAX)], target="t" * 5000),
            Case("a drive letter", build_zip(head[:1] + [stored(b"f", b"x")]),
                 [line(b"lead0", WRITE_ERROR), line(b"f", WRITE_ERROR)],
                 ["cannot create 'C:/lead0': it names a drive letter, and this host has none",
                  "cannot create 'C:/f': it names a drive letter, and this host has none"], target="C:"),
        ])

    def test_a_directory_that_cannot_be_written(self):
        # As root a permission is no obstacle: the run is then nobody's.
        def unwritable(d):
            os.mkdir(os.path.join(d, "out"))
            if not IS_ROOT:
                os.chmod(os.path.join(d, "out"), 0o555)
            os.chmod(os.path.join(d, "a.zip"), 0o644)
        entries = [stored(b"f", b"x"), stored(b"sub/g", b"y"), Entry(name=b"d/"), stored(b"h", b"z")]
        case = Case("permission denied", build_zip(entries),
                    [line(e.name, WRITE_ERROR) for e in entries],
                    ["cannot create 'out/f': Permission denied",
                     "cannot make the directory 'out/sub': Permission denied",
                     "cannot make the directory 'out/d': Permission denied",
                     "cannot create 'out/h': Permission denied"], setup=unwritable)
        self.check([case], user="nobody" if IS_ROOT else None)

    def test_a_file_too_large(self):
        # The file size limit: the write of the entry past it fails with EFBIG.
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))
        big = os.urandom(150000)
        entries = lead() + [stored(b"big", big), stored(b"small", b"fits")]
        self.check([Case("file size limit", build_zip(entries),
                         lead_lines() + [line(b"big", WRITE_ERROR), line(b"small", OK)],
                         ["cannot write 'out/big': File too large"])], preexec_fn=limit)


class FullDisk(unittest.TestCase):
    """A disk that fills: a 2 MiB tmpfs of its own, in a user and mount namespace."""

    MOUNT = 'mount -t tmpfs -o size=%d tmpfs "$1"' % (2 << 20)
    SCRIPT = MOUNT + ' || exit 125; cd "$1" || exit 125; exec "$2"'

    def test_no_space_left(self):
        with tempdir() as d:
            try:
                probe = subprocess.run(["unshare", "-rm", "sh", "-c", self.MOUNT, "sh", d], capture_output=True,
                                       timeout=60)
                why = probe.stderr.decode(errors="replace").strip() if probe.returncode else None
            except OSError as e:
                why = str(e)
        if why is not None:
            self.skipTest("no tmpfs of its own in a user and mount namespace here: " + why)
        entries = lead() + [stored(b"big", os.urandom(3 << 20)), stored(b"small", b"fits")]
        for threads in THREADS:
            with self.subTest(threads=threads), tempdir() as d:
                write_temp_zip(build_zip(entries), d)
                os.mkdir(os.path.join(d, "fs"))
                r = subprocess.run(["unshare", "-rm", "sh", "-c", self.SCRIPT, "sh", os.path.join(d, "fs"),
                                    os.path.abspath(DEZIP)], input=b"../a.zip\nt\n", capture_output=True,
                                   cwd=d, env=dict(os.environ, LC_ALL="C", DEZIP_THREADS=threads), timeout=120)
                self.assertNotEqual(r.returncode, 125, r.stderr)
                self.assertEqual(r.stdout, HEADER + b"".join(lead_lines() + [line(b"big", WRITE_ERROR),
                                                                              line(b"small", OK)]))
                self.assertEqual(r.returncode, exit_status(r.stdout))
                self.assertEqual(r.stderr, b"dezip: cannot write 't/big': No space left on device\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
