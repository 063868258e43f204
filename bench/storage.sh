#!/usr/bin/env bash
# What tmcdflags costs on the storage where movies live, where a read costs
# a round trip whatever its size, plus its bytes at the link's speed: this
# checkout beside ed6723c (one 64 KiB window) and 85e25d3 (reads that
# follow the walk).
#
#   bench/storage.sh [source-dir]
#
# 1. Priced: what each tool reads and writes of each movie, on three
#    profiles: local (0.02 ms, 2000 MB/s), NAS (0.5 ms, 117 MB/s) and WAN
#    (20 ms, 12 MB/s), from its system calls under strace. This checkout's
#    reader times its reads and chooses by what the storage costs, so it
#    runs through tests/faultfs at each profile's round trip and bandwidth,
#    on each movie alone ("this") and on each after another movie of the
#    same run ("run": it has learnt the storage's costs, as on the second
#    movie of a card); the older readers choose the same at any speed, and
#    run once on the local disk. Every read and write of the movie costs a round trip and
#    its bytes (a read that returns 0 too), every call that names the
#    movie (open, stat) a round trip, the close of a movie that was written
#    one (the flush); calls on the descriptor alone (fstat, lseek, fcntl)
#    nothing. Each is shown over the floor: the
#    bytes of the fields the walk reads (as the reference walk of
#    tests/fuzz/reference_walk.h, which the fuzz target holds the tool to,
#    records them; bench/walk_model.cpp prints them), each gap between them
#    read through or jumped with a new read, whichever is cheaper, and a
#    round trip for the open, the first read, each flags field read again
#    and written, and the close.
# 2. Measured: the same tools through tests/faultfs/faultfs.c, which
#    delays each request like a NAS or a WAN share, timed side by side
#    with hyperfine, with a fresh copy (flags 0xB) before each run. A sync
#    costs its round trip there and is not passed on to this machine's
#    disk (sync_not_stored): the older commits do not sync, and the
#    share's own storing is no part of the model.
#
# source-dir defaults to this checkout. The builds (Release, as shipped)
# and the movies ffmpeg makes are kept in source-dir/build-storage for the
# next run; the rest (sparse files of 64 GiB and 1 TiB among them) lives in
# a temporary folder removed on exit. Needs cmake, ffmpeg, strace,
# hyperfine, python3, git, C and C++ compilers, libfuse3 (pkg-config), fusermount3
# and /dev/fuse (as root). Some eight minutes on two cores, most of it the
# runs at a WAN's speed, and five more the first time (ffmpeg, the older
# commits under strace); STORAGE_RUNS_NAS (10) and STORAGE_RUNS_WAN (2)
# set the timed runs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "${1:-$here/..}" && pwd)
cache="$src/build-storage"
older=(ed6723c 85e25d3)
checkouts=(this "${older[@]}")
runs_nas=${STORAGE_RUNS_NAS:-10}
runs_wan=${STORAGE_RUNS_WAN:-2}

for tool in cmake ffmpeg strace hyperfine python3 git cc c++ pkg-config fusermount3; do
    command -v "$tool" >/dev/null || { echo "storage: $tool is needed" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tmcdflags-storage.XXXXXX")
mnt="$work/mnt"
# shellcheck source=bench/share.sh
. "$here/share.sh"
cleanup() {
    unmount_share "$mnt"
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$cache"
build() { # NAME SOURCE
    build_release "$cache/build-$1" "$2"
}
echo "building this checkout (${src}), ${older[*]}" >&2
build this "$src"
for commit in "${older[@]}"; do
    if [ ! -d "$cache/src-$commit" ]; then
        mkdir "$cache/src-$commit.part"
        git -C "$here/.." archive "$commit" | tar -x -C "$cache/src-$commit.part"
        mv "$cache/src-$commit.part" "$cache/src-$commit"
    fi
    build "$commit" "$cache/src-$commit"
done
exe_of() { echo "$cache/build-$1/tmcdflags"; }

build_tools "$cache"
walk_model="$cache/walk_model"
faultfs="$cache/faultfs"

# The movies ffmpeg makes, once.
made="$cache/corpus-ffmpeg"
# shellcheck source=bench/movies.sh
. "$here/movies.sh"
make_movies "$made"

echo "corpus: built from them, every flags field 0xB" >&2
mkdir "$work/pristine"
python3 "$here/storage.py" corpus "$walk_model" "$made" "$work/pristine" >&2
movies=(small prores_faststart prores_end prores_8audio hour frag500 prores_frag mdat64g frag1s moov_free
    free1m gadget spread)

# What follows from the corpus alone is kept for the next run: the floors
# and the older commits' traced runs (one of ed6723c on a gadget head takes
# a minute or two: 800,000 reads of 64 KiB under strace). A new corpus, a
# new storage.py or a new reference walk starts them again.
kept="$cache/measured"
stamp=$({
    cat "$here/storage.py" "$here/walk_model.cpp" "$here/../tests/fuzz/reference_walk.h" | sha1sum
    ls -l --time-style=+%s "$made"
} | sha1sum)
if [ "$(cat "$kept/stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$kept"
    mkdir -p "$kept"
    echo "$stamp" >"$kept/stamp"
fi
if [ ! -s "$kept/floors.json" ]; then
    echo "floors: the walk's fields in each movie" >&2
    python3 "$here/storage.py" floors "$walk_model" "$work/pristine" "$kept/floors.part.json"
    mv "$kept/floors.part.json" "$kept/floors.json"
fi

# 1. One traced run of each tool on each movie, a fresh copy each time,
# summed up as storage.py prices it: the older ones on the local disk,
# this checkout through faultfs at each profile's round trip and
# bandwidth.
traced() { # DIR TOOL MOVIE OUT.json [MOVIE-BEFORE.mov]
    trace_in "$work/trace" "$1" "$2" ${5:+"$5"} "$3.mov" 2>/dev/null
    python3 "$here/storage.py" summarize "$work/trace" "$3.mov" "$4.part.json"
    mv "$4.part.json" "$4.json"
    rm "$work/trace"
}
mkdir -p "$work/calls" "$work/local"
for c in "${older[@]}"; do
    mkdir -p "$kept/calls-$c"
    ln -s "$kept/calls-$c" "$work/calls/$c"
done
for c in "${older[@]}"; do
    echo "strace: $c" >&2
    for m in "${movies[@]}"; do
        [ -s "$work/calls/$c/$m.json" ] && continue
        cp --sparse=always "$work/pristine/$m.mov" "$work/local/$m.mov"
        traced "$work/local" "$(exe_of "$c")" "$m" "$work/calls/$c/$m"
        rm "$work/local/$m.mov"
    done
done
price_share="$work/price-share"
mkdir -p "$price_share" "$mnt"
for profile in "${profiles[@]}"; do
    IFS=: read -r name rtt bandwidth <<<"$profile"
    echo "strace through faultfs, $name: this checkout" >&2
    mkdir -p "$work/calls/this-$name" "$work/calls/run-$name"
    mount_share "$faultfs" "$price_share" "$mnt" "$rtt" "$bandwidth"
    for m in "${movies[@]}"; do
        cp --sparse=always "$work/pristine/$m.mov" "$price_share/$m.mov"
        traced "$mnt" "$(exe_of this)" "$m" "$work/calls/this-$name/$m"
        cp --sparse=always "$work/pristine/$m.mov" "$price_share/$m.mov"
        cp "$work/pristine/small.mov" "$price_share/before.mov"
        traced "$mnt" "$(exe_of this)" "$m" "$work/calls/run-$name/$m" before.mov
        rm "$price_share/$m.mov" "$price_share/before.mov"
    done
    fusermount3 -u "$mnt"
done
status=0
echo
python3 "$here/storage.py" price "$kept/floors.json" "$work/calls" 2 this run "${older[@]}" || status=1

# 2. Through faultfs, timed. The share is a folder of fresh copies that
# each timed run's preparation makes again.
share="$work/share"
mkdir -p "$share" "$mnt" "$work/small100"
smalls=()
for i in $(seq -w 1 100); do
    cp "$work/pristine/small.mov" "$work/small100/s$i.mov"
    smalls+=("s$i.mov")
done
cat >"$work/prepare_one" <<EOF
#!/bin/sh
cp "$work/pristine/\$1.mov" "$share/\$1.mov"
EOF
cat >"$work/prepare_small" <<EOF
#!/bin/sh
cp "$work/small100/"*.mov "$share/"
EOF
chmod +x "$work/prepare_one" "$work/prepare_small"

# time NAME RUNS PREPARE ARGUMENTS: the three tools, side by side.
time_three() {
    local name=$1 runs=$2 prepare=$3
    shift 3
    local commands=() c
    for c in "${checkouts[@]}"; do
        commands+=(-n "$c" "$(exe_of "$c") $*")
    done
    (cd "$mnt" && hyperfine -N --style basic --runs "$runs" --prepare "$prepare" \
        --export-json "$work/$name.json" "${commands[@]}" >"$work/$name.txt" 2>&1) ||
        { cat "$work/$name.txt" >&2; exit 1; }
}

for profile in NAS:500:117000000:$runs_nas WAN:20000:12000000:$runs_wan; do
    IFS=: read -r name rtt bandwidth runs <<<"$profile"
    echo "faultfs, $name: rtt_us=$rtt bandwidth=$bandwidth, $runs runs each" >&2
    mount_share "$faultfs" "$share" "$mnt" "$rtt" "$bandwidth"
    time_three "$name-prores_end" "$runs" "$work/prepare_one prores_end" prores_end.mov
    time_three "$name-frag500" "$runs" "$work/prepare_one frag500" frag500.mov
    time_three "$name-small100" "$runs" "$work/prepare_small" "${smalls[*]}"
    fusermount3 -u "$mnt"
done

python3 - "$work" "${checkouts[@]}" <<'EOF' || status=1
import json, os, sys

work, checkouts = sys.argv[1], sys.argv[2:]
print()
print("Measured through faultfs (hyperfine, mean and standard deviation in ms; fresh copy before each run;")
print("names and attributes cached 1 s, as libfuse does by default).")
print("The sync of each written movie costs a round trip, which the older commits do not pay.")
print("Goal: %s the fastest on each." % checkouts[0])
print()
head = "| %-7s | %-20s | " % ("profile", "movies") + " | ".join("%-20s" % c for c in checkouts) + " | goal |"
print(head)
print("|" + "|".join("-" * len(p) for p in head.strip("|").split("|")) + "|")
failed = 0
for profile in ("NAS", "WAN"):
    for name, what in (("prores_end", "ProRes, moov at end"), ("frag500", "500 fragments"),
                       ("small100", "100 small, named")):
        results = json.load(open(os.path.join(work, "%s-%s.json" % (profile, name))))["results"]
        means = [r["mean"] for r in results]
        cells = ["%9.1f ± %-8.1f" % (r["mean"] * 1e3, (r["stddev"] or 0) * 1e3) for r in results]
        ok = means[0] <= min(means)
        failed += not ok
        print("| %-7s | %-20s | " % (profile, what) + " | ".join("%-20s" % c for c in cells) +
              " | %s |" % ("ok  " if ok else "FAIL"))
sys.exit(1 if failed else 0)
EOF
exit $status
