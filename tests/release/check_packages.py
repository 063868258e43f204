#!/usr/bin/env python3
"""Checks the packages of dist/ as files a user downloads.

    python3 tests/release/check_packages.py DIST

The zip holds one folder with the exe and its two notes in CRLF; the .deb
and the tarball hold the same program, man page and notes, the version of
CMakeLists.txt filled in everywhere; SHA256SUMS is right.
"""

import gzip
import hashlib
import io
import os
import re
import subprocess
import sys
import tarfile
import unittest
import zipfile

DIST = None
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
    VERSION = re.search(r"project\(tmcdflags VERSION ([0-9.]+)", f.read()).group(1)
NAME = f"tmcdflags-{VERSION}"
ZIP = f"{NAME}-win32.zip"
DEB = f"tmcdflags_{VERSION}_amd64.deb"
TAR = f"{NAME}-linux-x86_64.tar.gz"

# What the .deb installs, and the tarball holds under its folder.
PROGRAM_FILES = ["bin/tmcdflags", "share/doc/tmcdflags/changelog.gz",
                 "share/doc/tmcdflags/copyright", "share/man/man1/tmcdflags.1.gz"]


def path(name):
    return os.path.join(DIST, name)


def files_of(tar, prefix):
    """Regular files of a tar, path after prefix to (mode, owner and group
    ids, bytes). The ids, not the names: the tarball holds none."""
    out = {}
    for member in tar.getmembers():
        if member.isfile():
            name = member.name[len(prefix):] if member.name.startswith(prefix) else "?" + member.name
            out[name] = (member.mode, (member.uid, member.gid), tar.extractfile(member).read())
    return out


def deb_files():
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", path(DEB)], check=True,
                          capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return files_of(tar, "./usr/")


class packages(unittest.TestCase):
    def test_dist_holds_the_packages_and_their_checksums(self):
        self.assertEqual(sorted(os.listdir(DIST)), sorted([ZIP, DEB, TAR, "SHA256SUMS"]))
        with open(path("SHA256SUMS")) as f:
            sums = dict(reversed(line.split()) for line in f)
        self.assertEqual(sorted(sums), sorted([ZIP, DEB, TAR]))
        for name, digest in sums.items():
            with open(path(name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, name)

    def test_zip_is_one_folder_with_crlf_notes(self):
        with zipfile.ZipFile(path(ZIP)) as z:
            self.assertEqual(sorted(z.namelist()),
                             [f"{NAME}/", f"{NAME}/LICENSE.txt", f"{NAME}/README.txt",
                              f"{NAME}/tmcdflags.exe"])
            for note in ("LICENSE.txt", "README.txt"):
                text = z.read(f"{NAME}/{note}")
                with self.subTest(note):
                    self.assertTrue(text.endswith(b"\r\n"))
                    self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), "a line ends in LF alone")
                    self.assertNotRegex(text, rb"@[A-Za-z_]+@", "a placeholder is left")
            self.assertIn(f"tmcdflags {VERSION}".encode(), z.read(f"{NAME}/README.txt"))

    def test_deb_installs_the_program_its_man_page_and_notes(self):
        files = deb_files()
        self.assertEqual(sorted(files), PROGRAM_FILES)
        self.assertTrue(all(owner == (0, 0) for _, owner, _ in files.values()))
        self.assertEqual(files["bin/tmcdflags"][0], 0o755)
        man = gzip.decompress(files["share/man/man1/tmcdflags.1.gz"][2]).decode()
        self.assertIn(f'"tmcdflags {VERSION}"', man.splitlines()[2])
        control = subprocess.run(["dpkg-deb", "--field", path(DEB)], check=True,
                                 capture_output=True, text=True).stdout
        self.assertIn(f"\nVersion: {VERSION}\n", control)
        self.assertRegex(control, r"\nDepends: libc6 \(>= [0-9.]+\)")

    def test_tarball_holds_what_the_deb_installs(self):
        with tarfile.open(path(TAR)) as tar:
            self.assertEqual(files_of(tar, f"{NAME}/"), deb_files())


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    DIST = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
