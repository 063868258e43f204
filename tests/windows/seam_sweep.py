#!/usr/bin/env python3
"""The exe's storage calls failed in turn, as tests/faultfs/sweep.py fails
the Linux program's requests: the test build tmcdflags_seam.exe, whose
storage calls go through tests/windows/fault_seam.cpp, on a small card.
First a few cases whose report is known (Windows error codes that must not
pass for a store, a movie whose information cannot be read); then a clean
run records the calls, and each is failed with each fault that applies to
it, and held to the same checks as the Linux program's sweep. A read that
fails once with an error, and answers when asked again (a share's hiccup, a
sector read on a retry), is absorbed as half a read is: the run must be the
clean run.

    seam_sweep.py WINE SEAM_EXE

Run under tests/windows/with_wine.sh, which starts the Wine server.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faultfs"))
import sweep  # noqa: E402

ERROR_FILE_NOT_FOUND = 2
ERROR_ACCESS_DENIED = 5
ERROR_WRITE_PROTECT = 19
ERROR_CRC = 23
ERROR_GEN_FAILURE = 31
ERROR_SHARING_VIOLATION = 32
ERROR_DISK_FULL = 112

EVERYWHERE = [ERROR_GEN_FAILURE, "gone"]
MOVED = ["short", "empty"]
FAULTS = {
    "CreateFileW": EVERYWHERE + [ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_FILE_NOT_FOUND],
    "GetFileAttributesW": EVERYWHERE + [ERROR_ACCESS_DENIED],
    "GetFileInformationByHandle": EVERYWHERE + [ERROR_ACCESS_DENIED],
    "GetFileInformationByHandleEx": EVERYWHERE + [ERROR_ACCESS_DENIED],
    "ReadFile": EVERYWHERE + [ERROR_CRC] + MOVED,
    "WriteFile": EVERYWHERE + [ERROR_DISK_FULL, ERROR_WRITE_PROTECT] + MOVED,
    "FlushFileBuffers": EVERYWHERE + [ERROR_WRITE_PROTECT, ERROR_ACCESS_DENIED, ERROR_DISK_FULL],
    "fclose": EVERYWHERE,
}


def windows_path(unix_path):
    return "\\\\?\\Z:" + unix_path.replace("/", "\\")


class Exe:
    def __init__(self, wine, exe, work):
        self.command = [wine, exe]
        self.work = work
        self.card = os.path.join(work, "card")

    def run(self, args, faults=(), log=None):
        """A run on a fresh card: status, report and the card's files."""
        shutil.rmtree(self.card, ignore_errors=True)
        sweep.make_card(self.work, sweep.SMALL_CARD)
        env = dict(os.environ)
        env["TMCDFLAGS_FAULTS"] = ";".join("\t".join(str(field) for field in f) for f in faults)
        if log:
            env["TMCDFLAGS_CALL_LOG"] = windows_path(log)
        try:
            r = subprocess.run(self.command + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=env, timeout=sweep.RUN_SECONDS * 4)
            status, report = r.returncode, r.stderr.decode("utf-8", "replace")
        except subprocess.TimeoutExpired:
            status, report = "did not end", ""
        return status, report, sweep.contents(self.work, sweep.SMALL_CARD)

    def shown(self, path):
        """A card path as the report gives it below the argument."""
        return self.card + "\\" + path[len("card/"):].replace("/", "\\")

    def where(self, path):
        """A card path as the exe names it to the system."""
        return windows_path(os.path.join(self.work, path))


def named_cases(exe):
    """(name, arguments, faults, lines the report must hold, path whose
    bytes must stay as they were)."""
    a001, a005 = exe.where("card/A001.mov"), exe.where("card/A005.mov")
    lost = "close failed, changes may be lost: " + exe.shown("card/A001.mov")
    a001_field = "%8x: write failed" % sweep.flags_fields(sweep.SMALL_CARD["card/A001.mov"][0])[0][0]
    return [
        # A volume gone read-only, a share that refuses: the change was
        # never stored.
        ("store_write_protected", [exe.card], [("FlushFileBuffers", a001, 1, ERROR_WRITE_PROTECT)],
         [lost], "card/A001.mov"),
        ("store_access_denied", [exe.card], [("FlushFileBuffers", a001, 1, ERROR_ACCESS_DENIED)],
         [lost], "card/A001.mov"),
        # Its read-only attribute cannot be checked: it may be protected.
        ("information_of_a_read_only_movie_not_read", [os.path.join(exe.work, "card/A005.mov")],
         [("GetFileInformationByHandle", a005, 1, ERROR_ACCESS_DENIED)],
         ["cannot open: " + os.path.join(exe.work, "card/A005.mov")], "card/A005.mov"),
        # Two of the four bytes stored, then the rest refused: the movie is
        # stored as any written one, and its refused store reported.
        ("write_stores_part_then_fails", [exe.card],
         [("WriteFile", a001, 1, "short"), ("WriteFile", a001, 2, ERROR_GEN_FAILURE),
          ("FlushFileBuffers", a001, 1, ERROR_GEN_FAILURE)],
         [a001_field, lost], "card/A001.mov"),
    ]


def absorbable(call, kind):
    """Half of a read or a write, a write that stores nothing once, and a
    read that fails with an error once: the next read of those bytes
    answers."""
    if call == "ReadFile" and isinstance(kind, int):
        return True
    return sweep.absorbable({"ReadFile": "read", "WriteFile": "write"}.get(call), kind)


def calls_of(log):
    """(call, where, ordinal) of each logged call, and for a read its
    offset, length and what it gave."""
    with open(log, encoding="utf-8") as f:
        return list(sweep.numbered(tuple(line.split("\t")) for line in f.read().splitlines()))


def questions_about_movies(calls, exe):
    """Each movie's calls before its first read, but its reads: one open,
    and one question, which also gives its length."""
    movies = [exe.where(p) for p, what in sweep.SMALL_CARD.items()
              if sweep.is_movie(p) and not isinstance(what, str) and what[1] & 0o222]
    asked = {m: [] for m in movies}
    for call, where, *_ in calls:
        if where in asked and "ReadFile" not in asked[where]:
            asked[where].append(call)
    return {m: [c for c in cs if c != "ReadFile"] for m, cs in asked.items()}


def main():
    wine, exe_path = sys.argv[1], sys.argv[2]
    failed = 0
    with tempfile.TemporaryDirectory(prefix="seam-sweep-") as work:
        exe = Exe(wine, exe_path, work)
        pristine = sweep.files_of(sweep.SMALL_CARD)
        for name, args, faults, lines, unchanged in named_cases(exe):
            status, report, now = exe.run(args, faults)
            ok = (status == 0 and all(line in report.splitlines() for line in lines) and
                  now[unchanged] == pristine[unchanged])
            failed += not ok
            print("%s %s" % ("ok  " if ok else "FAIL", name))
            if not ok:
                print("  status %s, %s %s, report:\n    %s"
                      % (status, unchanged, "unchanged" if now[unchanged] == pristine[unchanged] else "changed",
                         report.replace("\n", "\n    ")))

        log = os.path.join(work, "calls")
        status, clean, clean_files = exe.run([exe.card], log=log)
        if status != 0 or "open: " not in clean:
            print("the clean run failed (status %s):\n%s" % (status, clean))
            return 1
        checker = sweep.Checker(sweep.SMALL_CARD, exe.shown, clean, clean_files)
        calls = calls_of(log)
        asked = questions_about_movies(calls, exe)
        ok = all(cs == ["CreateFileW", "GetFileInformationByHandle"] for cs in asked.values())
        failed += not ok
        print("%s one_question_about_each_open_movie%s" % ("ok  " if ok else "FAIL", "" if ok else ": %s" % asked))
        runs = violations = 0
        kinds = set()
        for call, where, ordinal, *_ in calls:
            for kind in FAULTS[call]:
                runs += 1
                kinds.add(kind)
                status, report, now = exe.run([exe.card], [(call, where, ordinal, kind)])
                found = checker.violations(status, report, now, absorbable(call, kind))
                if found:
                    violations += 1
                    print("VIOLATION with %s %s %d %s" % (call, where, ordinal, kind))
                    for f in found:
                        print("  " + f)
                    print("  report:\n    " + report.replace("\n", "\n    "))
        print("%d calls, %d faults, %d runs, %d violations" % (len(calls), len(kinds), runs, violations))
        return 1 if failed or violations else 0


if __name__ == "__main__":
    sys.exit(main())
