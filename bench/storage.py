"""What bench/storage.sh computes in Python: the movies it builds from the
ffmpeg ones, the flags it sets, the floor and the price of a traced run on
each storage profile. WALK_MODEL is bench/walk_model.cpp built: the walk's
fields and flags, as the reference walk the fuzz target checks the tool
against models them.

    storage.py corpus WALK_MODEL FFMPEG_DIR OUT_DIR   the corpus, flags 0xB, in OUT_DIR
    storage.py floors WALK_MODEL CORPUS_DIR OUT.json  each movie's floor on each profile
    storage.py summarize TRACE NAME OUT.json          what a traced run did to movie NAME
    storage.py price FLOORS.json DIR HELD CHECKOUT...  the table, from DIR/CHECKOUT/NAME.json,
                                                      or DIR/CHECKOUT-PROFILE/NAME.json for a
                                                      run on each profile; the first HELD
                                                      checkouts are held to the goals
"""
import json
import os
import re
import struct
import subprocess
import sys

# (name, round trip in seconds, bandwidth in bytes/s)
PROFILES = [("local", 0.02e-3, 2000e6), ("NAS", 0.5e-3, 117e6), ("WAN", 20e-3, 12e6)]

# The goals for this checkout, ratios to the floor: every ordinary movie,
# every hostile head, and the mean of all. The sync that stores a written
# movie is not in them (it is shown apart): it costs what the storage takes
# to make the write durable, which no reader changes.
GOAL_ORDINARY = 1.3
GOAL_HOSTILE = 1.5
GOAL_MEAN = 1.12

# name, what it is, hostile. In the order of the table.
MOVIES = [
    ("small", "1 s 320x240 mpeg4", False),
    ("prores_faststart", "60 s ProRes, 2 audio, faststart", False),
    ("prores_end", "60 s ProRes, 2 audio, moov at end", False),
    ("prores_8audio", "30 s ProRes, 8 audio, moov at end", False),
    ("hour", "1 h 32x32 mpeg4, 86,400 samples", False),
    ("frag500", "500 fragments, mpeg4", False),
    ("prores_frag", "60 s ProRes in 2 s fragments", False),
    ("mdat64g", "64 GiB sparse mdat before moov", False),
    ("frag1s", "60 s in 1 s fragments of 122 KB", False),
    ("moov_free", "60 s ProRes, 64 KB free in the moov", False),
    ("free1m", "1,000,000 free atoms before moov", True),
    ("gadget", "gadget head + 1 TiB hole", True),
    ("spread", "spread gadget head + 1 TiB hole", True),
]


def atoms(data, start, end):
    """The atoms one after the other in data[start:end], to build the corpus
    from: (start, size, type, header length)."""
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack_from(">I4s", data, pos)
        header = 8
        if size == 1:
            size = struct.unpack_from(">Q", data, pos + 8)[0]
            header = 16
        if size == 0:
            size = end - pos
        yield pos, size, kind, header
        pos += size


def walk_model(program, path):
    """What the walk reads and writes in the movie at path, as the reference
    walk of tests/fuzz/reference_walk.h models it (bench/walk_model.cpp):
    its length, the headers it reads, the spans of bytes its fields come
    from, where the flags of each timecode entry lie and which of them the
    tool rewrites."""
    out = subprocess.run([program, path], check=True, stdout=subprocess.PIPE).stdout
    return json.loads(out)


def floor_seconds(model, rtt, bandwidth):
    """No reader does better without knowing the file beforehand: the
    fields' bytes, each gap read through or jumped with a new read, whichever
    is cheaper; the open and the first read; the flags read again and
    written; and the close that stores them."""
    spans = model["spans"]
    total = rtt + rtt  # the open, the first read
    for i, (start, end) in enumerate(spans):
        total += (end - start) / bandwidth
        if i:
            total += min((start - spans[i - 1][1]) / bandwidth, rtt)
    if model["rewritten"]:
        total += len(model["rewritten"]) * 2 * (rtt + 4 / bandwidth) + rtt
    return total


# A traced call: pid, name(arguments) = result.
CALL = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)")
# Reads and writes come by the million: their descriptor, at once.
DATA_CALL = re.compile(r"^(?:\d+\s+)?(p?read(?:64|v)?|p?write(?:64|v)?)\((\d+),.*\)\s+=\s+(-?\d+)")
BY_NAME = {"open": 0, "stat": 0, "lstat": 0, "openat": 1, "newfstatat": 1, "statx": 1, "fstatat64": 1}
SYNCS = {"fsync", "fdatasync"}


def first_string(text):
    """The first quoted string of a traced call's arguments, unescaped."""
    m = re.search(r'"((?:[^"\\]|\\.)*)"', text)
    return m.group(1).encode().decode("unicode_escape") if m else None


def summarize(trace, name):
    """What a traced run of the tool on the movie called name did to it:
    its reads and writes on the movie's descriptor (how many, how many
    bytes), the calls that name it (open, stat), its syncs (fsync,
    fdatasync) and whether a close followed a write."""
    s = {"reads": 0, "read_bytes": 0, "writes": 0, "write_bytes": 0, "by_name": 0, "closes_written": 0,
         "syncs": 0}
    fd, written = None, False
    for line in open(trace, errors="replace"):
        m = DATA_CALL.match(line)
        if m:
            if m.group(2) == fd:
                n = max(int(m.group(3)), 0)
                if "read" in m.group(1):
                    s["reads"] += 1
                    s["read_bytes"] += n
                else:
                    s["writes"] += 1
                    s["write_bytes"] += n
                    written = written or n > 0
            continue
        m = CALL.match(line)
        if not m:
            continue
        call, args, ret = m.group(1), m.group(2), m.group(3)
        if call in BY_NAME:
            # openat(AT_FDCWD, "x.mov", ...), newfstatat(3, "", ...) is an fstat
            named = first_string(args)
            if named and os.path.basename(named) == name:
                s["by_name"] += 1
                if call in ("open", "openat") and int(ret) >= 0:
                    fd, written = ret, False
        elif call in SYNCS and fd is not None and args.strip() == fd:
            s["syncs"] += 1
        elif call == "close" and fd is not None and args.strip() == fd:
            s["closes_written"] += written
            fd = None
    return s


def priced(s, rtt, bandwidth):
    """The run without its syncs."""
    calls = s["reads"] + s["writes"] + s["by_name"] + s["closes_written"]
    return calls * rtt + (s["read_bytes"] + s["write_bytes"]) / bandwidth


def sync_priced(s, rtt):
    """The syncs of the run: a round trip each."""
    return s["syncs"] * rtt


def set_flags(program, path, value):
    """Every timecode entry's flags in the file at path set to value; how
    many."""
    positions = walk_model(program, path)["entries"]
    with open(path, "r+b") as f:
        for p in positions:
            f.seek(p)
            f.write(struct.pack(">I", value))
    return len(positions)


def make_corpus(program, ffmpeg_dir, out):
    def src(name):
        return open(os.path.join(ffmpeg_dir, name + ".mov"), "rb").read()

    def put(name, data):
        with open(os.path.join(out, name + ".mov"), "wb") as f:
            f.write(data)

    for name in ("small", "prores_faststart", "prores_end", "prores_8audio", "hour", "frag500", "prores_frag",
                 "frag1s"):
        put(name, src(name))

    # Space reserved in the moov for later edits, a free atom after the
    # mvhd: the walk skips it and reads on. The moov is the last atom, so
    # growing it moves no chunk.
    end = src("prores_end")
    top = {kind: (pos, size) for pos, size, kind, _ in atoms(end, 0, len(end))}
    moov_pos, moov_size = top[b"moov"]
    assert moov_pos + moov_size == len(end), "prores_end.mov: moov is not the last atom"
    children = list(atoms(end, moov_pos + 8, moov_pos + moov_size))
    assert children[0][2] == b"mvhd", "prores_end.mov: mvhd is not the moov's first atom"
    after_mvhd = children[0][0] + children[0][1]
    reserved = 64 * 1024
    put("moov_free", end[:moov_pos] + struct.pack(">I4s", moov_size + reserved, b"moov") +
        end[moov_pos + 8:after_mvhd] + struct.pack(">I4s", reserved, b"free") + bytes(reserved - 8) +
        end[after_mvhd:])

    small = src("small")
    top = {kind: (pos, size) for pos, size, kind, _ in atoms(small, 0, len(small))}
    mdat_pos, mdat_size = top[b"mdat"]
    moov_pos, moov_size = top[b"moov"]
    assert mdat_pos + mdat_size == moov_pos, "small.mov: moov does not follow mdat"
    # The mdat grows into a hole from its own end, so no chunk moves: its
    # header takes the 8 bytes of the atom before it (ffmpeg's "wide") to
    # hold a 64-bit size.
    wide_pos = mdat_pos - 8
    assert small[wide_pos + 4:wide_pos + 8] == b"wide", "small.mov: no wide before mdat"
    length = 64 << 30
    with open(os.path.join(out, "mdat64g.mov"), "wb") as f:
        f.write(small[:wide_pos] + struct.pack(">I4sQ", 1, b"mdat", length) + small[mdat_pos + 8:moov_pos])
        f.seek(wide_pos + length)
        f.write(small[moov_pos:])

    free = struct.pack(">I4s", 8, b"free")
    put("free1m", small[:moov_pos] + free * 1000000 + small[moov_pos:])

    # A head that has the walk read headers again as often as its bound
    # allows: 2n + 8 atoms of 4 bytes, each earning a reading again, an
    # 8-byte free, then n gadgets of 24 bytes, each a moov holding a trak
    # holding a free, the last two ending in the hole: the walk reads the
    # three headers again and one in the hole, 8 bytes past the last one's,
    # or 1 KiB for the spread head. Then a hole to 1 TiB.
    n = 400000

    def gadget_head(step):
        parts = [struct.pack(">I", 4) * (2 * n + 8), free]
        base = 4 * (2 * n + 8) + 8
        far = base + 24 * n + (1 << 20)
        for k in range(n):
            at = base + 24 * k
            parts.append(struct.pack(">I4sI4sI4s", 24, b"moov", far + step * k + 100 - (at + 8), b"trak",
                                     far + step * k - (at + 16), b"free"))
        return b"".join(parts)

    for name, step in (("gadget", 8), ("spread", 1024)):
        with open(os.path.join(out, name + ".mov"), "wb") as f:
            f.write(gadget_head(step))
            f.truncate(1 << 40)

    for name, _, _ in MOVIES:
        count = set_flags(program, os.path.join(out, name + ".mov"), 0xB)
        print("  %-17s %14d bytes, %d flags fields set to 0xB"
              % (name, os.path.getsize(os.path.join(out, name + ".mov")), count))


def floors(program, pristine):
    """Each movie's floor on each profile, in seconds."""
    out = {}
    for name, _, _ in MOVIES:
        model = walk_model(program, os.path.join(pristine, name + ".mov"))
        out[name] = [floor_seconds(model, rtt, bw) for _, rtt, bw in PROFILES]
    return out


def price(floor, summaries, checkouts, held):
    """The tables; how many cells miss the goals, which the first held
    checkouts are held to. summaries[c, name, profile] is what checkout c
    did to the movie on that profile."""
    ratios = {c: [] for c in checkouts}
    rows = []
    for name, what, hostile in MOVIES:
        for i, (profile, rtt, bw) in enumerate(PROFILES):
            cells = []
            for c in checkouts:
                r = priced(summaries[c, name, profile], rtt, bw) / floor[name][i]
                ratios[c].append(r)
                cells.append(r)
            rows.append((name, profile, floor[name][i], cells, hostile))

    print("Modeled time on each storage profile over the floor (lower is better; 1.00 is the floor),")
    print("without the sync (below).")
    print("Profiles: " + ", ".join("%s %.2f ms %g MB/s" % (p, rtt * 1e3, bw / 1e6) for p, rtt, bw in PROFILES))
    print("Goal for %s: ordinary movies <= %g, hostile heads (*) <= %g, mean <= %g."
          % (" and ".join(checkouts[:held]), GOAL_ORDINARY, GOAL_HOSTILE, GOAL_MEAN))
    print()
    head = "| %-17s | %-7s | %12s | " % ("movie", "profile", "floor ms") + \
        " | ".join("%10s" % c for c in checkouts) + " | %-*s |" % (5 * held - 1, "goal")
    print(head)
    print("|" + "|".join("-" * len(part) for part in head.strip("|").split("|")) + "|")
    failures = 0

    def verdicts(values, goal):
        nonlocal failures
        oks = [v <= goal for v in values[:held]]
        failures += oks.count(False)
        return " ".join("ok  " if ok else "FAIL" for ok in oks)

    for name, profile, floor_s, cells, hostile in rows:
        print("| %-17s | %-7s | %12.3f | " % (name + ("*" if hostile else ""), profile, floor_s * 1e3) +
              " | ".join("%10.2f" % r for r in cells) + " | %s |" %
              verdicts(cells, GOAL_HOSTILE if hostile else GOAL_ORDINARY))
    means = [sum(ratios[c]) / len(ratios[c]) for c in checkouts]
    print("| %-17s | %-7s | %12s | " % ("mean", "all", "") + " | ".join("%10.2f" % m for m in means) +
          " | %s |" % verdicts(means, GOAL_MEAN))
    print()
    print_syncs(floor, summaries, checkouts)
    print()
    print("On the movie: reads (bytes read), writes, syncs, calls that name it; on each profile where")
    print("the reads differ")
    for name, what, _ in MOVIES:
        print("  %-17s %s" % (name, what))
        for c in checkouts:
            seen = []
            for profile, _, _ in PROFILES:
                s = summaries[c, name, profile]
                if s in seen:
                    continue
                seen.append(s)
                print("      %-10s %-7s %7d reads (%d bytes), %d writes, %d syncs, %d by name"
                      % (c, profile, s["reads"], s["read_bytes"], s["writes"], s["syncs"], s["by_name"]))
    return failures


def print_syncs(floor, summaries, checkouts):
    """What the syncs of the first checkout add, on each profile: a round
    trip each, over the same floor."""
    c = checkouts[0]
    print("The sync that stores a written movie (fsync, fdatasync), a round trip each, priced apart:")
    print("%s without it, with it, and what it adds over the floor. On a local disk a sync waits" % c)
    print("for the device to store the write, which the round trip of the local profile does not show")
    print("(bench/run.sh times it).")
    print()
    head = "| %-17s | %5s | " % ("movie", "syncs") + \
        " | ".join("%-23s" % ("%s: without / with" % p) for p, _, _ in PROFILES) + " |"
    print(head)
    print("|" + "|".join("-" * len(part) for part in head.strip("|").split("|")) + "|")
    added = [[] for _ in PROFILES]
    for name, _, hostile in MOVIES:
        cells = []
        for i, (profile, rtt, bw) in enumerate(PROFILES):
            s = summaries[c, name, profile]
            without = priced(s, rtt, bw) / floor[name][i]
            sync = sync_priced(s, rtt) / floor[name][i]
            added[i].append(sync)
            cells.append("%6.2f / %6.2f (+%.2f)" % (without, without + sync, sync))
        print("| %-17s | %5d | " % (name + ("*" if hostile else ""), s["syncs"]) +
              " | ".join("%-23s" % cell for cell in cells) + " |")
    print("| %-17s | %5s | " % ("mean added", "") +
          " | ".join("%-23s" % ("+%.2f" % (sum(a) / len(a))) for a in added) + " |")


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "corpus":
        make_corpus(*args)
    elif command == "floors":
        with open(args[2], "w") as f:
            json.dump(floors(args[0], args[1]), f)
    elif command == "summarize":
        with open(args[2], "w") as f:
            json.dump(summarize(args[0], args[1]), f)
    elif command == "price":
        floor = json.load(open(args[0]))
        held = int(args[2])
        summaries = {}
        for c in args[3:]:
            for name, _, _ in MOVIES:
                for profile, _, _ in PROFILES:
                    folder = os.path.join(args[1], c + "-" + profile)
                    if not os.path.isdir(folder):
                        folder = os.path.join(args[1], c)
                    summaries[c, name, profile] = json.load(open(os.path.join(folder, name + ".json")))
        return 1 if price(floor, summaries, args[3:], held) else 0
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
