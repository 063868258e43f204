#!/usr/bin/env python3
"""A bad page tried at each page of a movie's headers and a few pages
around them, as on a failing card, where one sector of a movie cannot be
read and the rest can. faultfs fails the page that a movie's name gives in
two ways: a read that reaches it gives the bytes before it, as a disk read
through the page cache (NAME.bad-at-N.mov); or a request of the file
system's that reaches it fails whole, giving nothing of the bytes before
it, as Windows fails a read of a range that reaches a bad sector
(NAME.bad-whole-at-N.mov). After each run, by the spans of bytes the walk
needs (walk_model, the reference walk):

- a page the walk needs a byte of: exactly the report and bytes of a run
  on the same movie whose reads end where the page begins
  (NAME.ends-at-N.mov): every entry before the page reported and
  rewritten, then "read failed";
- a page the walk never needs: exactly the clean run's report and bytes;
- either way, at most MAX_FAILED_READS read requests failed (one more
  where the tool took the mount for a share and read the rest of the
  failed block again), and at most as many succeeded as in the clean run,
  plus one for each page the walk needs in the rest of the block that
  failed (from the page where its first failed request began), plus
  GOOD_READS_SLACK.

    bad_pages.py [--share] FAULTFS WALK_MODEL TOOL [ARGUMENT...]

With --share, every request takes a NAS's round trip, so that the tool
takes the mount for a share in every run and reads the rest of a failed
block again; some runs must show it.

TOOL and its arguments are the command that runs the tool. The folder is
mounted once, and each run's movie is written into the source under a
name of its own. Ends with a line such as `460 pages, 899 runs, F failed
reads, G good reads (most in a run M of a limit of L, tightest T of U), the
rest read again in R, 0 violations`: the reads those of the runs with a bad
page, M and L the good reads and limit of the run that made the most, T and
U those of the run with the least room under its limit, R the runs that
read the rest of a failed block again.
"""
import collections
import json
import os
import re
import subprocess
import sys
import tempfile

# sweep.py is imported from beside this file, and leaves no cache there.
sys.dont_write_bytecode = True
import sweep  # noqa: E402  (the card's atoms, the mount, the tool's run)

PAGE = 4096
# Pages tried on each side of those that hold bytes the walk needs: media
# that a block of headers reads into, and media no read reaches.
AROUND = 3
# What a bad page may cost: the read of a block that reaches it, one that
# begins in it where the walk needs a byte of it, and the page read again
# alone.
MAX_FAILED_READS = 3
# Where the tool took the mount for a share (with --share, or where a busy
# machine made its requests take the 0.2 ms of a share's round trip), it
# reads the rest of the failed block again in one read once the page it
# needs reads, before it goes a page at a time: one failed read more where
# the bad page lies in that rest.
REST_READ_AGAIN = 1
# What a bad page may cost in good reads beyond the clean run's and a page
# read alone for each page the walk needs in the rest of the failed block:
# the blocks after that rest, which the plan sizes from a page's window
# rather than the failed block's, may be cut into a request or two more.
GOOD_READS_SLACK = 2
# A NAS's round trip, for --share: well over the 0.2 ms from which the tool
# takes storage for a share, however quick the machine.
SHARE_ROUND_TRIP_US = 500
# The two ways a page fails, as the file names tell faultfs.
MARKERS = ["bad-at", "bad-whole-at"]

# Tracks of a large "moov": some 440 KB of headers, dense enough that the
# walk reads them in blocks of up to some 260 KB, three requests each.
TRACKS = 3300
# An entry in the first track, read by the first block, one every so many
# tracks after it, inside the large blocks, and one in the last: where a
# walk ended shows in the entries it reported and rewrote.
ENTRY_EVERY = 600
FLAGS = [0x7, 0xB, 0x3, 0xD, 0x8000000B, 0x2, 0x1000F]


def large_moov():
    entries = iter(FLAGS)
    filler = sweep.trak(sweep.sample_entry(b"avc1"))
    tracks = [sweep.trak(sweep.sample_entry(b"tmcd", next(entries))) if i % ENTRY_EVERY == 0 or i == TRACKS
              else filler for i in range(TRACKS + 1)]
    return sweep.atom(b"moov", b"".join(tracks))


MEDIA = sweep.atom(b"mdat", bytes(64 * 1024))
SMALL_MOOV = sweep.atom(b"moov", sweep.trak(sweep.sample_entry(b"tmcd", 0xB)))
SMALL_MEDIA_AT = len(sweep.ftyp()) + len(SMALL_MOOV) + 8

# name: (movie, positions whose pages are tried beside those of the
# headers). The small "moov" and the header of the media after it lie in
# the first block the walk reads, which reaches on into the media: a bad
# page there, 8 KiB into it, is one the walk never needs.
MOVIES = {
    "headers-first": (sweep.ftyp() + large_moov() + MEDIA, []),
    "media-first": (sweep.ftyp() + MEDIA + large_moov(), []),
    "small": (sweep.ftyp() + SMALL_MOOV + sweep.atom(b"mdat", bytes(256 * 1024)),
              [SMALL_MEDIA_AT + 8 * 1024]),
}


def spans_of(walk_model, path):
    """[start, end) of the bytes the walk needs."""
    out = subprocess.run([walk_model, path], stdout=subprocess.PIPE, check=True).stdout
    return json.loads(out)["spans"]


def needs(spans, page):
    return any(start < page + PAGE and end > page for start, end in spans)


def pages_needed(spans, start, end):
    return sum(1 for page in range(start - start % PAGE, end, PAGE) if needs(spans, page))


def failed_block_end(clean_reads, page):
    """Where the clean run's read that first reached page ended: the request
    that reached it and those after it that faultfs logs as going on from
    it, which the kernel cut the same read into (a block that begins where
    the one before it ended is taken as part of it, which only widens the
    limit). None when no read reached it."""
    for i, read in enumerate(clean_reads):
        if read.offset < page + PAGE and read.offset + read.moved > page:
            end = read.offset + read.moved
            for after in clean_reads[i + 1:]:
                if not after.continued:
                    break
                end = after.offset + after.moved
            return end
    return None


def good_reads_limit(spans, clean_reads, page, failed_at):
    """The most good reads a run with a bad page at page may make, its first
    failed request at failed_at (None when none failed): the clean run's,
    one for each page the walk needs from the page of failed_at to the end
    of the clean run's read that reached the bad page, which the reader
    reads a page at a time, and the slack."""
    end = failed_block_end(clean_reads, page)
    rest = pages_needed(spans, failed_at, end) if failed_at is not None and end is not None else 0
    return len(clean_reads) + rest + GOOD_READS_SLACK


def pages_to_try(spans, length, extra):
    last = (length - 1) // PAGE * PAGE
    pages = set(p - p % PAGE for p in extra)
    for start, end in spans:
        first = start - start % PAGE - AROUND * PAGE
        pages.update(range(max(first, 0), min(end - 1 + AROUND * PAGE, last) + 1, PAGE))
    return sorted(pages)


# A read request of faultfs's log: where, how many bytes it asked for and
# gave (an error's negative number when it failed); continued when it began
# where the one before it on the same open file ended.
Read = collections.namedtuple("Read", "offset asked moved continued")


def page_read_alone(read, length):
    """Whether a request has the shape of a page read alone: a page's start,
    and a page or the rest of the file asked for."""
    return read.offset % PAGE == 0 and read.asked == min(PAGE, length - read.offset)


def rest_read_again(reads, length):
    """Whether the rest of a failed block was read again, as the tool does on
    a share once a page read alone after the failure gives bytes: the
    request after that page, without a page's shape, begins where the last
    failed request began, where the block stopped giving; or, where the
    block gave nothing (its failed request began in that page), at the
    page's end."""
    failed = None
    for before, read in zip(reads, reads[1:]):
        if before.moved < 0:
            failed = before
        if failed is None or before.moved <= 0 or not page_read_alone(before, length):
            continue
        page_end = before.offset + before.moved
        if page_read_alone(read, length):
            continue
        gave_nothing = before.offset <= failed.offset < page_end
        if read.offset == failed.offset or (gave_nothing and read.offset == page_end):
            return True
    return False


class Storage:
    """The mount, its source, and faultfs's log, read on from where the
    last run left it."""

    def __init__(self, faultfs, tool, work, share):
        self.tool = tool
        self.source = os.path.join(work, "source")
        os.mkdir(self.source)
        self.log = os.path.join(work, "log")
        options = "log=" + self.log
        if share:
            options += ",rtt_us=%d" % SHARE_ROUND_TRIP_US
        self.mount = sweep.Mount(faultfs, self.source, options)
        self.log_read = 0
        self.runs = 0

    def close(self):
        self.mount.close()

    def new_log_lines(self):
        with open(self.log) as f:
            f.seek(self.log_read)
            text = f.read()
            self.log_read = f.tell()
        return text.splitlines()

    def run(self, name, movie):
        """The tool on movie, named name: its status, its report with the
        movie's path as MOVIE and the movie's bytes afterwards; and its read
        requests of the movie."""
        self.runs += 1
        with open(os.path.join(self.source, name), "wb") as f:
            f.write(movie)
        self.new_log_lines()
        path = os.path.join(self.mount.path, name)
        status, report = sweep.run_tool(self.tool, [path])
        reads = []
        for line in self.new_log_lines():
            m = sweep.REQUEST.match(line)
            if m and m.group(1) == "read" and m.group(2) == "/" + name:
                reads.append(Read(int(m.group(3)), int(m.group(4)), int(m.group(5)),
                                  line.endswith(" continued")))
        with open(os.path.join(self.source, name), "rb") as f:
            after = f.read()
        os.remove(os.path.join(self.source, name))
        return (status, report.replace(path, "MOVIE"), after), reads


REWRITTEN = re.compile(r"^ *([0-9a-f]+):[0-9a-f]+ [0-9a-f]+$")


def walked(outcome):
    """What a run did, in short: the flags fields it rewrote and how it
    ended."""
    status, report, _ = outcome
    rewritten = [m.group(1) for m in map(REWRITTEN.match, report.splitlines()) if m]
    ended = "read failed" if "read failed" in report else "walked it all"
    return "status %s, rewrote %s, %s" % (status, " ".join(rewritten) or "nothing", ended)


def differences(got, expected):
    return " and ".join(what for what, a, b in zip(("status", "report", "bytes"), got, expected) if a != b)


def main():
    args = sys.argv[1:]
    share = args[0] == "--share"
    if share:
        args = args[1:]
    faultfs, walk_model, tool = args[0], args[1], args[2:]
    pages = runs = failed_reads = good_reads = rests_read = violations = 0
    costs = []  # (good reads, their limit) of each run with a bad page
    with tempfile.TemporaryDirectory(prefix="bad-pages-") as work:
        storage = Storage(faultfs, tool, work, share)
        try:
            for name, (movie, extra) in MOVIES.items():
                with open(os.path.join(work, name), "wb") as f:
                    f.write(movie)
                spans = spans_of(walk_model, os.path.join(work, name))
                clean, clean_reads = storage.run(name + ".mov", movie)
                if clean[0] != 0 or "read failed" in clean[1] or clean[2] == movie:
                    print("%s: the clean run failed or changed nothing: %s" % (name, walked(clean)))
                    return 1
                for marker, page in ((m, p) for m in MARKERS for p in pages_to_try(spans, len(movie), extra)):
                    pages += 1
                    got, reads = storage.run("%s.%s-%d.mov" % (name, marker, page), movie)
                    failed = [r for r in reads if r.moved < 0]
                    good = len(reads) - len(failed)
                    limit = good_reads_limit(spans, clean_reads, page, failed[0].offset if failed else None)
                    failed_reads += len(failed)
                    good_reads += good
                    costs.append((good, limit))
                    found = []
                    if needs(spans, page):
                        expected, _ = storage.run("%s.ends-at-%d.mov" % (name, page), movie)
                        if "read failed" not in expected[1]:
                            found.append("the walk needs a byte of the page, but the run whose reads "
                                         "end at it walked it all")
                        against = "the run whose reads end at the page"
                    else:
                        expected = clean
                        against = "the clean run, as the walk needs no byte of the page"
                    if got != expected:
                        found.append("%s: not as in %s\n    this run: %s\n    that run: %s" % (
                            differences(got, expected), against, walked(got), walked(expected)))
                    rest = rest_read_again(reads, len(movie))
                    rests_read += rest
                    max_failed = MAX_FAILED_READS + (REST_READ_AGAIN if rest else 0)
                    if len(failed) > max_failed:
                        found.append("%d read requests failed, more than %d" % (len(failed), max_failed))
                    if good > limit:
                        found.append("%d good read requests, more than %d" % (good, limit))
                    if found:
                        violations += 1
                        print("VIOLATION with %s.%s-%d.mov (page 0x%x)" % (name, marker, page, page))
                        for f in found:
                            print("  " + f)
            runs = storage.runs
        finally:
            storage.close()
    most = max(costs)
    tightest = min(costs, key=lambda cost: cost[1] - cost[0])
    print("%d pages, %d runs, %d failed reads, %d good reads (most in a run %d of a limit of %d, "
          "tightest %d of %d), the rest read again in %d, %d violations" %
          ((pages, runs, failed_reads, good_reads) + most + tightest + (rests_read, violations)))
    if share and rests_read == 0:
        print("on the share, no run read the rest of a failed block again")
        return 1
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
