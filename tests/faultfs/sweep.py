#!/usr/bin/env python3
"""Every request of the storage failed in turn, as SQLite's I/O error tests
fail every I/O call of a run: a card through faultfs, run once clean to
record the requests the tool makes, then once for each request and each
fault that applies to it. After each run:

- the tool ended, in bounded time, with status 0;
- every file holds its original bytes, or a movie them with flags fields
  set to flags & 1, and a field partly written only where its report says
  "write failed";
- a movie whose report has no problem line holds exactly what the clean run
  left, and printed exactly the clean run's lines;
- a movie with no "open:" line is named by a "cannot open:" line, itself
  or through a folder above it, and holds its original bytes;
- after a fault that a loop absorbs (a read or a write that moves half of
  what it would, a write that stores nothing once), the whole run is the
  clean run: its lines and every file's bytes.

    sweep.py FAULTFS TOOL [ARGUMENT...]

TOOL and its arguments are the command that runs the tool. The listing
gives no kinds (no_types), so the tool asks about each entry, and writes
are held until the movie's fsync or close succeeds (write_back), so that a
store not asked for, or not checked, shows on the storage.

The card and the checks are shared with the exe's sweep
(tests/windows/seam_sweep.py), which imports this file.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

# A run that takes longer has hung: a clean one takes some milliseconds.
RUN_SECONDS = 30

MOUNT_OPTIONS = ("allow_other,default_permissions,entry_timeout=0,attr_timeout=0,"
                 "negative_timeout=0,auto_unmount,no_types,write_back")

# The faults each request can meet: every request fails or finds the share
# gone; those that can run out of space or meet a read-only or full volume
# fail so too; reads and writes move half of what they would, or nothing.
EVERYWHERE = ["eio", "gone"]
REFUSED = ["enospc", "erofs", "edquot"]
MOVED = ["short", "empty"]
FAULTS = {
    "open": EVERYWHERE + REFUSED,
    "write": EVERYWHERE + REFUSED + MOVED,
    "fsync": EVERYWHERE + REFUSED,
    "flush": EVERYWHERE + REFUSED,
    "read": EVERYWHERE + MOVED,
}

PROBLEM = re.compile(r"^(cannot open|no movies|read failed|close failed)|^ *[0-9a-f]+: (too short|changed on disk|write failed)")
FIELD_PROBLEM = re.compile(r"^ *([0-9a-f]+): (too short, not changed|changed on disk, not changed|write failed)$")
AFTER_MOVIE = re.compile(r"^(read failed, not all of it was walked|close failed, changes may be lost): (.*)$")

MOVIE_EXTENSIONS = (".mov", ".qt", ".mp4", ".m4v")


def absorbable(op, kind):
    """Whether a tool that asks again for the rest absorbs the fault: half
    of a read or a write, or a write that stores nothing once. A read that
    gives nothing is the end of the file."""
    return kind == "short" or (kind == "empty" and op == "write")


def atom(kind, payload=b""):
    return struct.pack(">I4s", 8 + len(payload), kind) + payload


def sample_entry(kind, flags=0):
    """A "tmcd" entry with its flags, or another format's entry."""
    if kind == b"tmcd":
        return atom(kind, bytes(6) + struct.pack(">H", 1) + bytes(4) +
                    struct.pack(">IIIBB", flags, 30000, 1001, 30, 0))
    return atom(kind, bytes(6) + struct.pack(">H", 1) + bytes(70))


def trak(entry):
    stsd = atom(b"stsd", struct.pack(">II", 0, 1) + entry)
    box = stsd
    for kind in (b"stbl", b"minf", b"mdia", b"trak"):
        box = atom(kind, box)
    return box


def ftyp():
    return atom(b"ftyp", b"qt  " + bytes(4) + b"qt  ")


def movie(entries, media=200 * 1024):
    """A movie as cameras write it: its media first, then the "moov",
    which the tool reaches by a jump."""
    return ftyp() + atom(b"mdat", bytes(media)) + atom(b"moov", b"".join(trak(e) for e in entries))


def large_moov(entries, tracks=2500):
    """A "moov" of some 330 KB of headers the walk reads, one entry in its
    first track and one in its last: blocks of the walk that grow past the
    128 KiB the kernel sends a file system in one request."""
    filler = trak(sample_entry(b"avc1"))
    return atom(b"moov", trak(entries[0]) + filler * tracks + trak(entries[1]))


def large_faststart(entries):
    return ftyp() + large_moov(entries) + atom(b"mdat", bytes(64 * 1024))


def large_at_end(entries):
    return ftyp() + atom(b"mdat", bytes(64 * 1024)) + large_moov(entries)


def flags_fields(data):
    """(position, flags) of each "tmcd" entry's flags field."""
    fields = []
    at = data.find(b"tmcd")
    while at >= 0:
        fields.append((at + 16, struct.unpack_from(">I", data, at + 16)[0]))
        at = data.find(b"tmcd", at + 1)
    return fields


# The card: movies to change, one with two entries, one already
# drop-frame, one without timecode, one read-only, two whose headers the
# walk reads in blocks of several requests, a link, a file that is no
# movie and a folder. Path: (content, mode) or a link's target.
CARD = {
    "card/A001.mov": (movie([sample_entry(b"avc1"), sample_entry(b"tmcd", 0x1000B)]), 0o644),
    "card/A002.mov": (movie([sample_entry(b"tmcd", 0x3), sample_entry(b"tmcd", 0x2)]), 0o644),
    "card/A003.mov": (movie([sample_entry(b"tmcd", 0x1)]), 0o644),
    "card/A004.mov": (movie([sample_entry(b"avc1")]), 0o644),
    "card/A005.mov": (movie([sample_entry(b"tmcd", 0xB)]), 0o444),
    "card/C001.mov": (large_faststart([sample_entry(b"tmcd", 0x7), sample_entry(b"tmcd", 0x2)]), 0o644),
    "card/C002.mov": (large_at_end([sample_entry(b"tmcd", 0xD), sample_entry(b"tmcd", 0x4)]), 0o644),
    "card/SUB/B001.mov": (movie([sample_entry(b"tmcd", 0x8000000B)], media=8 * 1024), 0o644),
    "card/notes.txt": (b"scene 4, take 2\n", 0o644),
    "card/link.mov": "A001.mov",
}

SMALL_CARD = {
    "card/A001.mov": CARD["card/A001.mov"],
    "card/A005.mov": CARD["card/A005.mov"],
    "card/C002.mov": CARD["card/C002.mov"],
    "card/SUB/B001.mov": CARD["card/SUB/B001.mov"],
    "card/notes.txt": CARD["card/notes.txt"],
}


def make_card(root, card):
    for path, what in card.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if isinstance(what, str):
            os.symlink(what, full)
            continue
        content, mode = what
        with open(full, "wb") as f:
            f.write(content)
        os.chmod(full, mode)


def files_of(card):
    return {path: what[0] for path, what in card.items() if not isinstance(what, str)}


def is_movie(path):
    name = os.path.basename(path)
    return not name.startswith(".") and name.lower().endswith(MOVIE_EXTENSIONS)


def contents(root, card):
    out = {}
    for path in files_of(card):
        try:
            with open(os.path.join(root, path), "rb") as f:
                out[path] = f.read()
        except OSError as e:
            out[path] = "unreadable: %s" % e
    return out


def blocks(report):
    """Each movie's lines, from its "open:" line to the next movie's, by the
    name it was opened as; the names of "cannot open:" lines; lines that
    name a movie other than the one they follow."""
    movies, cannot, stray = {}, [], []
    current = None
    for line in report.splitlines():
        if line.startswith("open: "):
            current = line[len("open: "):]
            if current in movies:
                stray.append("opened twice: " + line)
            movies[current] = [line]
        elif line.startswith("cannot open: ") or line.startswith("no movies: "):
            if line.startswith("cannot open: "):
                cannot.append(line[len("cannot open: "):])
            current = None
        elif current is None:
            stray.append(line)
        else:
            m = AFTER_MOVIE.match(line)
            if m and m.group(2) != current:
                stray.append("names another movie: " + line)
            movies[current].append(line)
    return movies, cannot, stray


def field_bytes_allowed(before, now, fields, written_partly):
    """Whether now is before with each flags field as it was or as flags &
    1, or, where written_partly holds its position, a mix of the two."""
    if len(now) != len(before):
        return False
    changed = bytearray(before)
    for pos, flags in fields:
        old = before[pos:pos + 4]
        new = struct.pack(">I", flags & 1)
        got = now[pos:pos + 4]
        if pos in written_partly:
            if any(g != o and g != n for g, o, n in zip(got, old, new)):
                return False
        elif got not in (old, new):
            return False
        changed[pos:pos + 4] = got
    return bytes(changed) == now


class Checker:
    """What a run must keep to, against the clean run of the same card.
    shown(path) is the name the report gives a card path."""

    def __init__(self, card, shown, clean_report, clean_files):
        self.card = card
        self.shown = shown
        self.files = files_of(card)
        self.clean_report = clean_report
        self.clean_blocks, _, _ = blocks(clean_report)
        self.clean_files = clean_files

    def violations(self, status, report, now, absorbable=False):
        """What the run broke; absorbable: the fault was one the tool must
        absorb."""
        found = []
        if status != 0:
            found.append("status %s" % status)
        if absorbable:
            if report != self.clean_report:
                found.append("an absorbable fault, but not the clean run's report")
            found += ["%s: an absorbable fault, but not what the clean run left" % path
                      for path in self.files if now[path] != self.clean_files[path]]
        movies, cannot, stray = blocks(report)
        found += ["a line outside a movie's block: " + line for line in stray]
        for path, before in self.files.items():
            name = self.shown(path)
            block = movies.get(name)
            problems = [line for line in (block or []) if PROBLEM.search(line)]
            partly = {int(m.group(1), 16) for m in map(FIELD_PROBLEM.match, problems)
                      if m and m.group(2) == "write failed"}
            fields = flags_fields(before) if is_movie(path) else []
            if not field_bytes_allowed(before, now[path], fields, partly):
                found.append("%s: bytes changed outside what its report allows" % path)
            if not is_movie(path):
                continue
            if block is None:
                if not any(name == c or name.startswith(c.rstrip("/\\") + sep)
                           for c in cannot for sep in "/\\"):
                    found.append("%s: neither opened nor named by a cannot open line" % path)
                if now[path] != before:
                    found.append("%s: not opened, but its bytes changed" % path)
                continue
            if not problems:
                if block != self.clean_blocks.get(name):
                    found.append("%s: no problem line, but not the clean run's lines: %s" % (path, block))
                if now[path] != self.clean_files[path]:
                    found.append("%s: no problem line, but not what the clean run left" % path)
        return found


# A request of faultfs's log: what, where, and for a read or a write the
# bytes asked for.
REQUEST = re.compile(r"^(\w+) (\S+)(?: (-?\d+) (\d+) (-?\d+))?")


def numbered(requests):
    """Each (what, where, ...) with its ordinal among those of the same
    what and where put after them: how a fault names the request."""
    counts = {}
    for r in requests:
        counts[r[:2]] = counts.get(r[:2], 0) + 1
        yield r[:2] + (counts[r[:2]],) + r[2:]


def requests(log_lines):
    """(op, path, ordinal, size) of each request, counted as faultfs counts
    them; the release after a close is none."""
    matched = (REQUEST.match(line) for line in log_lines)
    return list(numbered((m.group(1), m.group(2), int(m.group(4) or 0))
                         for m in matched if m and m.group(1) != "release"))


def faults_for(op, size):
    kinds = FAULTS.get(op, EVERYWHERE)
    return [k for k in kinds if k not in MOVED or size >= 2]


class Mount:
    def __init__(self, faultfs, source, options):
        self.path = tempfile.mkdtemp(prefix="sweep-mnt-")
        subprocess.run([faultfs, "-o", MOUNT_OPTIONS + "," + options, source, self.path], check=True)

    def close(self):
        for _ in range(5):
            if subprocess.run(["fusermount3", "-u", self.path], stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.2)
        else:
            subprocess.run(["fusermount3", "-u", "-z", self.path])
        os.rmdir(self.path)


def run_tool(tool, args):
    try:
        r = subprocess.run(tool + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=RUN_SECONDS)
        return r.returncode, r.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        return "did not end in %d s" % RUN_SECONDS, (e.stderr or b"").decode("utf-8", "replace")


# The mount as the reports name it: each run mounts a new folder.
MOUNT = "MOUNT"


def one_run(faultfs, tool, work, faults=None):
    """A run of the tool on a fresh card: its status, its report with the
    mount named MOUNT, the card's files afterwards, and the requests the
    tool made, counted from the mount's."""
    source = os.path.join(work, "source")
    shutil.rmtree(source, ignore_errors=True)
    make_card(source, CARD)
    log = os.path.join(work, "log")
    if os.path.exists(log):
        os.remove(log)
    options = "log=" + log
    if faults:
        with open(os.path.join(work, "faults"), "w") as f:
            f.write(faults)
        options += ",faults=" + os.path.join(work, "faults")
    mount = Mount(faultfs, source, options)
    try:
        with open(log) as f:
            before = len(f.read().splitlines())
        status, report = run_tool(tool, [os.path.join(mount.path, "card")])
    finally:
        mount.close()
    with open(log) as f:
        lines = f.read().splitlines()
    tools = requests(lines)[len(requests(lines[:before])):]
    return status, report.replace(mount.path, MOUNT), contents(source, CARD), tools


def main():
    faultfs, tool = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory(prefix="sweep-") as work:
        status, report, clean_files, tools = one_run(faultfs, tool, work)
        if status != 0 or "open: " not in report:
            print("the clean run failed (status %s):\n%s" % (status, report))
            return 1
        checker = Checker(CARD, lambda p: os.path.join(MOUNT, p), report, clean_files)
        runs = violations = 0
        kinds = set()
        for op, path, ordinal, size in tools:
            for kind in faults_for(op, size):
                runs += 1
                kinds.add(kind)
                faults = "%s %s %d %s\n" % (op, path, ordinal, kind)
                status, got, now, _ = one_run(faultfs, tool, work, faults)
                found = checker.violations(status, got, now, absorbable(op, kind))
                if found:
                    violations += 1
                    print("VIOLATION with %s" % faults.strip())
                    for f in found:
                        print("  " + f)
                    print("  report:\n    " + got.replace("\n", "\n    "))
        print("%d requests, %d faults, %d runs, %d violations" % (len(tools), len(kinds), runs, violations))
        return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
