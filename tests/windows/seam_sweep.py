#!/usr/bin/env python3
"""The exe's storage calls failed in turn, as tests/faultfs/sweep.py fails
the Linux program's requests: the test build tmcdflags_seam.exe, whose
storage calls go through tests/windows/fault_seam.cpp, on a small card.
First a few cases whose report is known (Windows error codes that must not
pass for a store, a movie whose information cannot be read, a movie on a
failing disk with a bad page, a share that drops a large read once); then
a clean run records the calls, and each is failed with each fault that
applies to it, and held to the same checks as the Linux program's sweep.
A read that fails once with an error, and answers when asked again (a
share's hiccup, a sector read on a retry), is absorbed as half a read is:
the run must be the clean run.

    seam_sweep.py WINE SEAM_EXE

Run under tests/windows/with_wine.sh, which starts the Wine server.
"""
import os
import re
import shutil
import struct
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


# A failing disk retries a bad sector for seconds before it gives up, each
# time a read reaches it: a walk may meet it this often, and no more.
MOST_FAILED_READS = 3

CHANGE = re.compile(r"^ *[0-9a-f]+:[0-9a-f]+ [0-9a-f]+$")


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
        env = {"TMCDFLAGS_FAULTS": ";".join("\t".join(str(field) for field in f) for f in faults)}
        status, report = self.start(args, env, log)
        return status, report, sweep.contents(self.work, sweep.SMALL_CARD)

    def run_alone(self, data, bad_byte=None, clock=None, failed_read=None):
        """A run on one movie alone, with the page holding bad_byte bad, on
        the reader's clock named (TMCDFLAGS_CLOCK), and its ReadFile
        failed_read (ordinal, Win32 error) failed: status, report, the
        movie's bytes and its reads, (offset, length, what it gave) each."""
        path = os.path.join(self.work, "alone.mov")
        with open(path, "wb") as f:
            f.write(data)
        env = {}
        if bad_byte is not None:
            env["TMCDFLAGS_BAD_PAGES"] = "%s\t%d" % (windows_path(path), bad_byte)
        if clock is not None:
            env["TMCDFLAGS_CLOCK"] = clock
        if failed_read is not None:
            env["TMCDFLAGS_FAULTS"] = "ReadFile\t%s\t%d\t%d" % ((windows_path(path),) + failed_read)
        log = os.path.join(self.work, "alone-calls")
        if os.path.exists(log):
            os.remove(log)
        status, report = self.start([path], env, log)
        with open(path, "rb") as f:
            now = f.read()
        return status, report, now, [c[3:] for c in calls_of(log) if c[0] == "ReadFile"]

    def start(self, args, env, log):
        env = dict(os.environ, **env)
        if log:
            env["TMCDFLAGS_CALL_LOG"] = windows_path(log)
        try:
            r = subprocess.run(self.command + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=env, timeout=sweep.RUN_SECONDS * 4)
            return r.returncode, r.stderr.decode("utf-8", "replace")
        except subprocess.TimeoutExpired:
            return "did not end", ""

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


def faststart(entries, media=200 * 1024):
    """A movie whose "moov" comes before its media."""
    return sweep.ftyp() + sweep.atom(b"moov", b"".join(sweep.trak(e) for e in entries)) + \
        sweep.atom(b"mdat", bytes(media))


def payload_of(data, kind):
    """Where the payload of the first top-level atom kind begins."""
    at = 0
    while data[at + 4:at + 8] != kind:
        at += struct.unpack_from(">I", data, at)[0]
    return at + 8


def page_after_first_field(data):
    return sweep.flags_fields(data)[0][0] // 4096 * 4096 + 4096


TIMECODE = sweep.sample_entry(b"tmcd", 0x1000B)
TWO_TIMECODES = [sweep.sample_entry(b"tmcd", 0x7), sweep.sample_entry(b"tmcd", 0x2)]

# A movie whose first timecode entry lies before a bad page of a failing
# disk: (name, movie, the bad byte, whether the walk needs its page). Where
# it does not, the run is the clean run; where it does, the walk changes
# the first entry and stops at the bad page. The runs keep a local disk's
# choices (TMCDFLAGS_CLOCK=stopped): on a busy machine, calls slow enough
# would pass for a share's, where a bad page costs a failed read more.
BAD_PAGE_CASES = [
    ("bad_page_in_the_media_after_a_faststart_moov", faststart([TIMECODE]),
     lambda d: payload_of(d, b"mdat") + 8 * 1024, False),
    ("bad_page_in_the_media_before_a_moov_at_the_end", sweep.movie([TIMECODE]),
     lambda d: payload_of(d, b"mdat") + 8 * 1024, False),
    # In the block that holds the entry too.
    ("bad_page_at_the_headers_just_past_the_entry", sweep.large_at_end(TWO_TIMECODES),
     page_after_first_field, True),
    # Met by blocks of a run of headers grown large.
    ("bad_page_at_the_headers_deep_in_a_large_moov", sweep.large_at_end(TWO_TIMECODES),
     lambda d: payload_of(d, b"moov") + 128 * 1024, True),
]


def failed_reads(reads):
    """(offset, length) of each read that failed."""
    return [(at, length) for at, length, gave in reads if gave.startswith("error")]


def bad_page_cases(exe):
    """Each case's name, and what it broke: none when it passed."""
    results = []
    clean_runs = {}
    for name, data, bad_byte, needed in BAD_PAGE_CASES:
        if data not in clean_runs:
            clean_runs[data] = exe.run_alone(data, clock="stopped")
        _, clean, clean_bytes, _ = clean_runs[data]
        status, report, now, reads = exe.run_alone(data, bad_byte(data), clock="stopped")
        failed = len(failed_reads(reads))
        found = []
        if status != 0:
            found.append("status %s" % status)
        if needed:
            lines = [line for line in clean.splitlines() if line]
            first_change = next(i for i, line in enumerate(lines) if CHANGE.match(line))
            opened = lines[0][len("open: "):]
            wanted = lines[:first_change + 1] + ["read failed, not all of it was walked: " + opened]
            pos, flags = sweep.flags_fields(data)[0]
            wanted_bytes = data[:pos] + struct.pack(">I", flags & 1) + data[pos + 4:]
            if [line for line in report.splitlines() if line] != wanted:
                found.append("not the first entry's lines, then the read failed line")
        else:
            wanted_bytes = clean_bytes
            if report != clean:
                found.append("not the clean run's report")
        if now != wanted_bytes:
            found.append("not the bytes it should hold")
        if failed > MOST_FAILED_READS:
            found.append("more than %d failed reads, at offset+length: %s" % (
                MOST_FAILED_READS, ", ".join("%s+%s" % r for r in failed_reads(reads))))
        results.append(("%s: %d failed, %d good reads" % (name, failed, len(reads) - failed),
                        found, report))
    return results


# The shares of fault_seam.cpp's TMCDFLAGS_CLOCK: a round trip for each
# ReadFile, and a time for each byte it gave; each with an error a share
# gives for a request it dropped.
ERROR_UNEXP_NET_ERR = 59
ERROR_NETNAME_DELETED = 64
SHARES = {
    "nas": (500000, 1e9 / 117e6, ERROR_UNEXP_NET_ERR),
    "wan": (20000000, 1e9 / 12e6, ERROR_NETNAME_DELETED),
}

# A movie of some 330 KB of headers, whose clean run over a share reads a
# large block: (name, card path).
HICCUP_CASES = [
    ("hiccup_in_a_large_moov_at_the_end", "card/C002.mov"),
    ("hiccup_in_a_large_faststart_moov", "card/C001.mov"),
]

# The least the failed read may ask for: a case holds what a failure in a
# large block costs.
LARGE_BLOCK = 64 * 1024


def modelled_ns(reads, round_trip, ns_per_byte):
    """What the reads cost on a share, as the seam's clock counts them."""
    return sum(round_trip + (0 if gave.startswith("error") else int(ns_per_byte * int(gave)))
               for _, _, gave in reads)


def hiccup_cases(exe):
    """A share that drops the clean run's largest ReadFile once, and answers
    when asked again: the run must be the clean run, in at most its
    modelled time plus 4 round trips plus a tenth. Each case's name with
    its figures, and what it broke: none when it passed."""
    results = []
    for name, path in HICCUP_CASES:
        data = sweep.CARD[path][0]
        for clock, (round_trip, ns_per_byte, error) in SHARES.items():
            _, clean, clean_bytes, clean_reads = exe.run_alone(data, clock=clock)
            largest = max(range(len(clean_reads)), key=lambda i: int(clean_reads[i][2]))
            status, report, now, reads = exe.run_alone(data, clock=clock,
                                                       failed_read=(largest + 1, error))
            clean_ns = modelled_ns(clean_reads, round_trip, ns_per_byte)
            ns = modelled_ns(reads, round_trip, ns_per_byte)
            bound = clean_ns * 1.1 + 4 * round_trip
            found = []
            if int(clean_reads[largest][2]) < LARGE_BLOCK:
                found.append("the clean run's largest read is %s bytes, below %d"
                             % (clean_reads[largest][2], LARGE_BLOCK))
            if failed_reads(reads) != [clean_reads[largest][:2]]:
                found.append("failed reads %s, not the clean run's largest alone" % failed_reads(reads))
            if status != 0:
                found.append("status %s" % status)
            if report != clean:
                found.append("not the clean run's report")
            if now != clean_bytes:
                found.append("not the clean run's bytes")
            if ns > bound:
                found.append("%.1f ms, more than the %.1f it may take" % (ns / 1e6, bound / 1e6))
            results.append(("%s_%s: ReadFile calls %d -> %d, modelled %.1f -> %.1f ms" % (
                name, clock, len(clean_reads), len(reads), clean_ns / 1e6, ns / 1e6), found, report))
    return results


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
        for name, found, report in bad_page_cases(exe) + hiccup_cases(exe):
            failed += bool(found)
            print("%s %s" % ("FAIL" if found else "ok  ", name))
            for f in found:
                print("  " + f)
            if found:
                print("  report:\n    " + report.replace("\n", "\n    "))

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
