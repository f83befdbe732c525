"""install_deps_test -- scripts/install-test-deps names what it cannot install and fails.

Runs the script with a PATH of stand-in commands, so that chosen tools are missing, and an
apt-get that records its calls and fails as it does for a package no source holds.
"""
import os
import shutil
import subprocess
import unittest

from ziptools import tempdir

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(SOURCE, "scripts", "install-test-deps")

# The commands the script looks for, with the package that provides each.
TOOLS = {"cmake": "cmake", "g++": "g++", "python3": "python3", "zip": "zip", "unzip": "unzip",
         "bsdtar": "libarchive-tools", "7z": "p7zip-full", "setpriv": "util-linux",
         "groff": "groff-base", "man": "man-db", "clang++": "clang", "bzip2": "bzip2", "xz": "xz-utils",
         "zstd": "zstd"}
IS_ROOT = os.geteuid() == 0


def fake_bin(d, missing, sudo):
    """A directory of stand-ins for every tool but `missing`, and a failing apt-get."""
    bin_dir = os.path.join(d, "bin")
    os.mkdir(bin_dir)
    for real in ("bash", "env", "id"):
        os.symlink(shutil.which(real, path="/usr/bin:/bin"), os.path.join(bin_dir, real))
    stubs = {tool: "exit 0\n" for tool in TOOLS if tool not in missing}
    stubs["apt-get"] = f'echo "$*" >> {d}/apt.log\nexit 100\n'
    if sudo:
        stubs["sudo"] = 'shift; exec "$@"\n'
    for name, body in stubs.items():
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
    return bin_dir


class InstallDepsTest(unittest.TestCase):
    def run_script(self, d, missing, as_nobody=False, sudo=False):
        os.chmod(d, 0o777)
        script = os.path.join(d, "install-test-deps")
        shutil.copy(SCRIPT, script)
        os.chmod(script, 0o755)
        env = {"PATH": fake_bin(d, missing, sudo), "HOME": d}
        cmd = [script]
        if as_nobody:
            cmd = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd
        p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, timeout=60)
        log = os.path.join(d, "apt.log")
        calls = open(log).read().splitlines() if os.path.exists(log) else []
        return p, calls

    def test_missing_packages_are_named(self):
        # (missing tools, the packages the failure must name)
        cases = [
            (["bsdtar"], "libarchive-tools"),
            (["7z", "zip"], "zip p7zip-full"),
            (["g++", "clang++", "setpriv"], "g++ util-linux clang"),
            (["man", "groff"], "groff-base man-db"),
            (["zstd", "xz", "bzip2"], "bzip2 xz-utils zstd"),
        ]
        for missing, packages in cases:
            with self.subTest(missing=missing), tempdir() as d:
                p, calls = self.run_script(d, missing, sudo=not IS_ROOT)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertEqual(p.stderr.decode().splitlines()[-1],
                                 f"install-test-deps: could not install {packages}")
                self.assertIn(f"install -y -qq {packages}", calls)

    def test_nothing_missing_installs_nothing(self):
        with tempdir() as d:
            p, calls = self.run_script(d, [])
            self.assertEqual((p.returncode, p.stderr, calls), (0, b"", []))

    def test_without_root_it_fails_naming_the_packages(self):
        # No sudo on the PATH: as root the script is run as nobody.
        with tempdir() as d:
            p, calls = self.run_script(d, ["bsdtar", "7z"], as_nobody=IS_ROOT)
            self.assertEqual(p.returncode, 1)
            self.assertEqual(p.stderr.decode().splitlines()[-1],
                             "install-test-deps: missing libarchive-tools p7zip-full, "
                             "and apt-get needs root (run as root or with sudo)")
            self.assertEqual(calls, [])


def quick_start_commands():
    """The two indented commands under the README's Quick start heading."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        section = f.read().split("## Quick start", 1)[1].split("\n## ", 1)[0]
    return [line.strip() for line in section.splitlines() if line.startswith("    ")]


class QuickStartTest(unittest.TestCase):
    def test_commands(self):
        build_and_run, build_and_test = quick_start_commands()
        # The first needs nothing but a compiler and CMake; the second installs the
        # tests' packages and refuses to configure without the tests.
        self.assertNotIn("DEZIP_TESTS", build_and_run)
        self.assertNotIn("install-test-deps", build_and_run)
        self.assertTrue(build_and_run.endswith("./build/dezip"))
        self.assertTrue(build_and_test.startswith("scripts/install-test-deps && "))
        self.assertIn("-DDEZIP_TESTS=ON", build_and_test)
        self.assertTrue(build_and_test.endswith("ctest --test-dir build --output-on-failure"))
        # CI runs the README's test command as it stands.
        with open(os.path.join(SOURCE, ".ci", "run")) as f:
            ci = f.read().splitlines()
        self.assertIn(f"({build_and_test})", ci)


if __name__ == "__main__":
    unittest.main()
