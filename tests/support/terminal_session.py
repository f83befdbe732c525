"""terminal_session -- a program on a pseudo-terminal of its own, and the screen it draws.

The screen is pyte's (Debian's python3-pyte), a terminal emulator of its own, so what a
test reads off it is what a terminal would show, not what the program meant to draw.
"""
import fcntl
import os
import platform
import pty
import resource
import select
import struct
import subprocess
import sys
import termios
import time

try:
    import pyte
except ImportError:  # a Python of its own beside Debian's, which holds the package
    sys.path.append("/usr/lib/python3/dist-packages")
    import pyte

# pselect6, as /proc/PID/syscall numbers it on the machines the tests run on.
PSELECT6 = {"x86_64": 270, "aarch64": 72}.get(platform.machine())


class Session:
    """`args` with a new pseudo-terminal as its controlling terminal and its standard
    input, output and error. With `job_control`, a small shell stands between: the
    program runs in a process group of its own in the foreground, so that Ctrl-Z stops
    it, and `stopped()` / `resume()` act as a shell's job control does."""

    def __init__(self, args, cwd=None, env=None, columns=80, rows=24, job_control=False):
        self.master, self.slave = pty.openpty()
        self.set_size(columns, rows)
        self.before = termios.tcgetattr(self.slave)
        self.screen = pyte.Screen(columns, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.raw = b""
        self.status_read = None
        slave = self.slave

        def own_terminal():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        if job_control:
            status_read, status_write = os.pipe()
            command_read, self.command_write = os.pipe()
            self.proc = subprocess.Popen(
                [sys.executable, "-c", JOB_SHELL, str(status_write), str(command_read), *args],
                stdin=slave, stdout=slave, stderr=slave, cwd=cwd, env=env,
                preexec_fn=own_terminal, pass_fds=(status_write, command_read))
            os.close(status_write)
            os.close(command_read)
            self.status_read = status_read
            self.pid = int(self.status_line())
        else:
            self.proc = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=slave, cwd=cwd,
                                         env=env, preexec_fn=own_terminal, close_fds=True)
            self.pid = self.proc.pid

    def set_size(self, columns, rows):
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    def resize(self, columns, rows):
        """A new window size; the kernel sends SIGWINCH to the foreground process group."""
        self.screen.resize(rows, columns)
        self.set_size(columns, rows)

    def send(self, data: bytes):
        while data:
            data = data[os.write(self.master, data):]

    def pump(self, timeout):
        """Feeds what the program writes within `timeout` seconds to the screen; False
        once the terminal has no writer left."""
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return True
        try:
            chunk = os.read(self.master, 65536)
        except OSError:  # EIO: the last writer closed the slave side
            return False
        if not chunk:
            return False
        self.raw += chunk
        self.stream.feed(chunk)
        return True

    def row(self, y=None) -> str:
        """The text of screen row y (default: the cursor's), without trailing blanks."""
        return self.screen.display[self.screen.cursor.y if y is None else y].rstrip()

    def rows(self):
        return [line.rstrip() for line in self.screen.display]

    def wait_for(self, condition, what, timeout=30.0):
        deadline = time.monotonic() + timeout
        while not condition():
            left = deadline - time.monotonic()
            if left <= 0 or not self.pump(min(left, 0.5)) and not condition():
                raise AssertionError(f"no {what} on the screen:\n" + "\n".join(self.rows())
                                     + f"\nbytes: {self.raw[-2000:]!r}")

    def wait_row(self, text, timeout=30.0):
        """Until the cursor's row reads `text`."""
        self.wait_for(lambda: self.row() == text, repr(text), timeout)

    def wait_cursor(self, text, column, timeout=30.0):
        """Until the cursor's row reads `text` and the cursor stands at `column`."""
        self.wait_for(lambda: self.row() == text and self.screen.cursor.x == column,
                      f"{text!r} with the cursor at {column}", timeout)

    def wait_idle(self, timeout=30.0):
        """Until the program has read everything sent and then waits for input with no
        time limit: a lone ESC's wait for more is over. Where /proc cannot tell, a
        second's pause instead."""
        path = f"/proc/{self.pid}/syscall"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            # A wait seen while bytes are still unread may be one from before they came.
            unread = struct.unpack("i", fcntl.ioctl(self.slave, termios.TIOCINQ, b"\0" * 4))[0]
            try:
                with open(path) as f:
                    fields = f.read().split()
            except OSError:
                fields = []
            if PSELECT6 is None or len(fields) < 6:
                time.sleep(1.0)
                return
            if unread == 0 and fields[0] == str(PSELECT6) and int(fields[5], 16) == 0:
                return
            self.pump(0.01)
        raise AssertionError("the program never waited for input without a time limit")

    def status_line(self) -> str:
        line = b""
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self.status_read], [], [], 30)
            if not ready:
                raise AssertionError("the job shell said nothing")
            chunk = os.read(self.status_read, 1)
            if not chunk:
                raise AssertionError("the job shell ended")
            line += chunk
        return line.decode().strip()

    def stopped(self):
        """Until the job shell has seen the program stop."""
        while True:
            ready, _, _ = select.select([self.status_read], [], [], 0.1)
            if ready:
                line = self.status_line()
                if line == "stopped":
                    return
                raise AssertionError(f"the job shell said {line!r}")
            self.pump(0.05)

    def resume(self):
        os.write(self.command_write, b"c")

    def modes(self):
        return termios.tcgetattr(self.slave)

    def finish(self, timeout=30):
        """The exit status once the program has ended (a negative signal number), with
        everything it wrote on the screen."""
        code = self.proc.wait(timeout=timeout)
        while self.pump(0.2) and select.select([self.master], [], [], 0)[0]:
            pass
        if self.status_read is not None:
            code = int(self.status_line())
        return code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for fd in (self.master, self.slave, self.status_read):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        if self.status_read is not None:
            try:
                os.close(self.command_write)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# The job shell: argv = status fd, command fd, program and its arguments. It writes the
# program's pid, "stopped" each time it stops (and continues it on a "c" from the
# command fd, as fg does), then its exit status (a negative signal number).
JOB_SHELL = r"""
import os, signal, sys
status, command = int(sys.argv[1]), int(sys.argv[2])
args = sys.argv[3:]
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
go_read, go_write = os.pipe()
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.close(go_write)
    os.read(go_read, 1)
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(args[0], args)
try:
    os.setpgid(pid, pid)
except OSError:
    pass
os.tcsetpgrp(0, pid)
os.write(go_write, b"g")
os.write(status, b"%d\n" % pid)
while True:
    _, st = os.waitpid(pid, os.WUNTRACED)
    if os.WIFSTOPPED(st):
        os.write(status, b"stopped\n")
        os.read(command, 1)
        os.tcsetpgrp(0, pid)
        os.killpg(pid, signal.SIGCONT)
        continue
    code = os.WEXITSTATUS(st) if os.WIFEXITED(st) else -os.WTERMSIG(st)
    os.write(status, b"%d\n" % code)
    break
"""
