"""ziptools -- build ZIP archives field by field, and run dezip, for the end-to-end tests.

Archives are built here by hand (not by dezip) so that tests can set every
field, including wrong ones. Python's zipfile/zlib and Info-ZIP are the
independent sources of expected bytes.
"""
import fcntl
import io
import os
import pty
import re
import select
import struct
import subprocess
import tempfile
import termios
import unittest
import zipfile
import zlib
from dataclasses import dataclass, field
from typing import List, Optional

DEZIP = os.environ.get("DEZIP", "build/dezip")
BUILD = os.environ.get("DEZIP_BUILD", "build")
FIXTURES = os.environ.get("DEZIP_FIXTURES", "tests/fixtures")

LOCAL_SIG = b"PK\x03\x04"
CENTRAL_SIG = b"PK\x01\x02"
END_SIG = b"PK\x05\x06"
DESCRIPTOR_SIG = b"PK\x07\x08"

# 2020-06-15 12:34:56 as a DOS stamp (time low 16 bits, date high 16 bits).
DEFAULT_DOS_TIME = (12 << 11) | (34 << 5) | (56 // 2)
DEFAULT_DOS_DATE = ((2020 - 1980) << 9) | (6 << 5) | 15


def dos_stamp(year, month, day, hour, minute, second):
    """(time, date) words of a DOS stamp."""
    return ((hour << 11) | (minute << 5) | (second // 2),
            ((year - 1980) << 9) | (month << 5) | day)


def raw_deflate(data: bytes, level: int = 6) -> bytes:
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


@dataclass
class Entry:
    """One entry. `data` is the stored payload (already compressed when method != 0).

    `plain` is the uncompressed content, used for the default CRC and size.
    Any field left None takes its natural value.
    """
    name: bytes
    data: bytes = b""
    plain: Optional[bytes] = None
    method: int = 0
    flags: int = 0
    dos_time: int = DEFAULT_DOS_TIME
    dos_date: int = DEFAULT_DOS_DATE
    crc: Optional[int] = None
    compressed_size: Optional[int] = None      # local header value
    uncompressed_size: Optional[int] = None    # local header value
    central_crc: Optional[int] = None
    central_compressed_size: Optional[int] = None
    central_uncompressed_size: Optional[int] = None
    central_dos_time: Optional[int] = None
    central_dos_date: Optional[int] = None
    central_name: Optional[bytes] = None
    local_extra: bytes = b""
    central_extra: bytes = b""
    comment: bytes = b""
    host: int = 0                # version-made-by high byte (0 = MS-DOS)
    external_attr: int = 0
    # Data descriptor after the data: None (none), "sig" or "nosig".
    descriptor: Optional[str] = None
    descriptor_crc: Optional[int] = None
    offset_override: Optional[int] = None      # central header's local offset


def build_zip(entries: List[Entry], comment: bytes = b"", prefix: bytes = b"",
              cd_offset_override: Optional[int] = None) -> bytes:
    """Local headers and data, then the central directory, then the end record."""
    out = bytearray(prefix)
    offsets = []
    for e in entries:
        plain = e.plain if e.plain is not None else (e.data if e.method == 0 else b"")
        crc = e.crc if e.crc is not None else zlib.crc32(plain) & 0xFFFFFFFF
        csize = e.compressed_size if e.compressed_size is not None else len(e.data)
        usize = e.uncompressed_size if e.uncompressed_size is not None else len(plain)
        offsets.append(len(out))
        out += LOCAL_SIG + struct.pack("<HHHHHIIIHH", 20, e.flags, e.method, e.dos_time,
                                       e.dos_date, crc, csize, usize, len(e.name),
                                       len(e.local_extra))
        out += e.name + e.local_extra + e.data
        if e.descriptor:
            dcrc = e.descriptor_crc if e.descriptor_crc is not None else zlib.crc32(plain) & 0xFFFFFFFF
            if e.descriptor == "sig":
                out += DESCRIPTOR_SIG
            out += struct.pack("<III", dcrc, len(e.data), len(plain))
        e._crc, e._csize, e._usize = (zlib.crc32(plain) & 0xFFFFFFFF if e.descriptor else crc,
                                      len(e.data) if e.descriptor else csize,
                                      len(plain) if e.descriptor else usize)
    cd_start = len(out)
    for e, off in zip(entries, offsets):
        name = e.central_name if e.central_name is not None else e.name
        out += CENTRAL_SIG + struct.pack(
            "<BBHHHHHIIIHHHHHII", 20, e.host, 20, e.flags, e.method,
            e.central_dos_time if e.central_dos_time is not None else e.dos_time,
            e.central_dos_date if e.central_dos_date is not None else e.dos_date,
            e.central_crc if e.central_crc is not None else e._crc,
            e.central_compressed_size if e.central_compressed_size is not None else e._csize,
            e.central_uncompressed_size if e.central_uncompressed_size is not None else e._usize,
            len(name), len(e.central_extra), len(e.comment), 0, 0, e.external_attr,
            e.offset_override if e.offset_override is not None else off)
        out += name + e.central_extra + e.comment
    cd_size = len(out) - cd_start
    n = len(entries)
    out += END_SIG + struct.pack("<HHHHIIH", 0, 0, n, n, cd_size,
                                 cd_start if cd_offset_override is None else cd_offset_override,
                                 len(comment)) + comment
    return bytes(out)


def stored(name: bytes, plain: bytes, **kw) -> Entry:
    return Entry(name=name, data=plain, plain=plain, method=0, **kw)


def deflated(name: bytes, plain: bytes, level: int = 6, **kw) -> Entry:
    return Entry(name=name, data=raw_deflate(plain, level), plain=plain, method=8, **kw)


@dataclass
class Run:
    stdout: bytes
    stderr: bytes
    returncode: int

    @property
    def lines(self) -> List[bytes]:
        return self.stdout.split(b"\n")


def run_dezip(archive, target, keys: bytes = b"", cwd=None, stdin: Optional[bytes] = None,
              timeout: float = 120, preexec_fn=None, env=None, user=None) -> Run:
    """Runs dezip with the two answers (and any key bytes after them) piped in.

    `stdin` replaces the whole input when given. `user` ("nobody") runs it
    unprivileged through setpriv, for cases where a write must fail.
    """
    data = stdin if stdin is not None else (
        os.fsencode(archive) + b"\n" + os.fsencode(target) + b"\n" + keys)
    cmd = [os.path.abspath(DEZIP)]
    if user is not None:
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd
    p = subprocess.run(cmd, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       cwd=cwd, timeout=timeout, preexec_fn=preexec_fn, env=env)
    return Run(p.stdout, p.stderr, p.returncode)


def built_methods():
    """The methods this build decodes, as the build wrote them: (number, name), ascending."""
    with open(os.path.join(BUILD, "supported_methods.txt"), encoding="ascii") as f:
        return [(int(n), name) for n, name in (line.rstrip("\n").split(" ", 1) for line in f)]


def undecoded(methods):
    """The methods of `methods` this build does not decode, in order."""
    built = {n for n, _ in built_methods()}
    return [m for m in methods if m not in built]


METHODS_BANNER = (b"Supported ZIP methods:\n" +
                  b"".join(name.encode() + b"\n" for _, name in built_methods()) + b"\n")
HEADER = METHODS_BANNER + b"Please enter ZIP filename:Please enter target directory:Press ESC to abort!\n"


def entry_line(name: bytes, verb: bytes, message: bytes) -> bytes:
    """The console's line for one entry, as dezip's users see it."""
    pad = b" " * (21 - len(name)) if len(name) <= 20 else b""
    return name + b" ... " + pad + verb + b" ... " + message + b"\n"


# The exit status each result or closing line calls for; a run exits with
# the highest that any of its lines calls for (0 when none does).
STATUS_OF_MESSAGE = {
    b"Ok": 0,
    b"File encrypted, skipped!": 1,
    b"Unsafe path, skipped!": 1,
    b"CRC-Error!": 2,
    b"Write error!": 2,
    b"Read error!": 2,
    b"Error in Zip file structure!": 2,
    b"Error reading Zipfile!": 3,
    b"Aborted by user!": 4,
}
STOPPING = (b"Read error!", b"Error in Zip file structure!", b"Aborted by user!")
SKIPPED_METHOD = re.compile(rb"(Format .+ not supported|Unknown pack method [0-9]+)!")
RUNTIME_ERROR = re.compile(rb"Runtime error ([0-9]+) at [^\n]*\.")


def exit_status(transcript: bytes) -> int:
    """The exit status dezip's manual page gives for a run that printed
    `transcript` (standard output, and standard error where a runtime error
    went there): a runtime error's code (10 more below 100), 255 after ^C at
    a question, else the highest of 0 (Ok), 1 (skipped), 2 (failed entry or
    damaged directory), 3 (archive unreadable) and 4 (stopped by the user:
    "Aborted by user!", or "Unzipping aborted!" after an entry of its own
    result, where Ctrl-C was seen at that entry's end)."""
    status = 0
    previous = None
    for line in transcript.replace(b"\r", b"").split(b"\n"):
        fatal = RUNTIME_ERROR.search(line)
        if fatal:
            code = int(fatal.group(1))
            return code + 10 if code < 100 else code
        if line.endswith(b"^C"):
            return 255
        message = line.rsplit(b" ... ", 1)[-1]  # an entry's result, or the whole line
        if message == b"Unzipping aborted!":
            if previous not in STOPPING:
                status = max(status, 4)
        elif message in STATUS_OF_MESSAGE:
            status = max(status, STATUS_OF_MESSAGE[message])
        elif SKIPPED_METHOD.fullmatch(message):
            status = max(status, 1)
        previous = message
    return status


def unzip_p(archive, name) -> bytes:
    """`unzip -p`: an independent reader's bytes of one entry."""
    return subprocess.run(["unzip", "-p", archive, name], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=True).stdout


def packed_data(archive, member) -> bytes:
    """The compressed bytes of one entry (a name or a ZipInfo) of an archive
    (a path or its bytes), found through its local header."""
    if isinstance(archive, (bytes, bytearray)):
        raw = bytes(archive)
    else:
        with open(archive, "rb") as f:
            raw = f.read()
    info = member if isinstance(member, zipfile.ZipInfo) else zipfile.ZipFile(io.BytesIO(raw)).getinfo(member)
    name_len, extra_len = struct.unpack_from("<HH", raw, info.header_offset + 26)
    start = info.header_offset + 30 + name_len + extra_len
    return raw[start:start + info.compress_size]


def write_temp_zip(data: bytes, directory: str, name: str = "a.zip") -> str:
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def write_tree(root: str, files) -> None:
    """Writes files ({name: bytes}, names str or bytes, '/' separated) below root."""
    for name, data in files.items():
        path = os.path.join(root, os.fsdecode(name))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def tree(root: str):
    """Every path below root (relative, '/' separated), directories with a trailing '/'."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for d in dirnames:
            found.append(os.path.normpath(os.path.join(rel, d)) + "/")
        for f in filenames:
            found.append(os.path.normpath(os.path.join(rel, f)))
    return sorted(found)


def tempdir():
    return tempfile.TemporaryDirectory(prefix="dezip-test-")


def skip_whole_test(name: str, reason: str):
    """Ends a test program none of whose cases can run here, saying why.

    Exit code 77 makes ctest list it as skipped. ctest shows no output of a skipped
    test, so the reason also goes to $DEZIP_SKIP_NOTES/<name>.txt, which ctest prints
    after its summary (tests/skip_notes.cmake).
    """
    line = f"{name} skipped: {reason}"
    print(line, flush=True)
    notes = os.environ.get("DEZIP_SKIP_NOTES")
    if notes:
        os.makedirs(notes, exist_ok=True)
        with open(os.path.join(notes, name + ".txt"), "w") as f:
            f.write(line + "\n")
    raise SystemExit(77)


class TempDirCase(unittest.TestCase):
    """A test case with a fresh temporary folder for each test: self.tmp, its real path."""

    def setUp(self):
        self._tmp = tempdir()
        self.tmp = os.path.realpath(self._tmp.name)

    def tearDown(self):
        self._tmp.cleanup()


def dezip_on_terminal(cwd, env=None):
    """dezip with a new pseudo-terminal as its controlling terminal and its standard
    input, output and error: (the process, the master side, the slave side). The
    caller closes both sides."""
    master, slave = pty.openpty()

    def own_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen([os.path.abspath(DEZIP)], stdin=slave, stdout=slave, stderr=slave, cwd=cwd,
                            env=env, preexec_fn=own_terminal, close_fds=True)
    return proc, master, slave


def read_terminal(fd, quiet=None):
    """What the program wrote to the master side `fd` of a pseudo-terminal: until
    the last writer closed the other side, or, with `quiet`, until nothing came
    for that many seconds."""
    out = b""
    while quiet is None or select.select([fd], [], [], quiet)[0]:
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO once the last writer has closed the slave side
            break
        if not chunk:
            break
        out += chunk
    return out


class Unseekable(io.RawIOBase):
    """A write-only stream without tell/seek, as a pipe is to zipfile."""

    def __init__(self):
        self.buf = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.buf += b
        return len(b)
