"""What bench/failures.sh computes in Python: the movies it adds to
bench/storage.py's corpus, what each traced run did, and the table.

    failures.py corpus WALK_MODEL FFMPEG_DIR OUT_DIR   three more movies of shapes common on shares, flags 0xB, in OUT_DIR
    failures.py table DIR CHECKOUT...  the table, from the runs in DIR/CHECKOUT/PROFILE: for each
                                    movie NAME and CASE, NAME.CASE.trace (strace), .report (the tool's)
                                    and .run (the file's name on the share, the exit status); exits 1
                                    when the first checkout misses the bound or its hiccup's report or
                                    bytes differ from its clean run's
"""
import os
import re
import struct
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import storage  # noqa: E402  (the corpus, its traces and their price)

# Three shapes common on shares, after storage.py's movies. name, what it is.
MOVIES = [
    ("camera16", "120 s, 16 PCM audio tracks, moov at the end"),
    ("frag67k", "40 s in 1 s fragments of 66 KB"),
    ("tracks3000", "3,000 small tracks, 1 MB moov after 8 MiB"),
]

# The runs of each movie, as failures.sh names them: clean, a hiccup at
# the middle of the clean run's largest read and at its first byte, a bad
# page at that middle byte (bad-at, bad-whole-at).
CASES = ["clean", "hiccup", "hiccup-first", "bad", "bad-whole"]

# A one-off failure on a share may cost the clean run's modelled time, 4
# round trips more and a tenth.
BOUND_ROUND_TRIPS = 4
BOUND_SHARE = 0.1

PREAD = re.compile(r"^(?:\d+\s+)?pread64\((\d+),.*, (\d+), (\d+)\)\s+=\s+(-?\d+)")
MARKER = re.compile(r"-at-(\d+)\.")
PWRITE = re.compile(r'^(?:\d+\s+)?pwrite64\((\d+), "(.*)", (\d+), (\d+)\)\s+=\s+(-?\d+)')
OPENED = re.compile(r'^(?:\d+\s+)?openat\(.*"((?:[^"\\]|\\.)*)".*\)\s+=\s+(\d+)')


def hollowed(data):
    """data with each top-level mdat's payload a hole (its length): the
    tool never reads media, and the fresh copy of each run costs nothing."""
    parts = []
    for pos, size, kind, header in storage.atoms(data, 0, len(data)):
        if kind == b"mdat":
            parts += [data[pos:pos + header], size - header]
        else:
            parts.append(data[pos:pos + size])
    return parts


def write_sparse(path, parts):
    """bytes, and ints for holes of that length."""
    with open(path, "wb") as f:
        for p in parts:
            if isinstance(p, int):
                f.seek(p, os.SEEK_CUR)
            else:
                f.write(p)
        f.truncate()


def tracks3000(small):
    """small.mov's timecode track after 2,999 small tracks of 348 bytes (its
    tkhd, mdhd, hdlr and sample table), named text, in a moov after 8 MiB
    of media."""
    top = {kind: (pos, size) for pos, size, kind, _ in storage.atoms(small, 0, len(small))}
    moov_pos, moov_size = top[b"moov"]
    mdat_pos, mdat_size = top[b"mdat"]
    assert mdat_pos + mdat_size == moov_pos, "small.mov: moov does not follow mdat"

    def box(kind, *payload):
        body = b"".join(payload)
        return struct.pack(">I4s", 8 + len(body), kind) + body

    def child(start, end, kind):
        for pos, size, k, _ in storage.atoms(small, start, end):
            if k == kind:
                return pos, size
        raise AssertionError("small.mov: no %s" % kind)

    def raw(start, end, kind):
        pos, size = child(start, end, kind)
        return small[pos:pos + size]

    tmcd_trak = None
    for pos, size, kind, _ in storage.atoms(small, moov_pos + 8, moov_pos + moov_size):
        if kind == b"trak" and b"tmcd" in small[pos:pos + size]:
            tmcd_trak = (pos, pos + size)
    assert tmcd_trak, "small.mov: no timecode track"
    t0, t1 = tmcd_trak
    mdia = child(t0 + 8, t1, b"mdia")
    minf = child(mdia[0] + 8, sum(mdia), b"minf")
    stbl = child(minf[0] + 8, sum(minf), b"stbl")
    table = b"".join(raw(stbl[0] + 8, sum(stbl), k) for k in (b"stsd", b"stts", b"stsc", b"stsz", b"stco"))
    hdlr = raw(mdia[0] + 8, sum(mdia), b"hdlr")
    small_trak = box(b"trak", raw(t0 + 8, t1, b"tkhd"),
                     box(b"mdia", raw(mdia[0] + 8, sum(mdia), b"mdhd"), hdlr.replace(b"tmcd", b"text"),
                         box(b"minf", box(b"stbl", table.replace(b"tmcd", b"text")))))
    assert len(small_trak) == 348, len(small_trak)
    moov = box(b"moov", raw(moov_pos + 8, moov_pos + moov_size, b"mvhd"), small_trak * 2999, small[t0:t1])
    media = 8 << 20
    header = struct.pack(">I4s", 8 + media, b"mdat")
    return [small[:mdat_pos], header, small[mdat_pos + 8:moov_pos], media - (mdat_size - 8), moov]


def make_corpus(program, ffmpeg_dir, out):
    def made(name):
        return open(os.path.join(ffmpeg_dir, name + ".mov"), "rb").read()

    movies = {"camera16": hollowed(made("camera16")), "frag67k": hollowed(made("frag67k")),
              "tracks3000": tracks3000(made("small"))}
    for name, _ in MOVIES:
        path = os.path.join(out, name + ".mov")
        write_sparse(path, movies[name])
        count = storage.set_flags(program, path, 0xB)
        model = storage.walk_model(program, path)
        print("  %-17s %14d bytes, %d flags fields set to 0xB, %d headers"
              % (name, os.path.getsize(path), count, model["headers"]))


def movie_calls(trace, name):
    """The pread64 calls on the movie called name, (offset, size asked,
    result), and its pwrite64 calls, (offset, bytes, result): the tool
    writes only flags fields, which strace shows whole."""
    fd, reads, writes = None, [], []
    for line in open(trace, errors="replace"):
        m = OPENED.match(line)
        if m and os.path.basename(m.group(1)) == name:
            fd = m.group(2)
            continue
        m = PREAD.match(line)
        if m and m.group(1) == fd:
            reads.append((int(m.group(3)), int(m.group(2)), int(m.group(4))))
        m = PWRITE.match(line)
        if m and m.group(1) == fd:
            writes.append((int(m.group(4)), m.group(2), int(m.group(5))))
    return reads, writes


def summary(run, name):
    """A run of the tool on a copy of movie name, from run.trace, run.report
    and run.run: storage.py's summary of its calls, its reads and writes,
    its exit status and its report; None if there is no such run."""
    if not os.path.exists(run + ".run"):
        return None
    file, status = open(run + ".run").read().split()
    s = storage.summarize(run + ".trace", file)
    s["calls"], s["written"] = movie_calls(run + ".trace", file)
    s["status"] = int(status)
    s["report"] = open(run + ".report", errors="replace").read().replace(file, name + ".mov")
    m = MARKER.search(file)
    s["at"] = int(m.group(1)) if m else None
    return s


def as_bad_page(r):
    """Whether a hiccup's second failed request was the page read alone
    after its block failed in its first request: a reader that takes a page
    which fails for a bad one, as it must on local storage, cannot tell
    them apart."""
    at = [c for c in r["calls"] if c[2] < 0 and c[0] <= r["at"] < c[0] + c[1]]
    return len(at) == 2 and at[1][1] <= 4096


def table(folder, checkouts):
    """The table; how many misses of the first checkout."""
    def run(c, profile, name, case):
        return summary(os.path.join(folder, c, profile, "%s.%s" % (name, case)), name)

    movies = [(name, what) for name, what, _ in storage.MOVIES] + MOVIES
    print("Read calls and modelled ms of each run: clean, hiccup at the middle of the clean run's largest")
    print("read, at its first byte, bad page (bad-at) and bad page failing whole requests (bad-whole-at)")
    print("there. bound: each hiccup within the clean time + %d round trips + %d%% (on a share; - on local"
          % (BOUND_ROUND_TRIPS, BOUND_SHARE * 100))
    print("storage); same: its report and bytes are the clean run's. Profiles: " +
          ", ".join("%s %.2f ms %g MB/s" % (p, rtt * 1e3, bw / 1e6) for p, rtt, bw in storage.PROFILES))
    print()
    head = "| movie | profile | " + " | ".join(
        "%s: read calls | %s: modelled ms | %s: bound, same (hiccup, first byte)" % (c, c, c)
        for c in checkouts) + " |"
    print(head)
    print("|" + "---|" * (2 + 3 * len(checkouts)))
    misses, as_bad_pages, shown = [], [], {}
    for name, what in movies:
        for profile, rtt, bw in storage.PROFILES:
            if not any(os.path.exists(os.path.join(folder, c, profile, name + ".clean.run")) for c in checkouts):
                continue
            shown[name] = what
            cells = []
            for c in checkouts:
                runs = [run(c, profile, name, case) for case in CASES]
                clean = runs[0]
                if clean is None:
                    cells += ["", "", ""]
                    continue
                ms = [storage.priced(r, rtt, bw) * 1e3 if r else None for r in runs]
                limit = ms[0] + BOUND_ROUND_TRIPS * rtt * 1e3 + BOUND_SHARE * ms[0]
                held = profile != "local"
                verdicts = []
                for i, case in enumerate(CASES):
                    r = runs[i]
                    if r is None or not case.startswith("hiccup"):
                        continue
                    within = ms[i] <= limit or not held
                    same = r["report"] == clean["report"] and r["written"] == clean["written"] \
                        and r["status"] == clean["status"]
                    bad_page = not same and as_bad_page(r)
                    verdicts.append("%s %s" % ("-" if not held else "ok" if within else "MISS",
                                               "yes" if same else "NO*" if bad_page else "NO"))
                    if c == checkouts[0] and not (within and same):
                        (as_bad_pages if bad_page else misses).append((name, profile, case, r, clean, ms[i],
                                                                       ms[0], limit, same))
                cells.append(" → ".join("%d" % r["reads"] if r else "-" for r in runs))
                cells.append(" → ".join(("%.1f" % m if m < 1000 else "%.0f" % m) if m is not None else "-"
                                        for m in ms))
                cells.append(", ".join(verdicts))
            print("| %s | %s | " % (name, profile) + " | ".join(cells) + " |")
    print()
    for name, what in shown.items():
        print("  %-17s %s" % (name, what))
    if as_bad_pages:
        print()
        print("*: the block's read failed in its first request, and the page read alone after it failed")
        print("too: %s's walk ended there, as at a bad page (%s)." % (checkouts[0], ", ".join(
            "%s %s %s at %d" % (name, profile, case, r["at"]) for name, profile, case, r, *_ in as_bad_pages)))
    for name, profile, case, r, clean, ms, clean_ms, limit, same in misses:
        print()
        print("%s: %s on %s, %s: %.1f ms against %.1f clean (bound %.1f); report and bytes %s; exit %d"
              % (checkouts[0], name, profile, case, ms, clean_ms, limit, "the same" if same else "DIFFER",
                 r["status"]))
        print("  clean read calls (offset, asked, result): %s" % clean["calls"])
        print("  %s read calls: %s" % (case, r["calls"]))
        if r["report"] != clean["report"]:
            print("  report:\n    " + r["report"].strip().replace("\n", "\n    "))
    return len(misses)


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "corpus":
        make_corpus(*args)
    elif command == "table":
        return 1 if table(args[0], args[1:]) else 0
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
