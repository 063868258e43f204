#!/usr/bin/env python3
"""Checks the packages of dist/ as files a user downloads.

    python3 tests/release/check_packages.py DIST

The zip holds one folder with the exe and its three notes in CRLF; for
each Linux machine the .deb and the tarball hold the same static program
for that machine, man page and notes, the version of CMakeLists.txt
filled in everywhere; CHANGES.md, whose newest entry is that version, is
the zip's CHANGES.txt and the NEWS.gz of the .deb and the tarball; the
.deb depends on nothing; the .rpm holds the tarball's program and man page
byte for byte, LICENSE and CHANGES.md, owns no folder but its own, needs
nothing but rpm itself and has pkg/changelog as its changelog;
SHA256SUMS is right.
"""

import datetime
import email.utils
import gzip
import hashlib
import io
import os
import re
import stat
import struct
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
# Linux machine as uname -m names it, Debian architecture, and the machine
# as the ELF header names it (e_machine).
LINUX = [("x86_64", "amd64", 62), ("aarch64", "arm64", 183)]
DEBS = {machine: f"tmcdflags_{VERSION}_{arch}.deb" for machine, arch, _ in LINUX}
TARS = {machine: f"{NAME}-linux-{machine}.tar.gz" for machine, _, _ in LINUX}
RPMS = {machine: f"{NAME}-1.{machine}.rpm" for machine, _, _ in LINUX}
PACKAGES = [ZIP] + list(DEBS.values()) + list(TARS.values()) + list(RPMS.values())

# What the tarball holds under its folder, and the .deb installs, with
# lintian's override for the static program beside them.
PROGRAM_FILES = ["bin/tmcdflags", "share/doc/tmcdflags/changelog.gz", "share/doc/tmcdflags/NEWS.gz",
                 "share/doc/tmcdflags/copyright", "share/man/man1/tmcdflags.1.gz"]
# The list of changes for users, whose newest entry names the version.
with open(os.path.join(SOURCE_DIR, "CHANGES.md"), "rb") as f:
    CHANGES = f.read()
OVERRIDE = "share/lintian/overrides/tmcdflags"

# What the .rpm records of each of its files and folders: mode, owner,
# whether rpm takes it for documentation (d) or a licence (l), and where
# its bytes come from: the tarball (of the same machine) or the sources.
# /usr/bin and the man folders belong to the system, not to it.
RPM_FILES = [
    ("-rwxr-xr-x", "", "/usr/bin/tmcdflags", ("tar", "bin/tmcdflags")),
    ("-rw-r--r--", "d", "/usr/share/man/man1/tmcdflags.1.gz", ("tar", "share/man/man1/tmcdflags.1.gz")),
    ("drwxr-xr-x", "", "/usr/share/doc/tmcdflags", None),
    ("-rw-r--r--", "d", "/usr/share/doc/tmcdflags/CHANGES.md", ("source", "CHANGES.md")),
    ("drwxr-xr-x", "", "/usr/share/licenses/tmcdflags", None),
    ("-rw-r--r--", "l", "/usr/share/licenses/tmcdflags/LICENSE", ("source", "LICENSE")),
]


ELF_EXEC = 2


def elf_header(program):
    """(e_machine, e_type, whether a PT_INTERP names a loader) of a 64-bit
    little-endian ELF file: a static executable has type EXEC and no
    loader."""
    if program[:6] != b"\x7fELF\x02\x01":
        return None
    e_type, e_machine = struct.unpack_from("<HH", program, 16)
    phoff, = struct.unpack_from("<Q", program, 32)
    phentsize, phnum = struct.unpack_from("<HH", program, 54)
    interp = any(struct.unpack_from("<I", program, phoff + i * phentsize)[0] == 3  # PT_INTERP
                 for i in range(phnum))
    return e_machine, e_type, interp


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


def deb_files(deb):
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", path(deb)], check=True,
                          capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return files_of(tar, "./usr/")


def rpm_query(rpm, *query):
    return subprocess.run(["rpm", "-qp", *query, path(rpm)], check=True, capture_output=True,
                          text=True).stdout


def rpm_payload(rpm):
    """Regular files of an .rpm, path to bytes: its payload as rpm2cpio
    gives it, a cpio archive in the newc format."""
    data = subprocess.run(["rpm2cpio", path(rpm)], check=True, capture_output=True).stdout
    files = {}
    at = 0
    while True:
        if data[at:at + 6] != b"070701":
            raise ValueError(f"{rpm}: no cpio header at {at}")
        fields = [int(data[at + 6 + 8 * i:at + 14 + 8 * i], 16) for i in range(13)]
        mode, size, name_size = fields[1], fields[6], fields[11]
        name = data[at + 110:at + 110 + name_size - 1].decode()
        at = (at + 110 + name_size + 3) & ~3
        if name == "TRAILER!!!":
            return files
        if stat.S_ISREG(mode):
            files[name.removeprefix(".")] = data[at:at + size]
        at = (at + size + 3) & ~3


def sha256s(files):
    return {name: hashlib.sha256(data).hexdigest() for name, data in files.items()}


def debian_changelog():
    """pkg/changelog's entries, newest first: (version, maintainer, date,
    the items' words)."""
    with open(os.path.join(SOURCE_DIR, "pkg", "changelog")) as f:
        text = f.read()
    return [(version, maintainer, email.utils.parsedate_to_datetime(date).date(), body.split())
            for version, body, maintainer, date in
            re.findall(r"(?m)^tmcdflags \((\S+)\).*\n((?:\n|  .*\n)*?)^ -- (.+?)  (.+)$", text)]


class packages(unittest.TestCase):
    def test_dist_holds_the_packages_and_their_checksums(self):
        self.assertEqual(sorted(os.listdir(DIST)), sorted(PACKAGES + ["SHA256SUMS"]))
        with open(path("SHA256SUMS")) as f:
            sums = dict(reversed(line.split()) for line in f)
        self.assertEqual(sorted(sums), sorted(PACKAGES))
        for name, digest in sums.items():
            with open(path(name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, name)

    def test_zip_is_one_folder_with_crlf_notes(self):
        with zipfile.ZipFile(path(ZIP)) as z:
            self.assertEqual(sorted(z.namelist()),
                             [f"{NAME}/", f"{NAME}/CHANGES.txt", f"{NAME}/LICENSE.txt",
                              f"{NAME}/README.txt", f"{NAME}/tmcdflags.exe"])
            for note in ("CHANGES.txt", "LICENSE.txt", "README.txt"):
                text = z.read(f"{NAME}/{note}")
                with self.subTest(note):
                    self.assertTrue(text.endswith(b"\r\n"))
                    self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), "a line ends in LF alone")
                    self.assertNotRegex(text, rb"@[A-Za-z_]+@", "a placeholder is left")
            self.assertIn(f"tmcdflags {VERSION}".encode(), z.read(f"{NAME}/README.txt"))
            self.assertEqual(z.read(f"{NAME}/CHANGES.txt"), CHANGES.replace(b"\n", b"\r\n"))

    def test_changes_name_this_version_first(self):
        self.assertRegex(CHANGES, rb"\n## " + re.escape(VERSION.encode()) + rb" ")
        self.assertEqual(re.findall(rb"(?m)^## (\S+)", CHANGES)[0], VERSION.encode())

    def test_deb_installs_the_static_program_its_man_page_and_notes(self):
        for machine, arch, elf_machine in LINUX:
            with self.subTest(DEBS[machine]):
                files = deb_files(DEBS[machine])
                self.assertEqual(sorted(files), sorted(PROGRAM_FILES + [OVERRIDE]))
                self.assertTrue(all(owner == (0, 0) for _, owner, _ in files.values()))
                mode, _, program = files["bin/tmcdflags"]
                self.assertEqual(mode, 0o755)
                self.assertEqual(elf_header(program), (elf_machine, ELF_EXEC, False))
                self.assertEqual(gzip.decompress(files["share/doc/tmcdflags/NEWS.gz"][2]), CHANGES)
                man = gzip.decompress(files["share/man/man1/tmcdflags.1.gz"][2]).decode()
                self.assertIn(f'"tmcdflags {VERSION}"', man.splitlines()[2])
                override = files[OVERRIDE][2].decode()
                self.assertRegex(override, r"(?m)^tmcdflags: statically-linked-binary \[usr/bin/tmcdflags\]$")
                self.assertRegex(override, r"(?m)^# .*static", "the override gives no reason")
                control = subprocess.run(["dpkg-deb", "--field", path(DEBS[machine])], check=True,
                                         capture_output=True, text=True).stdout
                self.assertIn(f"\nVersion: {VERSION}\n", control)
                self.assertIn(f"\nArchitecture: {arch}\n", control)
                self.assertNotRegex(control, r"(?m)^(Pre-)?Depends:")

    def test_tarball_holds_what_the_deb_installs_but_the_override(self):
        for machine, _, _ in LINUX:
            with self.subTest(TARS[machine]):
                with tarfile.open(path(TARS[machine])) as tar:
                    in_deb = deb_files(DEBS[machine])
                    del in_deb[OVERRIDE]
                    self.assertEqual(files_of(tar, f"{NAME}/"), in_deb)

    def test_rpm_holds_the_tarballs_program_and_man_page_license_and_changes(self):
        for machine, _, _ in LINUX:
            rpm = RPMS[machine]
            with self.subTest(rpm):
                self.assertEqual(rpm_query(rpm, "--qf", "%{NAME} %{VERSION}-%{RELEASE} %{ARCH} %{PAYLOADCOMPRESSOR}"),
                                 f"tmcdflags {VERSION}-1 {machine} gzip")
                listing = rpm_query(rpm, "--qf", "[%{FILEMODES:perms}|%{FILEUSERNAME}:%{FILEGROUPNAME}|"
                                                 "%{FILEFLAGS:fflags}|%{FILENAMES}\n]")
                self.assertEqual(sorted(listing.splitlines()),
                                 sorted(f"{mode}|root:root|{flags}|{name}" for mode, flags, name, _ in RPM_FILES))
                with tarfile.open(path(TARS[machine])) as tar:
                    in_tar = files_of(tar, f"{NAME}/")
                expected = {}
                for _, _, name, origin in RPM_FILES:
                    if origin is None:  # a folder
                        continue
                    where, source = origin
                    if where == "tar":
                        expected[name] = in_tar[source][2]
                    else:
                        with open(os.path.join(SOURCE_DIR, source), "rb") as f:
                            expected[name] = f.read()
                self.assertEqual(sha256s(rpm_payload(rpm)), sha256s(expected))
                requires = rpm_query(rpm, "--requires").splitlines()
                self.assertEqual([r for r in requires if not r.startswith("rpmlib(")], [])

    def test_rpm_changelog_is_pkg_changelog(self):
        entries = [(f"{maintainer} - {version}-1", date, words)
                   for version, maintainer, date, words in debian_changelog()]
        self.assertEqual(entries[0][0].rsplit(" ", 1)[1], f"{VERSION}-1")
        for rpm in RPMS.values():
            with self.subTest(rpm):
                got = rpm_query(rpm, "--qf", "[%{CHANGELOGNAME}\x1e%{CHANGELOGTIME}\x1e%{CHANGELOGTEXT}\x1e]")
                fields = got.split("\x1e")[:-1]
                # rpm dates each entry at noon UTC of its day; its items
                # start with "-" where Debian's start with "*".
                self.assertEqual([(name, datetime.datetime.fromtimestamp(int(time), datetime.timezone.utc).date(),
                                   re.sub(r"(?m)^- ", "* ", text).split())
                                  for name, time, text in zip(fields[0::3], fields[1::3], fields[2::3])],
                                 entries)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    DIST = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
