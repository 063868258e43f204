#!/usr/bin/env bash
# Measures that tmcdflags costs by the atom and not by the byte, side by
# side in one run, and prints the figures with their goals. What it costs
# on a share, where each read is a round trip, is bench/storage.sh's.
#
#   bench/run.sh [source-dir]
#
# source-dir defaults to this checkout; give another worktree to measure an
# older reader the same way. Builds Release into source-dir/build-bench.
# Needs cmake, a C++ compiler, ffmpeg, ffprobe, hyperfine, strace and
# python3. Inputs live in a temporary directory (sparse files of 64 GiB and
# 1 TiB among them) that is removed on exit. Not run by CI: it takes a few
# minutes and wants a quiet machine.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "${1:-$here/..}" && pwd)
build="$src/build-bench"
work=$(mktemp -d "${TMPDIR:-/tmp}/tmcdflags-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

for tool in cmake c++ ffmpeg ffprobe hyperfine strace python3; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 2; }
done

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target tmcdflags >/dev/null
exe="$build/tmcdflags"
# The program as 1.1.0 shipped it, linked against the system's C library,
# beside the fully static one: what the static link costs, or saves. A
# source without that choice (before 1.2.0) builds its one program twice.
cmake -S "$src" -B "$build-dynamic" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DTMCDFLAGS_STATIC=OFF >/dev/null
cmake --build "$build-dynamic" --target tmcdflags >/dev/null
dynamic="$build-dynamic/tmcdflags"
# What the walk reads and where the flags lie, as the reference walk that
# the fuzz target holds the tool to has it: this script's own, whatever
# checkout it measures.
c++ -std=c++17 -O2 -I"$here/../tests/fuzz" -o "$work/walk_model" "$here/walk_model.cpp"

# A short real movie: ftyp, wide, mdat, then moov with a video track and a
# timecode track. moov after mdat lets the inputs below grow either one
# without moving a single chunk offset.
ffmpeg -v error -y -f lavfi -i testsrc=duration=1:size=160x120:rate=25 \
    -c:v mpeg4 -q:v 10 -timecode 01:00:00:00 "$work/movie.mov"

python3 - "$work" <<'EOF'
import json, os, struct, subprocess, sys

work = sys.argv[1]
movie = open(os.path.join(work, "movie.mov"), "rb").read()

def atoms(data, start, end):
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        if size == 0:
            size = end - pos
        yield pos, size, kind, header
        pos += size

top = {kind: (pos, size) for pos, size, kind, _ in atoms(movie, 0, len(movie))}
wide_pos, _ = top[b"wide"]
mdat_pos, mdat_size = top[b"mdat"]
moov_pos, moov_size = top[b"moov"]
assert wide_pos + 8 == mdat_pos and mdat_pos + mdat_size == moov_pos, "unexpected layout"
head = movie[:wide_pos]
media = movie[mdat_pos + 8:moov_pos]
moov = movie[moov_pos:]

# "wide" and the 8-byte mdat header become one 16-byte extended header, so
# the media keeps its offsets; the rest of mdat is a hole.
def with_mdat(name, mdat_length):
    with open(os.path.join(work, name), "wb") as f:
        f.write(head + struct.pack(">I4sQ", 1, b"mdat", mdat_length) + media)
        f.seek(wide_pos + mdat_length)
        f.write(moov)

with_mdat("mdat64k.mov", 64 << 10)
with_mdat("mdat64g.mov", 64 << 30)

# A hostile head: containers whose only child claims everything to the end
# of the file, so that every level walks the same bytes again, before a
# hole. The walk's work must follow the head, not the hole.
def overlapping(name, steps, length, last=b""):
    head = b""
    for _ in range(steps):
        head += struct.pack(">I4s", 24, b"moov") + struct.pack(">I4sQ", 1, b"moov", length - len(head) - 8)
    with open(os.path.join(work, name), "wb") as f:
        f.write(head + last)
        f.truncate(length)

tmcd = struct.pack(">I4s", 42, b"tmcd") + bytes(6) + struct.pack(">HIIIIBB", 1, 0, 0xB, 30000, 1001, 30, 0) + bytes(8)
overlapping("hostile64g.mov", 40, 64 << 30)
overlapping("hostile1t.mov", 30, 1 << 40, tmcd)

free_count = 1000000
free = struct.pack(">I4s", 8, b"free")
with open(os.path.join(work, "free1m.mov"), "wb") as f:
    f.write(movie[:moov_pos])
    f.write(struct.pack(">I4s", moov_size + 8 * free_count, b"moov"))
    f.write(free * free_count)
    f.write(moov[8:])

# A hostile head that makes the walk read headers again as often as its
# bound on re-reading allows, each time in two places far apart: 2n + 8
# atoms of size 4 (each read further on than any before, so each earns one
# reading again), an 8-byte free, then n gadgets of 24 bytes at base + 24k:
# a moov of size 24 holding a trak that ends at far + step * k + 100,
# holding a free that ends at far + step * k, in the hole. Each gadget
# reads its three headers again and one header in the hole: with a step of
# 8 those lie side by side, with a step of 1 KiB each lies apart from the
# last. Beside them, an ordinary head of the same length: 8-byte free
# atoms. All before a hole to 1 TiB.
gadget_count = 400000
def gadget_head(step):
    parts = [struct.pack(">I", 4) * (2 * gadget_count + 8), free]
    base = 4 * (2 * gadget_count + 8) + 8
    far = base + 24 * gadget_count + (1 << 20)
    for k in range(gadget_count):
        at = base + 24 * k
        parts.append(struct.pack(">I4sI4sI4s", 24, b"moov", far + step * k + 100 - (at + 8), b"trak",
                                 far + step * k - (at + 16), b"free"))
    return b"".join(parts)

gadget = gadget_head(8)
heads = (("gadget1t.mov", gadget), ("spread1t.mov", gadget_head(1024)),
         ("freehead1t.mov", free * (len(gadget) // 8)))
for name, head in heads:
    assert len(head) == len(gadget)
    with open(os.path.join(work, name), "wb") as f:
        f.write(head)
        f.truncate(1 << 40)

# The headers the walk reads in movie.mov, and where the flags of its
# timecode entries lie.
model = json.loads(subprocess.run([os.path.join(work, "walk_model"), os.path.join(work, "movie.mov")],
                                  check=True, stdout=subprocess.PIPE).stdout)
open(os.path.join(work, "headers_met"), "w").write(str(model["headers"]))
flags_at = model["entries"]

# The movie with its timecode flags 0, and 0xB as the tool must rewrite.
assert len(flags_at) == 1, "unexpected timecode entries"
open(os.path.join(work, "flags_at"), "w").write(str(flags_at[0]))
for name, flags in (("flags0.mov", 0), ("flagsb.mov", 0xB)):
    patched = bytearray(movie)
    patched[flags_at[0]:flags_at[0] + 4] = struct.pack(">I", flags)
    open(os.path.join(work, name), "wb").write(patched)
EOF

mkdir "$work/batch"
batch=()
for i in $(seq 1000); do
    cp "$work/movie.mov" "$work/batch/$i.mov"
    batch+=("$i.mov")
done
# One run first: the tool edits in place, and every timed run should find
# the movies in the same state.
(cd "$work/batch" && "$exe" "${batch[@]}" 2>/dev/null)
for m in movie mdat64k mdat64g free1m hostile64g hostile1t; do "$exe" "$work/$m.mov" 2>/dev/null; done
# Writing the inputs back to disk would otherwise go on during the first
# timings, and weigh on one side of a comparison only.
sync

ffprobe_one=(ffprobe -v error -show_entries stream_tags=timecode)

# compare NAME RUNS COMMAND... : one hyperfine run over the commands, in order.
compare() {
    local name=$1 runs=$2
    shift 2
    hyperfine -N --style basic --warmup 10 --min-runs "$runs" \
        --export-json "$work/$name.json" "$@" >"$work/$name.txt" 2>&1 ||
        { cat "$work/$name.txt" >&2; exit 1; }
}

cd "$work"
compare size 300 "$exe mdat64g.mov" "$exe mdat64k.mov"
compare floor 300 "$exe movie.mov" "head -c 16 movie.mov"
(cd batch && compare batch 30 "$exe ${batch[*]}" "${ffprobe_one[*]} 1.mov")
(cd batch && compare folder 30 "$exe ." "$exe ${batch[*]}")
compare static 300 "$exe movie.mov" "$dynamic movie.mov"
(cd batch && compare static_batch 30 "$exe ${batch[*]}" "$dynamic ${batch[*]}")
compare atoms 10 "$exe free1m.mov" "${ffprobe_one[*]} free1m.mov"
compare hostile64g 100 "$exe hostile64g.mov" "$exe movie.mov"
compare hostile1t 100 "$exe hostile1t.mov" "$exe movie.mov"
compare gadget 10 "$exe gadget1t.mov" "$exe freehead1t.mov"
compare spread 10 "$exe spread1t.mov" "$exe freehead1t.mov"

# What storing a rewritten flags field costs on the disk that holds $work,
# where a sync waits for the device to store the write: the same movie with
# flags 0xB (read, its flags read again, written and stored before the
# close) beside flags 0 (read only), each with its flags put back and
# stored before every run; and the flush alone, dd writing 4 bytes with and
# without conv=fdatasync.
flags_at=$(cat flags_at)
cp flagsb.mov written.mov
cp flags0.mov unwritten.mov
put_flags() { # NAME FLAGS-AS-PRINTF-OCTAL: a script that puts them in NAME.mov
    printf '#!/bin/sh\nprintf %s | dd of=%s bs=1 seek=%s conv=notrunc,fdatasync status=none\n' \
        "'$2'" "$work/$1.mov" "$flags_at" >"$work/put_$1"
    chmod +x "$work/put_$1"
}
put_flags written '\000\000\000\013'
put_flags unwritten '\000\000\000\000'
compare store 100 --prepare "$work/put_written" --prepare "$work/put_unwritten" \
    "$exe written.mov" "$exe unwritten.mov"
head -c 4 /dev/zero >flush.bin
compare flush 100 "dd if=flush.bin of=flush.bin.out bs=4 conv=notrunc,fdatasync status=none" \
    "dd if=flush.bin of=flush.bin.out bs=4 conv=notrunc status=none"

strace -f -c -o "$work/atoms.strace" "$exe" free1m.mov 2>/dev/null
# Once each: the first run rewrites the flags of flagsb.mov.
for m in flags0 flagsb; do
    strace -e trace=openat,read,pread64 -o "$work/$m.strace" "$exe" $m.mov 2>/dev/null
done

python3 - "$work" "$src" "$exe" "$dynamic" <<'EOF'
import json, os, re, subprocess, sys, time

work, src, exe, dynamic = sys.argv[1:5]

def ratio(name):
    results = json.load(open(os.path.join(work, name + ".json")))["results"]
    a, b = results[0]["median"], results[1]["median"]
    return a / b, "%.3f / %.3f ms" % (a * 1e3, b * 1e3)

def difference(name):
    results = json.load(open(os.path.join(work, name + ".json")))["results"]
    return (results[0]["median"] - results[1]["median"]) * 1e3

file_system = subprocess.run(["stat", "-f", "-c", "%T", work], stdout=subprocess.PIPE,
                             universal_newlines=True).stdout.strip()

def syscalls():
    text = open(os.path.join(work, "atoms.strace")).read()
    return int(re.search(r"^\S+\s+\S+\s+\S+\s+(\d+)\s+(?:\d+\s+)?total$", text, re.M).group(1))

# reads on the movie's own descriptor (read, or pread64 at an offset), not
# the loader's: how many, and the bytes they returned
def movie_reads(name):
    fd, count, got = None, 0, 0
    for line in open(os.path.join(work, name + ".strace")):
        m = re.match(r'openat\(.*"%s\.mov".*= (\d+)$' % name, line)
        if m:
            fd = m.group(1)
        elif fd is not None and re.match(r"p?read(64)?\(%s," % fd, line):
            count += 1
            got += int(line.rsplit("= ", 1)[1])
    return count, got

headers_met = int(open(os.path.join(work, "headers_met")).read())
rows = []
def row(figure, shown, goal, ok):
    rows.append((figure, shown, goal, "-" if ok is None else "PASS" if ok else "FAIL"))

r, t = ratio("size")
row("64 GiB mdat / 64 KiB mdat", "%.2f (%s)" % (r, t), "<= 1.10", r <= 1.10)
r, t = ratio("floor")
row("one movie / head -c 16", "%.2f (%s)" % (r, t), "<= 1.5", r <= 1.5)
r, t = ratio("batch")
row("1,000 movies / ffprobe of one", "%.2f (%s)" % (r, t), "< 1.0", r < 1.0)
r, t = ratio("folder")
row("folder of 1,000 movies / the 1,000 named", "%.2f (%s)" % (r, t), "<= 1.10", r <= 1.10)
r, t = ratio("static")
row("one movie, static / dynamic program", "%.2f (%s)" % (r, t), "<= 1.10", r <= 1.10)
r, t = ratio("static_batch")
row("1,000 movies, static / dynamic program", "%.2f (%s)" % (r, t), "<= 1.10", r <= 1.10)
size = os.path.getsize(exe)
row("size of the static program", "%d bytes (dynamic: %d)" % (size, os.path.getsize(dynamic)),
    "<= 1 MiB", size <= 1 << 20)
r, t = ratio("atoms")
row("1,000,000 free atoms / ffprobe", "%.3f (%s)" % (r, t), "<= 0.2", r <= 0.2)
r, t = ratio("hostile64g")
row("hostile head + 64 GiB hole / one movie", "%.2f (%s)" % (r, t), "<= 2", r <= 2)
r, t = ratio("hostile1t")
row("hostile head + 1 TiB hole / one movie", "%.2f (%s)" % (r, t), "<= 2", r <= 2)
n = syscalls()
row("system calls, 1,000,000 free atoms", str(n), "<= 10,000", n <= 10000)
r, t = ratio("gadget")
row("gadget head + 1 TiB hole / free head", "%.2f (%s)" % (r, t), "<= 10", r <= 10)
# Each of its headers in the hole costs a seek and a small read: the
# reader bounds a hostile head by that, and not by a smaller factor.
r, t = ratio("spread")
row("spread gadget head + 1 TiB hole / free head", "%.2f (%s)" % (r, t), "<= 100", r <= 100)
# No goal: what the disk takes to store a write is the disk's.
for name, figure in (("store", "one movie written (flags 0xB) / only read (0)"),
                     ("flush", "dd of 4 bytes, with / without fdatasync")):
    r, t = ratio(name)
    row("%s on %s" % (figure, file_system), "%.2f (%s, %+.3f ms)" % (r, t, difference(name)), "shown", None)
for name, flags in (("flags0", "0"), ("flagsb", "0xB")):
    n, _ = movie_reads(name)
    row("reads of the movie, flags %s" % flags, "%d (%d headers)" % (n, headers_met), "<= 10", n <= 10)

print("tmcdflags from %s, %s, %d cores; ratios of median times, side by side"
      % (src, time.strftime("%Y-%m-%d %H:%M %Z"), os.cpu_count()))
widths = [max(len(str(r[i])) for r in rows + [("figure", "measured", "goal", "result")]) for i in range(4)]
def line(cells):
    return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
print(line(("figure", "measured", "goal", "result")))
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in rows:
    print(line(r))
sys.exit(0 if all(r[3] != "FAIL" for r in rows) else 1)
EOF
