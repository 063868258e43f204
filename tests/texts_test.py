#!/usr/bin/env python3
"""The user's texts held to the tool: README.md, the man page and the zip's
README.txt.

- Each shows every line the tool can print on the systems it is for, in
  the format the tool prints it: the lines of the report() calls in src/,
  and on Windows the count line and the prompt of a drop window.
- Each text's command that lists what went wrong (grep -E, findstr) lists
  every line that means something was not done, and none that means it
  was; README's grep is the man page's, and its findstr README.txt's.
- README's undo command for Linux, pasted as it stands with the position
  and old flags of a change line, writes the old flags back where the
  field holds old AND 1, and leaves the file alone otherwise; the man
  page gives the same command.
- Each text keeps each run's report: README and the man page save it to
  a file named by the date and time, README and README.txt add it to one
  file with 2>> in cmd, and none saves it with a plain 2> to a name that
  a second run would overwrite. Run twice as the text gives them, the
  first change line kept for the position undoes the change.
- README.txt's prose fits in 80 columns; its commands, indented by two
  spaces, may run longer.

    texts_test.py MANDOC [EMULATOR...] TOOL
"""
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MANDOC = None
TOOL = None

# The lines that tell of something done, or of nothing to do; every other
# line the tool prints must be listed by each text's command for problems.
SUCCESS = {"open: %s", " flags %d (@%8llx)", " timescale %d", " frameduration %d",
           " numframes %d", "%8llx:%x %x"}
# Only a drop window on Windows shows these, after the report.
WINDOWS_ONLY = ["%ld opened, %ld changed, %ld not changed, %ld cannot open",
                "Press any key to close this window."]
SUCCESS.update(WINDOWS_ONLY)


def read(path):
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        return f.read()


def reported_formats():
    """The format of every line a report() call in src/ prints, its
    literals joined and inttypes.h's macros taken as what they print."""
    formats = set()
    for name in sorted(os.listdir(os.path.join(SOURCE, "src"))):
        if not name.endswith(".cpp"):
            continue
        for call in re.finditer(r'\breport\(\s*((?:"(?:[^"\\]|\\.)*"\s*(?:PRI[dxu]\d+\s*)?)+)', read("src/" + name)):
            text = re.sub(r'"\s*PRI([dxu])\d+\s*"', r"\1", call.group(1).strip())
            text = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', text))
            text = text.encode().decode("unicode_escape").rstrip("\n")
            if text not in ("", "%s"):
                formats.add(text)
    return formats


def count_line_is_the_tools():
    """The count line's words, as movie.cpp joins them."""
    code = read("src/movie.cpp")
    return all('" %s, "' % w in code or '" %s"' % w in code
               for w in ("opened", "changed", "not changed", "cannot open"))


CONVERSION = re.compile(r"%(\d*)(?:ll|l)?([sdx])")


def shown_as(fmt):
    """A regular expression for the line in a text: the literals as they
    are, a number or a word in place of each conversion (a text writes
    NAME, POS or 936 where the tool puts a name or a position)."""
    out, at = "", 0
    for m in CONVERSION.finditer(fmt):
        out += re.escape(fmt[at:m.start()])
        out += r"\S.*" if m.group(2) == "s" else r"\s*-?\w+" if m.group(1) else r"-?\w+"
        at = m.end()
    out += re.escape(fmt[at:])
    # At the start of a line or of a quotation, after the layout around it.
    return re.compile(r'(^[\s|>*-]*|[`"])\s*' + out.lstrip("\\ ").lstrip())


def lines_as_printed(fmt):
    """The lines a format stands for, with names that would fool a loose
    pattern."""
    names = ["/Volumes/Day03/A001/A001_C003.mov", "card/write failed: no movies.mov"]
    lines = []
    for name in names:
        for pos in ("     936", "100000936"):
            lines.append(CONVERSION.sub(
                lambda m: name if m.group(2) == "s" else pos if m.group(1) else "b", fmt))
    return sorted(set(lines))


def man_page_text():
    page = os.path.join(SOURCE, "doc", "tmcdflags.1")
    r = subprocess.run([MANDOC, "-T", "ascii", page], check=True, capture_output=True, text=True)
    return re.sub(r".\x08", "", r.stdout)


def texts():
    """Each text as its reader sees it, and whether it is for Windows."""
    return {"README.md": (read("README.md"), True),
            "tmcdflags.1": (man_page_text(), False),
            "README-windows.txt": (read("doc/README-windows.txt"), True)}


def findstr_pattern(argument):
    """A findstr /R search string as a Python pattern: . any character, *
    the one before repeated, ^ and $, classes in brackets, \\ escapes."""
    out, i = "", 0
    while i < len(argument):
        c = argument[i]
        if c == "[":
            end = argument.index("]", i + 1)
            out += argument[i:end + 1]
            i = end + 1
            continue
        if c == "\\" and i + 1 < len(argument):
            out += re.escape(argument[i + 1])
            i += 2
            continue
        out += c if c in ".*^$" else re.escape(c)
        i += 1
    return out


def problems_listed(text, lines):
    """The lines the text's commands for problems list: each grep -E and
    findstr it gives, by name."""
    listed = {}
    for m in re.finditer(r"grep -E '([^']*)' report\.txt", text):
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
            f.write("\n".join(lines) + "\n")
            f.flush()
            r = subprocess.run(["grep", "-E", m.group(1), f.name], capture_output=True, text=True)
        listed["grep " + m.group(1)] = set(r.stdout.splitlines())
    for m in re.finditer(r"findstr /R ((?:/C:\"[^\"]*\" )+)report\.txt", text):
        patterns = [findstr_pattern(p) for p in re.findall(r'/C:"([^"]*)"', m.group(1))]
        listed["findstr " + m.group(1)] = {line for line in lines
                                             if any(re.search(p, line) for p in patterns)}
    return listed


class texts_test(unittest.TestCase):
    def test_every_line_the_tool_prints_stands_in_each_text(self):
        formats = reported_formats()
        self.assertIn("read failed, not all of it was walked: %s", formats)
        self.assertTrue(count_line_is_the_tools())
        common = sorted(formats - set(WINDOWS_ONLY))
        for name, (text, for_windows) in texts().items():
            for fmt in common + (WINDOWS_ONLY if for_windows else []):
                with self.subTest(text=name, line=fmt):
                    pattern = shown_as(fmt)
                    self.assertTrue(any(pattern.search(line) for line in text.splitlines()),
                                    "no line of %s shows %r" % (name, fmt))

    def test_each_text_lists_every_problem_and_no_success(self):
        formats = reported_formats()
        problems = [line for fmt in sorted(formats - SUCCESS) for line in lines_as_printed(fmt)]
        successes = [line for fmt in sorted((formats | set(WINDOWS_ONLY)) & SUCCESS)
                     for line in lines_as_printed(fmt)] + [""]
        self.assertTrue(problems)
        commands = {}
        for name, (text, _) in texts().items():
            listed = problems_listed(text, problems + successes)
            self.assertTrue(listed, "%s gives no command for problems" % name)
            for command, found in listed.items():
                commands.setdefault(command.split()[0], set()).add(command)
                with self.subTest(text=name, command=command):
                    self.assertEqual(sorted(set(problems) - found), [], "problems it misses")
                    self.assertEqual(sorted(found - set(problems)), [], "lines it lists that are no problem")
        # One grep and one findstr, the same in every text that gives it.
        self.assertEqual(len(commands["grep"]), 1, commands["grep"])
        self.assertEqual(len(commands["findstr"]), 1, commands["findstr"])

    def test_readme_txt_prose_fits_in_80_columns(self):
        self.assertEqual(prose_too_wide(read("doc/README-windows.txt")), [])


FLAGS_AT = 2358  # of the timecode entry of tests/fixtures/df2997.mov


def undo_command(text):
    """The undo command for Linux: the code block that begins by setting
    f, pos and old."""
    m = re.search(r"(?m)^( *)f='[^\n]*pos=[^\n]*old=[^\n]*\n(?:\1[^\n]*\n)*", text)
    if m is None:
        return None
    indent = len(m.group(1))
    lines = [line[indent:] for line in m.group(0).splitlines()]
    return [line for line in lines if line.strip()]


# A command of a text that saves the report, with what follows the
# redirection: a name with the date in it, or one file added to.
SAVES_REPORT = re.compile(r'tmcdflags(?:\.exe)? [^\s"`]+ (2>>?) ?("[^"\n]*"|[^\s"`]+)')
DATED = r'"report-\$\(date [^)]*\)\.txt"'
# How each text keeps each run's report: on Linux and macOS in a file named
# by the date, in cmd added to one file.
KEEPS_REPORTS = {"README.md": {"dated", "2>>"}, "tmcdflags.1": {"dated"},
                 "README-windows.txt": {"2>>"}}


def report_commands(text):
    """Each command of the text that saves the report, as (redirection,
    file name)."""
    return SAVES_REPORT.findall(text)


def prose_too_wide(text, columns=80):
    """README.txt's lines wider than its columns, but for a command: a line
    indented by two spaces that is not an item of a list."""
    return [line for line in text.splitlines() if len(line) > columns
            and not re.match(r"  (?![-\s]|\d+\. )", line)]


class undo(unittest.TestCase):
    """README's command, with f, pos and old as a change line gives them."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tmcdflags-undo-")
        self.command = undo_command(read("README.md"))
        self.assertIsNotNone(self.command, "README gives no undo command")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def movie(self, flags, name="A001 C003 it's.mov", hole=0):
        """The fixture with its flags set, optionally moved past a hole."""
        with open(os.path.join(SOURCE, "tests", "fixtures", "df2997.mov"), "rb") as f:
            data = bytearray(f.read())
        data[FLAGS_AT:FLAGS_AT + 4] = struct.pack(">I", flags)
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            if hole:
                # A free atom with a 64-bit size before the movie's atoms.
                f.write(struct.pack(">I4sQ", 1, b"free", 16 + hole))
                f.seek(16 + hole)
            f.write(data)
        return path

    def change_line(self, path):
        r = subprocess.run(TOOL + [path], capture_output=True, text=True, check=True)
        m = re.search(r"(?m)^ *([0-9a-f]+):([0-9a-f]+) 0$", r.stderr)
        self.assertIsNotNone(m, r.stderr)
        return m.group(1), m.group(2)

    def run_undo(self, shell, path, pos, old):
        quoted = "'" + path.replace("'", "'\\''") + "'"
        first = "f=%s pos=%s old=%s" % (quoted, pos, old)
        script = "\n".join([first] + self.command[1:]) + "\n"
        r = subprocess.run([shell], input=script, capture_output=True, text=True)
        return r.stdout.strip(), r.stderr

    def test_restores_the_old_flags(self):
        for shell in ("sh", "bash"):
            for flags, hole in ((0x8000000B, 0), (0x2, 0), (0x25C0000B, 5 << 30)):
                with self.subTest(shell=shell, flags=hex(flags), hole=hole):
                    path = self.movie(flags, hole=hole)
                    pos, old = self.change_line(path)
                    self.assertEqual(int(old, 16), flags)
                    out, err = self.run_undo(shell, path, pos, old)
                    self.assertEqual((out, err), ("restored", ""))
                    with open(path, "rb") as f:
                        f.seek(int(pos, 16))
                        self.assertEqual(struct.unpack(">I", f.read(4))[0], flags)
                    # Again: the field holds the old flags now, not old AND 1.
                    out, _ = self.run_undo(shell, path, pos, old)
                    self.assertTrue(out.startswith("left alone"), out)

    def test_leaves_a_field_that_does_not_hold_old_and_1(self):
        path = self.movie(0xB)
        pos, old = self.change_line(path)
        with open(path, "r+b") as f:
            f.seek(int(pos, 16))
            f.write(struct.pack(">I", 0x3))
        with open(path, "rb") as f:
            before = f.read()
        out, err = self.run_undo("sh", path, pos, old)
        self.assertEqual((out, err), ("left alone: the field holds 00000003", ""))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_the_man_page_gives_the_same_command(self):
        self.assertEqual(undo_command(man_page_text()), self.command)

    def runs_twice(self, redirect, name, pause=0.0):
        """The movie run twice as the text saves the report, in a folder of
        its own; the reports left there, oldest first."""
        path = self.movie(0x8000000B)
        reports = tempfile.mkdtemp(prefix="reports-", dir=self.dir)
        tool = " ".join(shlex.quote(os.path.abspath(w) if os.path.exists(w) else w) for w in TOOL)
        for run in range(2):
            if run:
                time.sleep(pause)
            subprocess.run(["sh", "-c", "%s \"$1\" %s %s" % (tool, redirect, name), "sh", path],
                           cwd=reports, check=True)
        found = []
        for report in sorted(os.listdir(reports)):
            with open(os.path.join(reports, report)) as f:
                found.append(f.read())
        return path, found

    def undo_from(self, path, report):
        """The undo command with the first change line of a report."""
        pos, old = re.search(r"(?m)^ *([0-9a-f]+):([0-9a-f]+) 0$", report).groups()
        out, err = self.run_undo("sh", path, pos, old)
        with open(path, "rb") as f:
            f.seek(int(pos, 16))
            return out, err, f.read(4)

    def test_each_run_keeps_its_report(self):
        """What each text says to do with each run's report, run: a name of
        its own by the date, or 2>> to one file, and the first change line
        then undoes the change."""
        for name, (text, _) in texts().items():
            commands = report_commands(text)
            with self.subTest(text=name):
                self.assertTrue(commands, "%s says nowhere how to save the report" % name)
                for redirect, file in commands:
                    self.assertTrue(redirect == "2>>" or re.fullmatch(DATED, file),
                                    "%s: %s %s overwrites the report of the run before" % (name, redirect, file))
                given = {"2>>" if r == "2>>" else "dated" for r, _ in commands}
                self.assertLessEqual(KEEPS_REPORTS[name], given, commands)
        for redirect, file in sorted({c for text, _ in texts().values() for c in report_commands(text)}):
            with self.subTest(command=redirect + " " + file):
                # A second apart, as two runs by hand are at the least.
                path, reports = self.runs_twice(redirect, file, pause=1.1 if redirect == "2>" else 0)
                self.assertEqual(len(reports), 1 if redirect == "2>>" else 2, reports)
                self.assertEqual(self.undo_from(path, reports[0]), ("restored", "", b"\x80\0\0\x0b"))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    MANDOC, TOOL = sys.argv[1], sys.argv[2:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
