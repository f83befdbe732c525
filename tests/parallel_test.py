"""parallel_test -- the same run at every thread count, end to end on the real binary.

DEZIP_THREADS=1 is the one-thread program; with more threads entries are
extracted ahead and committed in order. Every archive the tests and the fuzz
seeds hold must give the same transcript and the same tree (names, bytes,
modes, file times) at 1, 2 and 8 threads and on every core allowed; so must
the abort key piped after any number of polls, a walk that stops on a bad
entry halfway, duplicate or clashing names, a target spelt any way, more
directories than the look-ahead keeps records of, directory times set on
many threads, and a small file system that fills up. A termination signal
at a random moment must leave exactly what the committed lines of the
transcript account for. Without DEZIP_THREADS the run takes no more threads
than the cores it may use.

Expected contents in the independent checks come from the inputs built here.
"""
import glob
import io
import os
import random
import re
import select
import shutil
import signal
import stat
import struct
import subprocess
import threading
import time
import unittest
import zipfile
import zlib

from ziptools import (BUILD, DEZIP, Entry, FIXTURES, build_zip, deflated, dezip_on_terminal, dos_stamp, exit_status,
                      packed_data, run_dezip, stored, tempdir, write_temp_zip)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MANY = "8"
ALL = ""  # no DEZIP_THREADS: as many threads as the cores allowed (at most 16)
UMASK = 0o022


def env_with(threads):
    env = dict(os.environ)
    if threads:
        env["DEZIP_THREADS"] = threads
    else:
        env.pop("DEZIP_THREADS", None)
    return env


def snapshot(root, dir_entries=()):
    """{relative path: (kind, mode, mtime, bytes or link text)} by lstat. A
    directory's time only for a directory entry's; any time only when it is
    not the time of the run (an entry without a time the host takes, such as
    a DOS date of month 0)."""
    out = {}
    if not os.path.isdir(root):
        return out
    now = time.time()
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            if stat.S_ISDIR(st.st_mode):
                set_time = rel in dir_entries and abs(st.st_mtime - now) > 600
                out[rel + "/"] = ("dir", stat.S_IMODE(st.st_mode), st.st_mtime_ns if set_time else None, None)
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    out[rel] = ("file", stat.S_IMODE(st.st_mode),
                                st.st_mtime_ns if abs(st.st_mtime - now) > 600 else None, f.read())
            elif stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", None, st.st_mtime_ns, os.readlink(full))
            else:
                out[rel] = ("other", st.st_mode, None, None)
    return out


def dir_entries_of(archive_bytes):
    """The archive's directory entries as relative paths, however spelt."""
    out = set()
    for n in names_of(archive_bytes):
        if n.endswith("/") or n.endswith("\\"):
            parts = [p for p in n.replace("\\", "/").split("/") if p not in ("", ".")]
            if parts:
                out.add(os.path.join(*parts))
    return out


def noise(n, seed):
    """n bytes that deflate hardly shrinks, so that sizes in polls are predictable."""
    r = random.Random(seed)
    return bytes(r.getrandbits(8) for _ in range(n))


def text(n, seed):
    r = random.Random(seed)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"eps", b"zeta", b"eta", b"theta"]
    out = bytearray()
    while len(out) < n:
        out += r.choice(words) + (b"\n" if r.random() < 0.1 else b" ")
    return bytes(out[:n])


def run_at(threads, archive_bytes, keys=b"", earlier=None, command=None, prepare=None, answer="t"):
    """(stdout, return code, tree) of one run on a fresh target below a fresh
    directory; `answer` is the target as typed ("{d}" stands for that
    directory's absolute path)."""
    with tempdir() as d:
        write_temp_zip(archive_bytes, d)
        answer = answer.replace("{d}", d)
        target = os.path.join(d, answer.replace("\\", "/"))
        if earlier:
            for name, data in earlier.items():
                path = os.path.join(target, name)
                try:  # a name whose directory is another's file is left out
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "wb") as f:
                        f.write(data)
                except (NotADirectoryError, IsADirectoryError, FileExistsError):
                    continue
                os.utime(path, ns=(1_000_000_000_000_000_000, 1_000_000_000_000_000_000))
        if prepare is not None:
            prepare(d, target)
        if command is None:
            r = run_dezip("a.zip", answer, keys=keys, cwd=d, env=env_with(threads),
                          preexec_fn=lambda: os.umask(UMASK))
        else:
            r = subprocess.run(command, input=b"a.zip\n" + answer.encode() + b"\n" + keys, capture_output=True,
                               cwd=d, env=env_with(threads), timeout=120, preexec_fn=lambda: os.umask(UMASK))
        return r.stdout, r.returncode, snapshot(target, dir_entries_of(archive_bytes))


def names_of(archive_bytes):
    try:
        return [i.filename for i in zipfile.ZipFile(io.BytesIO(archive_bytes)).infolist()]
    except Exception:
        return []


def plain_name(name):
    parts = name.replace("\\", "/").split("/")
    return name and not name.startswith("/") and ":" not in name and ".." not in parts


def mixed_archive():
    """Methods, directories, a CRC error, a descriptor, an empty file, names in many directories."""
    entries = [Entry(name=b"top/")]
    for i in range(60):
        name = b"top/d%d/sub%d/f%02d.txt" % (i % 7, i % 3, i)
        body = text(500 + 997 * i, i)
        if i % 5 == 0:
            entries.append(stored(name, body))
        elif i == 17:
            entries.append(deflated(name, body, crc=12345))
        elif i == 23:
            entries.append(deflated(name, body, flags=8, descriptor="sig"))
        else:
            entries.append(deflated(name, body, level=1 + i % 9))
    entries.append(stored(b"empty", b""))
    entries.append(Entry(name=b"top/only/dirs/"))
    return build_zip(entries)


def duplicates_archive():
    """The same name again and again, a file where a directory is needed, and spellings of one name."""
    return build_zip([
        deflated(b"a", text(3000, 1)),
        deflated(b"d/x", text(5000, 2)),
        stored(b"a", b"the second a\n"),
        deflated(b"d/x", text(7000, 3)),
        stored(b"d", b"a file named like the directory\n"),
        stored(b"e", b"e is a file first\n"),
        deflated(b"e/f", text(2000, 4)),
        deflated(b"g/./h", text(2500, 5)),
        deflated(b"g/h", text(2600, 6)),
        deflated(b"k//l", text(2700, 7)),
        deflated(b"k/l", text(2800, 8)),
        Entry(name=b"m/"),
        stored(b"m", b"m is a directory already\n"),
        deflated(b"a", text(9000, 9)),
    ])


def overlapping_archive():
    """Entries after the fifth take the bytes of earlier ones: the walk refuses the first such."""
    entries = [deflated(b"o/f%02d" % i, text(3000 + 10 * i, i)) for i in range(12)]
    data = build_zip(entries)
    offsets = [i.header_offset for i in zipfile.ZipFile(io.BytesIO(data)).infolist()]
    for i in range(6, 12):
        entries[i].offset_override = offsets[i - 6]
    return build_zip(entries)


S_LINK, S_REG, S_DIR = 0o120000, 0o100000, 0o040000


def unix(entry, mode):
    """The entry as a Unix host writes it: st_mode in the high 16 bits."""
    entry.host = 3
    entry.external_attr = (mode << 16) | (0x10 if stat.S_ISDIR(mode) else 0)
    return entry


def ut(mtime):
    return struct.pack("<HHBI", 0x5455, 5, 1, mtime)


def ux(mtime, ids=b""):
    return struct.pack("<HHII", 0x5855, 8 + len(ids), 7, mtime) + ids


def pkware(mtime, tail=b""):
    return struct.pack("<HHIIHH", 0x000D, 12 + len(tail), 7, mtime, 1000, 100) + tail


def ntfs(seconds, hundreds=0):
    ticks = (seconds + 11644473600) * 10 ** 7 + hundreds
    body = b"\0\0\0\0" + struct.pack("<HHQQQ", 1, 24, ticks, ticks, ticks)
    return struct.pack("<HH", 0x000A, len(body)) + body


def unix_archive():
    """Modes, exact times (local and central UT, NTFS), directory entries with
    their times and files written into them later, links (to files, to
    directories, dangling, bad), entries through a link, a link over a file
    and a file over a link."""
    modes = [0o644, 0o600, 0o755, 0o444, 0o4755, 0o2711, 0o1777, 0o640, 0o700, 0o400]
    entries = [unix(stored(b"u/", b"", local_extra=ut(1111111111)), S_DIR | 0o755),
               unix(stored(b"u/deep/", b"", central_extra=ut(1222222223)), S_DIR | 0o700),
               unix(stored(b"u/deep/er/", b"", local_extra=ntfs(1333333335, 1234567)), S_DIR | 0o750)]
    for i in range(48):
        name = b"u/%s/f%02d" % ([b"a", b"deep", b"deep/er", b"b/c"][i % 4], i)
        body = text(300 + 1711 * i, 40 + i)
        extra = {0: dict(local_extra=ut(1500000000 + i)), 1: dict(central_extra=ut(1400000000 + 7 * i)),
                 2: dict(local_extra=ntfs(1600000000 + i, 9999 * i)), 3: {}}[i % 4]
        t, d = dos_stamp(2001 + i % 20, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (2 * i) % 60)
        e = (stored if i % 3 == 0 else deflated)(name, body, dos_time=t, dos_date=d, **extra)
        entries.append(unix(e, S_REG | modes[i % len(modes)]))
        if i % 8 == 5:
            entries.append(unix(stored(b"u/l%02d" % i, b"a/f%02d" % (i - 1), local_extra=ut(1234567890 + i)),
                                S_LINK | 0o777))
    entries += [
        unix(stored(b"u/todir", b"deep"), S_LINK | 0o777),
        unix(stored(b"u/todir/through", b"must not land in deep"), S_REG | 0o644),
        unix(stored(b"u/todir/new/sub/x", b"nor here"), S_REG | 0o644),
        unix(stored(b"u/dangling", b"no/such/thing"), S_LINK | 0o777),
        unix(stored(b"u/badlink", b"", crc=0), S_LINK | 0o777),
        unix(stored(b"u/a/f00", b"f00 becomes a link"), S_LINK | 0o777),
        unix(deflated(b"u/l05", text(4000, 99)), S_REG | 0o600),  # a file over a link
        unix(stored(b"u/late/", b"", local_extra=ut(1010101010)), S_DIR | 0o755),
    ]
    entries += [unix(deflated(b"u/late/g%02d" % i, text(2000 + 300 * i, 70 + i)), S_REG | 0o644)
                for i in range(20)]
    entries += [unix(stored(b"u/late/ln", b"../deep"), S_LINK | 0o777),
                unix(stored(b"u/late/ln/er/f02", b"through a link made late"), S_REG | 0o644)]
    # The older Unix fields, and times with the top bit set (after 2038).
    times = [(dict(local_extra=ux(1509509517, b"\xe8\x03\x64\x00")), b"ux-local"),
             (dict(central_extra=ux(0x81C94B01)), b"ux-central"),
             (dict(local_extra=pkware(1234567891)), b"pk-local"),
             (dict(central_extra=pkware(4260211200, b"x")), b"pk-central"),
             (dict(local_extra=ut(0xFFFFFFFF)), b"ut-2106")]
    entries += [unix(deflated(b"u/times/" + name, text(1500, 90 + i), **extra), S_REG | 0o644)
                for i, (extra, name) in enumerate(times)]
    return build_zip(entries)


def tool_output(args, data=None):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout




def methods_archive():
    """Every method a library or the reduce encoder writes (bzip2 and LZMA from
    zipfile, zstd and xz streams put into entries, the four reduce factors from
    the test encoder), between deflated and stored entries in many directories.
    A method this build does not decode is an unknown one at every thread count."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for i in range(24):
            method = [zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA, zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED][i % 4]
            z.writestr(zipfile.ZipInfo("lib/%d/z%02d.txt" % (i % 3, i), (2001, 2, 3, 4, 5, 6)),
                       text(2000 + 2500 * i, 500 + i), compress_type=method)
    entries = []
    z = zipfile.ZipFile(out)
    for info in z.infolist():
        entries.append(Entry(name=info.filename.encode(), data=packed_data(out.getvalue(), info.filename),
                             plain=z.read(info), method=info.compress_type, flags=info.flag_bits & 2))
    for i in range(12):
        body = text(3000 + 4000 * i, 600 + i)
        entries.append(Entry(name=b"lib/zstd/f%02d" % i, data=tool_output(["zstd", "-q", "-c"], body), plain=body,
                             method=93))
        entries.append(Entry(name=b"lib/xz/f%02d" % i, data=tool_output(["xz", "-q", "-c", "-T1"], body), plain=body,
                             method=95))
    reduce_tool = os.path.abspath(os.path.join(BUILD, "dezip_reduce"))
    with tempdir() as d:
        for factor in (1, 2, 3, 4):
            plains = {"r%d-%d.txt" % (factor, i): text(5000 + 7000 * i, 700 + 10 * factor + i) for i in range(3)}
            for n, body in plains.items():
                with open(os.path.join(d, n), "wb") as f:
                    f.write(body)
            subprocess.run([reduce_tool, str(factor), "r.zip"] + list(plains), cwd=d, check=True)
            with open(os.path.join(d, "r.zip"), "rb") as f:
                reduced = f.read()
            for n, body in plains.items():
                entries.append(Entry(name=b"red/" + n.encode(), data=packed_data(reduced, n), plain=body,
                                     method=factor + 1))
    return build_zip(entries)


def big_dictionary_archive():
    """LZMA entries that announce 256 MiB dictionaries: at 8 threads the
    workers may hold two such streams, and hand the others to the committer."""
    entries = []
    for i in range(12):
        plain = noise(3000, 800 + i) * 8
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_LZMA) as z:
            z.writestr("d%02d" % i, plain)
        data = bytearray(packed_data(buf.getvalue(), "d%02d" % i))
        data[5:9] = struct.pack("<I", 256 << 20)
        entries.append(Entry(name=b"big/d%02d" % i, data=bytes(data), plain=plain, method=14, flags=2))
    return build_zip(entries)


def corpus():
    """(label, archive bytes) of every archive the tests and fuzz seeds hold, and a few built here."""
    out = []
    for path in sorted(glob.glob(os.path.join(FIXTURES, "*.zip"))):
        with open(path, "rb") as f:
            out.append((os.path.basename(path), f.read()))
    for sub in ("console", "directory"):
        for path in sorted(glob.glob(os.path.join(ROOT, "fuzz", "corpus", sub, "*"))):
            with open(path, "rb") as f:
                out.append((sub + "/" + os.path.basename(path), f.read()))
    out.append(("mixed", mixed_archive()))
    out.append(("duplicates", duplicates_archive()))
    out.append(("overlapping", overlapping_archive()))
    out.append(("unix", unix_archive()))
    out.append(("methods", methods_archive()))
    out.append(("big dictionaries", big_dictionary_archive()))
    return out


class SameRuns(unittest.TestCase):
    def assertSameRuns(self, archive, keys=b"", earlier=None, label="", counts=(MANY,), answer="t"):
        """The one-thread run, once each thread count in `counts` gave the same."""
        one = run_at("1", archive, keys, earlier, answer=answer)
        self.assertEqual(one[1], exit_status(one[0]), f"{label}: exit code for the lines")
        for threads in counts:
            many = run_at(threads, archive, keys, earlier, answer=answer)
            at = f"{label} at {threads or 'every core'}"
            self.assertEqual(one[0].decode("latin-1"), many[0].decode("latin-1"), f"{at}: transcript")
            self.assertEqual(one[1], many[1], f"{at}: exit code")
            self.assertEqual(sorted(one[2]), sorted(many[2]), f"{at}: names in the tree")
            for name in one[2]:
                self.assertEqual(one[2][name], many[2][name], f"{at}: {name}")
        return one


class SameAtAnyThreadCount(SameRuns):
    def test_every_archive(self):
        for label, archive in corpus():
            with self.subTest(archive=label):
                self.assertSameRuns(archive, label=label, counts=("2", MANY, ALL))

    def test_every_archive_over_earlier_files(self):
        # Every other entry's name is there before the run: the ordered path.
        for label, archive in corpus():
            names = [n for n in names_of(archive) if plain_name(n) and not n.endswith("/")]
            earlier = {n: b"earlier " + n.encode() for n in names[::2]}
            if not earlier:
                continue
            with self.subTest(archive=label):
                self.assertSameRuns(archive, earlier=earlier, label=label, counts=("2", MANY, ALL))

    def test_target_spelt_every_way(self):
        # The workers reach the target's own directories through the output
        # root the walk opened, and make what is below it, however the
        # target is spelt.
        archive = mixed_archive()
        for answer in ("t/u", "./t/./u/", "t//u", "t\\u\\v", "{d}/abs/t", ""):
            with self.subTest(answer=answer):
                out, _, tree = self.assertSameRuns(archive, answer=answer, label=repr(answer))
                self.assertEqual(tree["top/d3/sub0/f03.txt"][3], text(500 + 997 * 3, 3))

    def test_more_directories_than_the_look_ahead_keeps(self):
        # Past some thousands, the records of directories no entry in flight
        # passes are dropped; the entries that come back to them later find
        # them there again.
        n = 17000
        entries = [stored(b"m%02d/d%05d/f" % (i % 50, i), b"%d\n" % i) for i in range(n)]
        again = range(0, n, 37)
        entries += [stored(b"m%02d/d%05d/g" % (i % 50, i), b"again %d\n" % i) for i in again]
        _, _, tree = self.assertSameRuns(build_zip(entries), label="many directories")
        self.assertEqual(sorted(n for n, v in tree.items() if v[0] == "file"),
                         sorted(["m%02d/d%05d/f" % (i % 50, i) for i in range(n)] +
                                ["m%02d/d%05d/g" % (i % 50, i) for i in again]))
        self.assertEqual(tree["m07/d16957/f"][3], b"16957\n")
        self.assertEqual(tree["m13/d16613/g"][3], b"again 16613\n")

    def test_directory_times_set_on_many_threads(self):
        # More directory entries than one thread sets alone, each directory
        # given four times and spelt with more or fewer separators. One
        # thread sets them deepest first (by separators), in entry order
        # among equals, so a directory ends with the time of the last of its
        # spellings with the fewest separators; threads set each directory's
        # times on one thread, in that order.
        spellings = ["%s/./", "%s/", "%s//", "./%s/"]
        rng = random.Random(5)
        given, entries = [], []
        for i in range(300):
            name = "top/g%d/d%03d" % (i % 7, i)
            for k in range(4):
                given.append((name, rng.choice(spellings) % name, 1_100_000_000 + 10 * i + k))
        rng.shuffle(given)
        want = {}
        for name, spelt, when in given:
            entries.append(stored(spelt.encode(), b"", local_extra=ut(when)))
            depth = spelt.count("/")
            if name not in want or depth <= want[name][0]:
                want[name] = (depth, when)
        _, _, tree = self.assertSameRuns(build_zip(entries), label="directory times", counts=(MANY, ALL))
        for name, (_, when) in want.items():
            self.assertEqual(tree[name + "/"][2], when * 10 ** 9, name)

    def test_duplicate_names_resolve_in_order(self):
        out, _, tree = self.assertSameRuns(duplicates_archive(), label="duplicates")
        # The last entry of a name wins, as the walk's order says.
        self.assertEqual(tree["a"][3], text(9000, 9))
        self.assertEqual(tree["d/x"][3], text(7000, 3))
        self.assertEqual(tree["g/h"][3], text(2600, 6))
        self.assertEqual(tree["k/l"][3], text(2800, 8))
        self.assertEqual(tree["e"][3], b"e is a file first\n")
        self.assertNotIn("e/f", tree)
        self.assertEqual(tree["m/"][0], "dir")

    def test_abort_key_after_any_number_of_polls(self):
        # Each refill of 2 KB polls once; on a pipe every poll takes one byte,
        # so k other keys put the abort key on the (k+1)-th poll.
        entries = []
        for i in range(24):
            body = noise(600 * (i % 6) + 300 * i, 100 + i)
            entries.append(stored(b"s%02d" % i, body) if i % 4 == 3 else
                           deflated(b"dir%d/n%02d" % (i % 3, i), body))
        archive = build_zip(entries)
        aborted = 0
        for k in list(range(0, 70)) + [90, 120, 200]:
            with self.subTest(k=k):
                out, _, _ = self.assertSameRuns(archive, keys=b"x" * k + b"\x1b", label=f"k={k}")
                aborted += b"Aborted by user!" in out
        self.assertGreater(aborted, 30, "the abort key never fell inside an entry")

    def test_abort_key_in_every_method(self):
        # The library methods and reduce poll as the other decoders do; an
        # entry a worker could not take memory for is run again by the
        # committer, past the polls already replayed for it.
        for label, archive in (("methods", methods_archive()), ("big dictionaries", big_dictionary_archive())):
            aborted = 0
            for k in range(0, 40, 3):
                with self.subTest(archive=label, k=k):
                    out, _, _ = self.assertSameRuns(archive, keys=b"x" * k + b"\x1b", label=f"{label}, k={k}")
                    aborted += b"Aborted by user!" in out
            self.assertGreater(aborted, 3, label)

    def test_abort_key_across_entries_handed_back(self):
        # Entries whose output passes the size the central directory gives
        # (what the look-ahead counts) are stopped by their worker after some
        # polls and extracted again by the committer: its run takes no key
        # twice. The first such entry's local size is true (Ok), the second's
        # is not (bad data, ending the walk).
        entries = [deflated(b"a%02d" % i, noise(3000 + 700 * i, 200 + i)) for i in range(6)]
        entries.insert(2, deflated(b"liar", noise(150000, 300), central_uncompressed_size=1000))
        entries.insert(5, deflated(b"bad", noise(90000, 301), uncompressed_size=5000,
                                   central_uncompressed_size=5000))
        archive = build_zip(entries)
        aborted = 0
        for k in list(range(0, 140, 3)) + [200]:
            with self.subTest(k=k):
                out, _, _ = self.assertSameRuns(archive, keys=b"x" * k + b"\x1b", label=f"k={k}")
                aborted += b"Aborted by user!" in out
        self.assertGreater(aborted, 20, "the abort key never fell inside an entry")
        out, _, tree = self.assertSameRuns(archive, label="no keys")
        self.assertIn(b"liar ...                  inflating ... Ok\n", out)
        self.assertTrue(out.endswith(b"bad ...                   inflating ... Error in Zip file structure!\n"
                                     b"Unzipping aborted!\n"), out)
        self.assertEqual(tree["liar"][3], noise(150000, 300))

    def test_walk_stops_on_a_bad_entry_halfway(self):
        entries = [deflated(b"p%d/q%d/f%02d" % (i % 4, i % 5, i), text(4000 + 100 * i, i)) for i in range(50)]
        data = bytearray(build_zip(entries))
        # Entry 25's local header loses its signature: the walk stops there.
        offsets = [i.header_offset for i in zipfile.ZipFile(io.BytesIO(bytes(data))).infolist()]
        data[offsets[25]:offsets[25] + 4] = b"PK\x00\x00"
        out, _, tree = self.assertSameRuns(bytes(data), label="bad entry")
        self.assertTrue(out.endswith(b"Unzipping aborted!\n"))
        want = {"p%d/q%d/f%02d" % (i % 4, i % 5, i) for i in range(25)}
        self.assertEqual({n for n, v in tree.items() if v[0] == "file"}, want)
        dirs = {os.path.dirname(n) for n in want}
        dirs |= {os.path.dirname(d) for d in dirs}
        self.assertEqual({n.rstrip("/") for n, v in tree.items() if v[0] == "dir"}, dirs)

    def test_walk_stops_on_an_entry_made_of_an_earlier_ones_bytes(self):
        out, _, tree = self.assertSameRuns(overlapping_archive(), label="overlapping")
        self.assertTrue(out.endswith(b"Unzipping aborted!\n"))
        self.assertEqual(sorted(tree), ["o/"] + ["o/f%02d" % i for i in range(6)])

    def test_walk_stops_on_bad_data_inside_an_entry(self):
        # Entry 12 is a deflate stream of one final block of the invalid type 3.
        entries = [deflated(b"r/s%d/f%02d" % (i // 10, i), text(3000, i)) for i in range(30)]
        entries[12] = Entry(name=b"r/s1/f12", data=b"\x07", plain=b"x", method=8)
        out, _, tree = self.assertSameRuns(build_zip(entries), label="bad data")
        self.assertTrue(out.endswith(b"Error in Zip file structure!\nUnzipping aborted!\n"))
        want = ["r/s0/f%02d" % i for i in range(10)] + ["r/s1/f%02d" % i for i in range(10, 12)]
        self.assertEqual(sorted(tree), sorted(["r/", "r/s0/", "r/s1/"] + want))


class LookAheadBudget(unittest.TestCase):
    def test_a_worker_stops_an_entry_that_writes_more_than_was_counted(self):
        # The look-ahead counts an entry's bytes by the central directory's
        # size: `liar` says 1000 and inflates to 20 MiB. While the committer
        # is busy with `big`, the worker extracting `liar` ahead writes no more
        # than was counted and hands it back; the committer then extracts it
        # whole (its local header's size is true).
        big = noise(60 << 20, 11)
        liar = bytes(20 << 20)
        entries = [deflated(b"big", big, level=1), deflated(b"liar", liar, central_uncompressed_size=1000),
                   stored(b"end", b"end")]
        with tempdir() as d:
            write_temp_zip(build_zip(entries), d)
            target = os.path.join(d, "t")
            os.mkdir(target)  # there from the start: the workers start at once
            p = subprocess.Popen([os.path.abspath(DEZIP)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 cwd=d, env=env_with("3"))
            p.stdin.write(b"a.zip\nt\n")
            p.stdin.close()
            out = bytearray()

            def read_all():
                for chunk in iter(lambda: p.stdout.read1(4096), b""):
                    out.extend(chunk)
            reader = threading.Thread(target=read_all, daemon=True)
            reader.start()
            largest = 0
            while b"big ...                   inflating ... Ok\n" not in out and p.poll() is None:
                try:
                    largest = max(largest, os.stat(os.path.join(target, "liar")).st_size)
                except FileNotFoundError:
                    pass
                time.sleep(0.001)
            self.assertEqual(p.wait(timeout=120), 0)
            reader.join(timeout=60)
            self.assertLessEqual(largest, 1000)
            self.assertTrue(bytes(out).endswith(b"big ...                   inflating ... Ok\n"
                                                b"liar ...                  inflating ... Ok\n"
                                                b"end ...                   copying ... Ok\n"), bytes(out)[-300:])
            with open(os.path.join(target, "liar"), "rb") as f:
                self.assertEqual(f.read(), liar)


class UnixArchives(SameRuns):
    def test_modes_links_and_times(self):
        archive = unix_archive()
        _, _, tree = self.assertSameRuns(archive, label="unix")
        # Against the fields written here, so that both runs being wrong the same way fails too.
        self.assertEqual(tree["u/a/f04"][1], 0o755 & ~UMASK)  # setuid dropped
        self.assertEqual(tree["u/deep/f01"][1], 0o600)
        self.assertEqual(tree["u/b/c/f07"][1], 0o640 & ~UMASK)
        self.assertEqual(tree["u/a/f04"][2], 1500000004 * 10 ** 9)
        self.assertEqual(tree["u/deep/f01"][2], 1400000007 * 10 ** 9)
        self.assertEqual(tree["u/deep/er/f02"][2], 1600000002 * 10 ** 9 + 9999 * 2 * 100)
        self.assertEqual(tree["u/"][2], 1111111111 * 10 ** 9)
        self.assertEqual(tree["u/deep/"][2], 1222222223 * 10 ** 9)
        self.assertEqual(tree["u/deep/er/"][2], 1333333335 * 10 ** 9 + 1234567 * 100)
        self.assertEqual(tree["u/late/"][2], 1010101010 * 10 ** 9)
        self.assertEqual(tree["u/l13"][0::3], ("link", "a/f12"))
        self.assertEqual(tree["u/l13"][2], (1234567890 + 13) * 10 ** 9)
        self.assertEqual(tree["u/todir"][0::3], ("link", "deep"))
        self.assertEqual(tree["u/a/f00"][0::3], ("link", "f00 becomes a link"))
        self.assertEqual(tree["u/l05"][0::3], ("file", text(4000, 99)))
        self.assertEqual(tree["u/late/ln"][0::3], ("link", "../deep"))
        self.assertEqual(tree["u/deep/er/f02"][3], text(300 + 1711 * 2, 42))
        for name, seconds in [("ux-local", 1509509517), ("ux-central", 0x81C94B01), ("pk-local", 1234567891),
                              ("pk-central", 4260211200), ("ut-2106", 0xFFFFFFFF)]:
            self.assertEqual(tree["u/times/" + name][2], seconds * 10 ** 9, name)
        for absent in ("u/deep/through", "u/deep/new/", "u/badlink"):
            self.assertNotIn(absent, tree)

    def test_modes_links_and_times_without_openat2(self):
        tool = os.path.abspath(os.path.join(BUILD, "without_openat2"))
        if subprocess.run([tool, "/bin/true"]).returncode != 0:
            self.skipTest("no seccomp filter here")
        archive = unix_archive()
        command = [tool, os.path.abspath(DEZIP)]
        one = run_at("1", archive, command=command)
        many = run_at(MANY, archive, command=command)
        self.assertEqual(one[0], many[0])
        self.assertEqual(one[2], many[2])
        self.assertEqual(one[2], run_at("1", archive)[2], "the same tree as with openat2")

    def test_links_there_before_the_run(self):
        # Workers meet these links themselves: no entry in flight names them.
        def prepare(d, target):
            os.makedirs(os.path.join(d, "outside", "sub"))
            os.makedirs(target)
            links = [("../outside", os.path.join(target, "pre")), ("sub", os.path.join(d, "outside", "rel")),
                     ("../outside/victim", os.path.join(target, "final"))]
            for text_, path in links:
                os.symlink(text_, path)
                os.utime(path, ns=(10 ** 18, 10 ** 18), follow_symlinks=False)
        entries = []
        for i in range(40):
            entries.append(deflated(b"pre/f%02d" % i, text(1000 + 50 * i, i)))
            entries.append(stored(b"ok/d%d/g%02d" % (i % 3, i), text(800 + 10 * i, 200 + i)))
            entries.append(deflated(b"pre/sub/deep/h%02d" % i, text(900, 300 + i)))
        entries += [stored(b"pre/new/", b""), stored(b"final", b"replaces the link, never written through")]
        archive = build_zip(entries)
        tool = os.path.abspath(os.path.join(BUILD, "without_openat2"))
        commands = [None]
        if subprocess.run([tool, "/bin/true"]).returncode == 0:
            commands.append([tool, os.path.abspath(DEZIP)])
        for command in commands:
            with self.subTest(openat2=command is None):
                runs = []
                for threads in ("1", MANY):
                    with tempdir() as d:
                        write_temp_zip(archive, d)
                        target = os.path.join(d, "t")
                        prepare(d, target)
                        if command is None:
                            r = run_dezip("a.zip", "t", cwd=d, env=env_with(threads))
                        else:
                            r = subprocess.run(command, input=b"a.zip\nt\n", capture_output=True, cwd=d,
                                               env=env_with(threads), timeout=120)
                        runs.append((r.stdout, snapshot(target), snapshot(os.path.join(d, "outside"))))
                self.assertEqual(runs[0], runs[1])
                out, tree, outside = runs[0]
                # 40 files through each link, and the directory entry through one.
                self.assertEqual(out.count(b"Write error!"), 81, out[-500:])
                self.assertEqual(sorted(outside), ["rel", "sub/"])
                self.assertEqual(tree["final"][3], b"replaces the link, never written through")
                self.assertEqual(len([n for n in tree if n.startswith("ok/d")]), 43)


class ThreadsByDefault(unittest.TestCase):
    """Without DEZIP_THREADS a run takes as many threads as the cores its
    affinity mask allows, the walk's own thread among them: a worker fewer
    once they fill them. DEZIP_THREADS still sets the number."""

    @staticmethod
    def sanitizer_threads():
        """The threads a sanitizer of this build runs beside the program's own:
        ThreadSanitizer's background thread."""
        try:
            with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
                cache = f.read()
        except OSError:
            return 0
        found = re.search(r"^DEZIP_SANITIZE:STRING=(.*)$", cache, re.M)
        return 1 if found and "thread" in found.group(1) else 0

    def most_threads(self, cpus, threads):
        """The most threads the process had at once, extracting a large archive
        on `cpus`, less those a sanitizer adds."""
        words = text(200_000, 1)
        entries = [deflated(b"d%d/f%04d" % (i % 5, i), words[(997 * i) % 100_000:][:30_000]) for i in range(1000)]
        with tempdir() as d:
            write_temp_zip(build_zip(entries), d)
            os.mkdir(os.path.join(d, "t"))  # there from the start: the workers start at once
            p = subprocess.Popen([os.path.abspath(DEZIP)], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 cwd=d, env=env_with(threads), preexec_fn=lambda: os.sched_setaffinity(0, cpus))
            tasks = "/proc/%d/task" % p.pid
            p.stdin.write(b"a.zip\nt\n")
            p.stdin.close()
            most = 0
            while p.poll() is None:
                try:
                    most = max(most, len(os.listdir(tasks)))
                except OSError:
                    pass
                time.sleep(0.0005)
            self.assertEqual(p.returncode, 0)
            return most - self.sanitizer_threads()

    def test_threads_follow_the_cores_allowed(self):
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 3:
            self.skipTest("fewer than three cores allowed to the tests")
        for allowed, threads, most in ((1, ALL, 1), (2, ALL, 2), (3, ALL, 3), (2, "3", 3), (3, "1", 1)):
            with self.subTest(allowed=allowed, threads=threads):
                seen = self.most_threads(cpus[:allowed], threads)
                self.assertLessEqual(seen, most)
                if most > 1:
                    self.assertGreater(seen, 1, "no worker ever started")


class TerminatedAtRandomMoments(unittest.TestCase):
    """SIGTERM at a random moment of the walk, at one and at eight threads:
    every file in the tree is one that was there before, unchanged, or one
    whose "Ok" line the transcript holds, with the entry's bytes; every
    directory is one that was there, or on the way of an entry with a line or
    of the entry in hand (directories made for an entry stay)."""

    ATTEMPTS = 16

    def archive(self):
        """Entries of many sizes, most of them small, so that commits come close
        together and a signal often falls between one and its line; an earlier
        file of every twentieth name."""
        entries, plain, names = [], {}, []
        for i in range(1500):
            name = "w%d/v%d/f%04d" % (i % 9, i % 4, i)
            body = text(2000 + (i * 7919) % 60000, i) if i % 10 == 0 else text(i % 300, i)
            plain[name] = body
            names.append(name)
            entries.append(deflated(name.encode(), body) if i % 3 == 0 else stored(name.encode(), body))
        earlier = {n: b"earlier " + n.encode() + b"\n" for n in names[::20]}
        return build_zip(entries), plain, names, earlier

    def run_terminated(self, archive, earlier, threads, delay):
        """(stdout, tree before, tree after) of one run sent SIGTERM after `delay` seconds."""
        with tempdir() as d:
            write_temp_zip(archive, d)
            target = os.path.join(d, "t")
            for name, data in earlier.items():
                os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
                with open(os.path.join(target, name), "wb") as f:
                    f.write(data)
            before = snapshot(target)
            p = subprocess.Popen([os.path.abspath(DEZIP)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, cwd=d, env=env_with(threads))
            p.stdin.write(b"a.zip\nt\n")
            p.stdin.flush()
            if delay is not None:
                time.sleep(delay)
                p.send_signal(signal.SIGTERM)
            out, _ = p.communicate(timeout=60)
            p.stdin.close()
            return out, before, snapshot(target)

    def test_sigterm_leaves_what_the_transcript_committed(self):
        archive, plain, names, earlier = self.archive()
        rng = random.Random(7)
        for threads in ("1", MANY):
            # The signals fall anywhere in a run as long as an undisturbed one.
            start = time.monotonic()
            self.run_terminated(archive, earlier, threads, None)
            span = time.monotonic() - start
            for attempt in range(self.ATTEMPTS):
                delay = rng.uniform(0.0, span)
                with self.subTest(threads=threads, attempt=attempt, delay=delay):
                    out, before, tree = self.run_terminated(archive, earlier, threads, delay)
                    lines = [l for l in out.split(b"\n") if b" ... " in l]
                    committed = [l.split(b" ... ")[0].decode().replace("\\", "/")
                                 for l in lines if l.endswith(b" ... Ok")]
                    self.assertEqual(len(committed), len(lines), out[-300:])
                    self.assertEqual(committed, names[:len(committed)])
                    # Output to a pipe waits for the line's end: the entry in
                    # hand shows no line, and no file of its own stands.
                    partial = names[len(lines)] if len(lines) < len(names) else None
                    files = {n: v[3] for n, v in tree.items() if v[0] == "file"}
                    want = {n: plain[n] for n in committed}
                    for name, data in earlier.items():
                        want.setdefault(name, data)
                    self.assertEqual(sorted(files), sorted(want), out[-300:])
                    for name in want:
                        self.assertEqual(files[name], want[name], name)
                    dirs = {n.rstrip("/") for n, v in tree.items() if v[0] == "dir"}
                    must = on_way(committed) | {n.rstrip("/") for n in before if n.endswith("/")}
                    may = must | on_way([partial] if partial else [])
                    self.assertTrue(must <= dirs, f"missing {sorted(must - dirs)}")
                    self.assertTrue(dirs <= may, f"made ahead and left: {sorted(dirs - may)}")


def on_way(names):
    """The directories on the way to each of `names`."""
    out = set()
    for n in names:
        while "/" in n:
            n = n.rsplit("/", 1)[0]
            out.add(n)
    return out


FS_SIZE = 2 << 20  # bytes of the small file system below


class FullDisk(unittest.TestCase):
    """A file system that fills up: a 2 MiB tmpfs of its own, in a user and
    mount namespace, so that nothing else writes to it. Files made ahead must
    not take the space an earlier entry needs: at 8 threads the transcript and
    the tree are the one-thread ones. A file size limit cannot show this: it
    holds each file alone, not the space they share."""

    MOUNT = 'mount -t tmpfs -o size=%d,huge=never tmpfs "$1"' % FS_SIZE
    # $1 the mount point, $2 dezip, $3 where the tree is copied (the mount
    # goes with the namespace), $4 the earlier files, if any.
    SCRIPT = (MOUNT + ' || exit 125; cd "$1" || exit 125; '
              'if [ -d "$4" ]; then cp -a "$4" t || exit 125; fi; '
              '"$2"; rc=$?; if [ -d t ]; then cp -a t "$3" || exit 125; fi; exit $rc')

    @classmethod
    def setUpClass(cls):
        with tempdir() as d:
            try:
                r = subprocess.run(["unshare", "-rm", "sh", "-c", cls.MOUNT, "sh", d],
                                   capture_output=True, timeout=60)
                why = r.stderr.decode(errors="replace").strip() if r.returncode else None
            except OSError as e:
                why = str(e)
        if why is not None:
            raise unittest.SkipTest("no tmpfs of its own in a user and mount namespace here: " + why)

    def run_full(self, threads, archive, keys=b"", earlier=None):
        """(stdout, return code, tree) of one run extracting to t on the small file system."""
        with tempdir() as d:
            write_temp_zip(archive, d)
            os.mkdir(os.path.join(d, "fs"))
            seed = os.path.join(d, "seed")
            for name, data in (earlier or {}).items():
                os.makedirs(os.path.dirname(os.path.join(seed, name)), exist_ok=True)
                with open(os.path.join(seed, name), "wb") as f:
                    f.write(data)
                os.utime(os.path.join(seed, name), (10 ** 9, 10 ** 9))
            copy = os.path.join(d, "copy")
            r = subprocess.run(["unshare", "-rm", "sh", "-c", self.SCRIPT, "sh", os.path.join(d, "fs"),
                                os.path.abspath(DEZIP), copy, seed],
                               input=b"../a.zip\nt\n" + keys, capture_output=True, cwd=d,
                               env=env_with(threads), timeout=120, preexec_fn=lambda: os.umask(UMASK))
            self.assertNotEqual(r.returncode, 125, r.stderr)
            return r.stdout, r.returncode, snapshot(copy, dir_entries_of(archive))

    def assertSameAtEightThreads(self, archive, keys=b"", earlier=None, runs=4):
        one = self.run_full("1", archive, keys, earlier)
        for attempt in range(runs):
            many = self.run_full(MANY, archive, keys, earlier)
            with self.subTest(attempt=attempt):
                self.assertEqual(one[0].decode("latin-1"), many[0].decode("latin-1"), "transcript")
                self.assertEqual(one[1], many[1], "exit code")
                self.assertEqual(sorted(one[2]), sorted(many[2]), "names in the tree")
                for name in one[2]:
                    self.assertEqual(one[2][name], many[2][name], name)
        return one

    def results(self, out):
        return [l.rsplit(b" ... ", 1)[1] for l in out.split(b"\n") if b" ... " in l]

    def assertTreeHolds(self, plain, out, tree, earlier=None):
        """Every "Ok" entry's file holds its bytes, every other one's name
        holds the earlier file or nothing."""
        earlier = earlier or {}
        for (name, data), result in zip(plain, self.results(out)):
            got = tree.get(name)
            if data is None:  # a directory or a link, checked where it is made
                continue
            if result == b"Ok":
                self.assertEqual(got and got[3], data, name)
            elif name in earlier:
                self.assertEqual(got and got[3], earlier[name], name)
            else:
                self.assertIsNone(got, name)

    @staticmethod
    def big_archive():
        """20 files of 200,000 bytes in several directories, then files of 40 KB
        and of 4 KB that fit in what the large ones leave."""
        plain, entries = [], []
        for i in range(20):
            plain.append(("big/d%d/f%02d" % (i % 3, i), random.Random(i).randbytes(200_000)))
        for i in range(4):
            plain.append(("late/m%d/g%d" % (i, i), random.Random(100 + i).randbytes(40_000)))
        for i in range(4):
            plain.append(("late/s%d" % i, random.Random(200 + i).randbytes(4096)))
        for i, (name, data) in enumerate(plain):
            entries.append((stored if i % 4 == 3 else deflated)(name.encode(), data))
        return [Entry(name=b"big/", local_extra=ut(1111111111))] + entries, plain

    def test_the_files_made_ahead_leave_the_space_to_earlier_entries(self):
        entries, plain = self.big_archive()
        out, _, tree = self.assertSameAtEightThreads(build_zip(entries))
        # The one-thread run by the file system's own count: each file takes
        # whole pages, and an entry fits while the pages it needs are free.
        page = os.sysconf("SC_PAGE_SIZE")
        free = FS_SIZE // page
        want = [b"Ok"]  # the directory entry
        for _, data in plain:
            need = -(-len(data) // page)
            want.append(b"Ok" if need <= free else b"Write error!")
            free -= need if need <= free else 0
        self.assertEqual(self.results(out), want)
        self.assertTreeHolds([("big/", None)] + plain, out, tree)

    def test_keys_fall_where_they_fall_at_one_thread(self):
        # Each refill polls once and takes one piped key: the abort key lands
        # in an entry after the disk filled, once each failed entry's polls
        # are counted once, as the one-thread run counts them.
        entries, plain = self.big_archive()
        archive = build_zip(entries)
        for k in (880, 1010, 1160):
            with self.subTest(k=k):
                out, _, tree = self.assertSameAtEightThreads(archive, keys=b"x" * k + b"\x1b", runs=2)
                results = self.results(out)
                self.assertIn(b"Aborted by user!", results)
                self.assertLess(results.index(b"Write error!"), results.index(b"Aborted by user!"))
                self.assertTreeHolds([("big/", None)] + plain, out, tree)

    def test_earlier_files_and_links_the_committer_makes_itself(self):
        # An earlier file and a link send their entries to the committer,
        # which meets the full disk itself while the workers write ahead.
        entries, plain = self.big_archive()
        earlier = {name: b"earlier %s\n" % name.encode() for name, _ in plain[2::5]}
        for i in (5, 9, 13):
            entries.insert(i, unix(stored(b"big/link%d" % i, b"d0/f00"), S_LINK | 0o777))
            plain.insert(i - 1, ("big/link%d" % i, None))
        out, _, tree = self.assertSameAtEightThreads(build_zip(entries), earlier=earlier)
        results = self.results(out)
        self.assertIn(b"Write error!", results)
        for name, data in plain:
            if data is None:
                self.assertEqual(tree[name][0::3], ("link", "d0/f00"))
        self.assertTreeHolds([("big/", None)] + plain, out, tree, earlier)


class AbortOnATerminal(unittest.TestCase):
    def test_abort_key_stops_a_long_entry_a_worker_is_extracting(self):
        self.stop_a_long_entry(b"\x1b")

    def test_ctrl_c_stops_a_long_entry_a_worker_is_extracting(self):
        self.stop_a_long_entry(b"\x03")  # the line discipline sends SIGINT

    def stop_a_long_entry(self, key):
        # The long entry is the second: a worker is inflating it while the
        # committer shows its line, and the key must stop it there. The
        # target is there from the start, so the workers start at once.
        big = os.urandom(40_000_000).hex().encode()
        entries = [deflated(b"first", text(5000, 1)), deflated(b"big", big, level=1)]
        entries += [deflated(b"after%02d" % i, text(5000, i)) for i in range(20)]
        with tempdir() as d:
            write_temp_zip(build_zip(entries), d)
            os.mkdir(os.path.join(d, "t"))
            p, master, slave = dezip_on_terminal(d, env_with(MANY))
            os.write(master, b"a.zip\nt\n")
            seen = b""

            def read_until(marker, timeout=20.0):
                nonlocal seen
                deadline = time.monotonic() + timeout
                while marker not in seen:
                    ready, _, _ = select.select([master], [], [], max(0.0, deadline - time.monotonic()))
                    if not ready:
                        raise AssertionError(f"no {marker!r} in {seen!r}")
                    try:
                        chunk = os.read(master, 65536)
                    except OSError:
                        chunk = b""
                    if not chunk:
                        raise AssertionError(f"output ended without {marker!r}: {seen!r}")
                    seen += chunk
            read_until(b"big ... ")
            os.write(master, key)
            read_until(b"Unzipping aborted!")
            self.assertEqual(p.wait(timeout=20), exit_status(seen))
            os.close(master)
            os.close(slave)
            lines = seen.replace(b"\r", b"").split(b"\n")
            self.assertIn(b"big ... ", b"\n".join(lines))
            big_line = next(l for l in lines if l.startswith(b"big ... "))
            self.assertTrue(big_line.endswith(b"Aborted by user!"), big_line)
            self.assertFalse(any(l.startswith(b"after") for l in lines))
            self.assertEqual(sorted(snapshot(os.path.join(d, "t"))), ["first"])


if __name__ == "__main__":
    unittest.main()
