"""install_test -- `cmake --install` puts the program and its manual page under a prefix,
and the uninstall target takes away exactly those files.

The expected files are the build's own dezip and the source tree's docs/dezip.1;
the installed program is checked by extracting an archive Python's zipfile wrote.
The build's install_manifest.txt, which every install here rewrites, is put back as
it was after each test, so that an uninstall after the suite still finds what the
user installed.
"""
import os
import shutil
import subprocess
import unittest
import zipfile

from ziptools import BUILD, DEZIP, HEADER, entry_line, tempdir, tree

CMAKE = os.environ.get("CMAKE", "cmake")
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAN_PAGE = os.path.join(SOURCE, "docs", "dezip.1")
MANIFEST = os.path.join(BUILD, "install_manifest.txt")
UNINSTALL_SCRIPT = os.path.join(SOURCE, "cmake", "uninstall.cmake")
INSTALLED = ["bin/dezip", "share/man/man1/dezip.1"]
IS_ROOT = os.geteuid() == 0


def read(path):
    with open(path, "rb") as f:
        return f.read()


class InstallCase(unittest.TestCase):
    """Puts the build's install manifest back after each test."""

    def setUp(self):
        saved = read(MANIFEST) if os.path.exists(MANIFEST) else None

        def restore():
            if saved is None:
                if os.path.exists(MANIFEST):
                    os.remove(MANIFEST)
            else:
                with open(MANIFEST, "wb") as f:
                    f.write(saved)
        self.addCleanup(restore)

    def install(self, prefix, cwd=None):
        p = subprocess.run([CMAKE, "--install", os.path.abspath(BUILD), "--prefix", prefix],
                           cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(p.returncode, 0, p.stdout.decode(errors="replace"))


class InstallTest(InstallCase):
    def check_prefix(self, root):
        # Exactly the program and its page, nothing of the tests or tools.
        self.assertEqual(tree(root), ["bin/", "bin/dezip", "share/", "share/man/",
                                      "share/man/man1/", "share/man/man1/dezip.1"])
        program = os.path.join(root, "bin", "dezip")
        self.assertTrue(os.access(program, os.X_OK))
        self.assertEqual(read(program), read(DEZIP))
        page = read(os.path.join(root, "share", "man", "man1", "dezip.1"))
        self.assertEqual(page, read(MAN_PAGE))

    def test_absolute_and_relative_prefix(self):
        for relative in (False, True):
            with self.subTest(relative=relative), tempdir() as d:
                if relative:
                    self.install("p", cwd=d)
                else:
                    self.install(os.path.join(d, "p"))
                self.check_prefix(os.path.join(d, "p"))

    def test_installed_program_extracts(self):
        with tempdir() as d:
            self.install(os.path.join(d, "p"))
            archive = os.path.join(d, "a.zip")
            plain = b"installed and running\n" * 100
            with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("doc/readme.txt", plain)
            p = subprocess.run([os.path.join(d, "p", "bin", "dezip")],
                               input=f"{archive}\n{d}/out\n".encode(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(p.stdout, HEADER + entry_line(b"doc\\readme.txt", b"inflating", b"Ok"))
            self.assertEqual(read(os.path.join(d, "out", "doc", "readme.txt")), plain)

    def test_man_finds_the_page_through_path(self):
        # man-db takes the manual path from PATH (<dir>/../share/man), so a prefix whose
        # bin/ is on PATH needs no MANPATH. man comes from man-db, which
        # scripts/install-test-deps installs: missing is a failure, not a skip.
        man = shutil.which("man")
        self.assertIsNotNone(man, "man not found: scripts/install-test-deps installs man-db")
        with tempdir() as d:
            prefix = os.path.join(d, "p")
            self.install(prefix)
            env = {"PATH": os.path.join(prefix, "bin") + ":/usr/bin:/bin", "HOME": d, "LANG": "C"}
            p = subprocess.run([man, "-w", "dezip"], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(p.stdout.decode().splitlines()[0],
                             os.path.join(prefix, "share", "man", "man1", "dezip.1"))

    def test_man_page_is_the_projects(self):
        page = read(MAN_PAGE).decode()
        self.assertTrue(page.startswith(".TH DEZIP 1 "))
        # Every message the program prints is described in the page.
        for message in ("Ok", "CRC-Error!", "Write error!", "not supported!", "Unknown pack method",
                        "File encrypted, skipped!", "Unsafe path, skipped!", "Read error!",
                        "Error in Zip file structure!", "Aborted by user!", "Error reading Zipfile!",
                        "Unzipping aborted!", "Runtime error"):
            self.assertIn(message, page)


class UninstallTest(InstallCase):
    def uninstall(self):
        return subprocess.run([CMAKE, "--build", os.path.abspath(BUILD), "--target", "uninstall"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)

    def test_removes_the_manifest_files_and_nothing_else(self):
        # (what happened after the install, the tree then expected beside the files and
        # directories not installed, which stay)
        def link_program(p, d):
            os.remove(os.path.join(p, "bin", "dezip"))
            os.symlink(os.path.join(d, "elsewhere"), os.path.join(p, "bin", "dezip"))

        def page_removed(p, d):
            os.remove(os.path.join(p, "share", "man", "man1", "dezip.1"))

        def program_now_directory(p, d):
            os.remove(os.path.join(p, "bin", "dezip"))
            os.mkdir(os.path.join(p, "bin", "dezip"))

        cases = [
            ("as installed", lambda p, d: None, []),
            ("program replaced by a link: the link goes, its file stays", link_program, []),
            ("page already removed", page_removed, []),
            ("program replaced by a directory: it stays", program_now_directory, ["bin/dezip/"]),
        ]
        for name, change, left in cases:
            with self.subTest(name), tempdir() as d:
                p = os.path.join(d, "p")
                self.install(p)
                with open(MANIFEST) as f:
                    self.assertEqual(sorted(f.read().splitlines()),
                                     [os.path.join(p, f) for f in INSTALLED])
                # man1 is left empty, and stays.
                for other in ("bin/other", "share/doc/x"):
                    os.makedirs(os.path.dirname(os.path.join(p, other)), exist_ok=True)
                    with open(os.path.join(p, other), "wb") as f:
                        f.write(b"not dezip's\n")
                with open(os.path.join(d, "elsewhere"), "wb") as f:
                    f.write(b"the link's target\n")
                change(p, d)
                expected = sorted(["bin/", "bin/other", "share/", "share/doc/", "share/doc/x",
                                   "share/man/", "share/man/man1/"] + left)
                for attempt in (1, 2):  # once more: nothing left to remove is no failure
                    run = self.uninstall()
                    self.assertEqual(run.returncode, 0, run.stdout.decode(errors="replace"))
                    self.assertEqual(tree(p), expected, f"after uninstall {attempt}")
                    self.assertEqual(read(os.path.join(d, "elsewhere")), b"the link's target\n")
                    self.assertEqual(read(os.path.join(p, "bin", "other")), b"not dezip's\n")

    def test_without_a_manifest_it_says_nothing_was_installed(self):
        if os.path.exists(MANIFEST):
            os.remove(MANIFEST)
        run = self.uninstall()
        self.assertNotEqual(run.returncode, 0)
        out = " ".join(run.stdout.decode(errors="replace").split())
        self.assertIn("Nothing to uninstall: there is no " + os.path.abspath(MANIFEST), out)
        self.assertIn("nothing has been installed from this build directory yet", out)

    def test_a_file_it_may_not_remove_fails_the_uninstall(self):
        # Run as nobody (or, not being root, as oneself) over a directory it may not
        # write: its file stays and is named, the other file of the list goes.
        with tempdir() as d:
            os.chmod(d, 0o755)
            for sub in ("open", "shut"):
                os.mkdir(os.path.join(d, sub))
                with open(os.path.join(d, sub, "f"), "wb") as f:
                    f.write(b"installed\n")
            os.chmod(os.path.join(d, "open"), 0o777)
            os.chmod(os.path.join(d, "shut"), 0o555)
            manifest = os.path.join(d, "install_manifest.txt")
            with open(manifest, "w") as f:
                f.write(f"{d}/shut/f\n{d}/open/f")  # as CMake writes it: no newline at the end
            script = os.path.join(d, "uninstall.cmake")
            shutil.copy(UNINSTALL_SCRIPT, script)
            cmd = [CMAKE, f"-DMANIFEST={manifest}", "-P", script]
            if IS_ROOT:
                cmd = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd
            run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 cwd=d, timeout=60)
            out = run.stdout.decode(errors="replace")
            os.chmod(os.path.join(d, "shut"), 0o755)
            self.assertNotEqual(run.returncode, 0, out)
            self.assertEqual(tree(d), ["install_manifest.txt", "open/", "shut/", "shut/f",
                                       "uninstall.cmake"])
            self.assertIn(f"Could not remove: {d}/shut/f Run the uninstall as the user who "
                          "installed them", " ".join(out.split()))


if __name__ == "__main__":
    unittest.main()
