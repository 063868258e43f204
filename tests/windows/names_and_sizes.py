#!/usr/bin/env python3
"""The cases where Windows differs most: file names beyond ASCII, which
the exe gets as UTF-16 and reports as UTF-8 (or UTF-16 to a console),
positions past 4 GiB, and a script that runs the tool on a terminal.

    python3 tests/windows/names_and_sizes.py TOOL [ARGUMENT...]

TOOL and its arguments are the command to run, each movie's absolute path
appended: the native tool, or under tests/windows/with_wine.sh, wine64 and
the Windows exe, which Wine hands Unix paths through its Z: drive.
"""

import os
import re
import shlex
import struct
import subprocess
import sys
import tempfile
import unittest

TOOL = []

NAMES = [
    ("accents", "Démo café Ærøskøbing.mov"),
    ("cjk", "時間コード 타임코드.mov"),
    # Outside the BMP: two UTF-16 units for one character.
    ("emoji", "clip 🎬⏱.mov"),
]

# (flags before, flags after, report value of flags): drop-frame alone
# survives, and the value is printed signed.
FLAG_CASES = [
    (0x0000000F, 0x00000001, "15"),
    (0x80000003, 0x00000001, "-2147483645"),
    (0x00000002, 0x00000000, "2"),
]

TIMESCALE, DURATION, FRAMES = 30000, 1001, 30
# A "tmcd" entry's flags start 12 bytes after its 8-byte header.
FLAGS_IN_ENTRY = 8 + 12


def atom(kind, payload):
    return struct.pack(">I4s", 8 + len(payload), kind) + payload


def timecode_moov(flags):
    """moov/trak/mdia/minf/stbl/stsd with one "tmcd" entry; also returns
    where the flags sit, counted from the start of the moov."""
    entry = atom(b"tmcd", bytes(6) + struct.pack(">H", 1) + bytes(4)
                 + struct.pack(">IIIBB", flags, TIMESCALE, DURATION, FRAMES, 0))
    stsd = atom(b"stsd", struct.pack(">II", 0, 1) + entry)
    moov = stsd
    for kind in (b"stbl", b"minf", b"mdia", b"trak", b"moov"):
        moov = atom(kind, moov)
    return moov, len(moov) - len(entry) + FLAGS_IN_ENTRY


def report_entry(position, flags_text, flags):
    change = f"{position:8x}:{flags:x} 0\n" if flags else ""
    return (f" flags {flags_text} (@{position:8x})\n timescale {TIMESCALE}\n"
            f" frameduration {DURATION}\n numframes {FRAMES}\n{change}\n")


def run_tool(*paths):
    return subprocess.run(TOOL + list(paths), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)


def report(result):
    """Bytes that are not UTF-8 show in the diff of a failure as escapes."""
    return result.stderr.decode("utf-8", errors="backslashreplace")


def flags_at(path, position):
    with open(path, "rb") as f:
        f.seek(position)
        return struct.unpack(">I", f.read(4))[0]


class names_and_sizes(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="tmcdflags-names-")
        self.addCleanup(self.dir.cleanup)

    def movie(self, name, flags):
        """Writes a movie; returns its path and where its flags are."""
        path = os.path.join(self.dir.name, name)
        moov, position = timecode_moov(flags)
        with open(path, "wb") as f:
            f.write(moov)
        return path, position

    def test_names_reported_in_utf8_and_patched(self):
        for (label, name), (before, after, shown) in zip(NAMES, FLAG_CASES):
            with self.subTest(label):
                path, position = self.movie(name, before)
                result = run_tool(path)
                self.assertEqual(report(result),
                                 f"open: {path}\n" + report_entry(position, shown, before))
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.returncode, 0)
                self.assertEqual(flags_at(path, position), after)

    def test_missing_file_between_two_good_ones(self):
        first, position = self.movie("première.mov", 0xB)
        last, _ = self.movie("最後 🎞.mov", 0x3)
        missing = os.path.join(self.dir.name, "отсутствует ✂.mov")
        result = run_tool(first, missing, last)
        self.assertEqual(report(result),
                         f"open: {first}\n" + report_entry(position, "11", 0xB)
                         + f"cannot open: {missing}\n"
                         + f"open: {last}\n" + report_entry(position, "3", 0x3))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(flags_at(first, position), 1)
        self.assertEqual(flags_at(last, position), 1)
        self.assertFalse(os.path.exists(missing))

    def test_flags_past_4_gib(self):
        """An "mdat" with the 64-bit size pushes the "moov" past 2^32; the
        file is sparse, so it costs no disk space."""
        mdat_size = (1 << 32) + 0x1000
        path = os.path.join(self.dir.name, "größer als 4 GiB.mov")
        moov, in_moov = timecode_moov(0x7)
        with open(path, "wb") as f:
            f.write(struct.pack(">I4sQ", 1, b"mdat", mdat_size))
            f.seek(mdat_size)
            f.write(moov)
        position = mdat_size + in_moov
        result = run_tool(path)
        self.assertEqual(report(result),
                         f"open: {path}\n"
                         " flags 7 (@10000104c)\n"
                         " timescale 30000\n"
                         " frameduration 1001\n"
                         " numframes 30\n"
                         "10000104c:7 0\n"
                         "\n")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(flags_at(path, position), 1)
        self.assertEqual(os.path.getsize(path), mdat_size + len(moov))

    def test_a_pseudo_terminal_never_waits(self):
        """A script with a terminal and no person at it (ssh with a tty,
        expect, a CI job): the report goes to a pseudo-terminal, which the
        exe writes to as to a console, and standard input is /dev/null.
        The tool must not wait for a key."""
        path, position = self.movie("terminal é.mov", 0xB)
        command = " ".join(shlex.quote(word) for word in TOOL + [path]) + " </dev/null"
        result = subprocess.run(["script", "-qec", command, "/dev/null"],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0)
        # The terminal's carriage returns, and the cursor codes Wine adds.
        shown = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\r", b"", result.stdout)
        self.assertEqual(shown.decode("utf-8", errors="backslashreplace"),
                         f"open: {path}\n" + report_entry(position, "11", 0xB))
        self.assertEqual(flags_at(path, position), 1)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    TOOL = sys.argv[1:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
