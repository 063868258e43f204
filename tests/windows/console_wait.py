#!/usr/bin/env python3
"""The drop window: the exe started in a console of its own waits for a key
when a person can be at that window, shown or minimised, and never when it
was started hidden.

    python3 tests/windows/console_wait.py LAUNCHER...

LAUNCHER is the command that runs console_launcher.exe (for instance
wine64 and its path), the exe to test appended. Needs a display: without
one Wine gives a new console no window, and the exe never waits.
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

LAUNCHER = []
EXE = None

# How the console is started, and whether a person can be at its window.
# "default" passes no show flag at all: wShowWindow is then 0, which
# equals SW_HIDE, and must not count as hidden.
MODES = [("shown", True), ("minimised", True), ("default", True), ("hidden", False)]

PROMPT = "Press any key to close this window."


def movie(flags):
    """A "tmcd" entry alone; its flags at 20."""
    return (struct.pack(">I4s", 42, b"tmcd") + bytes(6) + struct.pack(">HI", 1, 0)
            + struct.pack(">IIIBB", flags, 30000, 1001, 30, 0) + bytes(8))


class console_wait(unittest.TestCase):
    def test_waits_only_where_a_person_can_answer(self):
        for mode, waits in MODES:
            with self.subTest(mode), tempfile.TemporaryDirectory(prefix="tmcdflags-console-") as d:
                path = os.path.join(d, "dropped.mov")
                with open(path, "wb") as f:
                    f.write(movie(0xB))
                result = subprocess.run(LAUNCHER + [mode, path, EXE, path], stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                lines = result.stdout.decode("utf-8").splitlines()
                with open(path, "rb") as f:
                    self.assertEqual(f.read()[20:24], b"\0\0\0\1")
                if not waits:
                    self.assertEqual(lines, ["did not wait"])
                    continue
                self.assertEqual(lines, ["waited", f"open: {path}", " flags 11 (@      14)", " timescale 30000",
                                             " frameduration 1001", " numframes 30",
                                             "      14:b 0",
                                             "1 opened, 1 changed, 0 not changed, 0 cannot open",
                                             PROMPT])

    def test_count_of_a_dropped_folder_and_a_missing_file(self):
        """The count sums every argument: a folder whose C001 is changed,
        whose C002 needs no change, and whose C003 holds an entry too
        short to change before one that is changed, so it counts twice;
        then a file that is gone."""
        with tempfile.TemporaryDirectory(prefix="tmcdflags-console-") as d:
            card = os.path.join(d, "A001")
            os.mkdir(card)
            entry = movie(0xB)
            cut = struct.pack(">I4s", 16, b"tmcd") + bytes(8)
            for name, content in (("C001.mov", entry), ("C002.mov", movie(0)),
                                  ("C003.mov", cut + entry)):
                with open(os.path.join(card, name), "wb") as f:
                    f.write(content)
            watched = os.path.join(card, "C003.mov")
            missing = os.path.join(d, "gone.mov")
            result = subprocess.run(LAUNCHER + ["shown", watched, EXE, card, missing],
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
            lines = result.stdout.decode("utf-8").splitlines()
            self.assertEqual(lines[0], "waited")
            self.assertEqual(lines[-2:], ["3 opened, 2 changed, 1 not changed, 1 cannot open", PROMPT])


if __name__ == "__main__":
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    LAUNCHER, EXE = sys.argv[1:-1], sys.argv[-1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
