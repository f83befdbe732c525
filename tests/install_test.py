"""install_test -- `cmake --install` puts the program and its manual page under a prefix.

The expected files are the build's own dezip and the source tree's docs/dezip.1;
the installed program is checked by extracting an archive Python's zipfile wrote.
"""
import os
import subprocess
import unittest
import zipfile

from ziptools import BUILD, DEZIP, HEADER, entry_line, tempdir, tree

CMAKE = os.environ.get("CMAKE", "cmake")
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAN_PAGE = os.path.join(SOURCE, "docs", "dezip.1")


def read(path):
    with open(path, "rb") as f:
        return f.read()


class InstallTest(unittest.TestCase):
    def install(self, prefix, cwd=None):
        p = subprocess.run([CMAKE, "--install", os.path.abspath(BUILD), "--prefix", prefix],
                           cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(p.returncode, 0, p.stdout.decode(errors="replace"))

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

    def test_man_page_is_the_projects(self):
        page = read(MAN_PAGE).decode()
        self.assertTrue(page.startswith(".TH DEZIP 1 "))
        # Every message the program prints is described in the page.
        for message in ("Ok", "CRC-Error!", "Write error!", "not supported!", "Unknown pack method",
                        "File encrypted, skipped!", "Unsafe path, skipped!", "Read error!",
                        "Error in Zip file structure!", "Aborted by user!", "Error reading Zipfile!",
                        "Unzipping aborted!", "Runtime error"):
            self.assertIn(message, page)


if __name__ == "__main__":
    unittest.main()
