#!/usr/bin/env bash
# What a failed read costs on each storage profile: a share's hiccup (a
# read request or two dropped, then answered) and a bad page, in read
# calls and modelled time, for each checkout named, side by side.
#
#   bench/failures.sh [source-dir...]
#
# The movies are bench/storage.sh's corpus and three shapes common on shares (120 s
# with 16 PCM audio tracks and its moov of 217 KB at the end; 40 s in 1 s
# fragments; 3,000 small tracks in a 1 MB moov after 8 MiB of media). Each
# runs through tests/faultfs at the local, NAS and WAN profiles' round trip
# and bandwidth, on a fresh copy with flags 0xB, under strace: clean; then
# with the first two read requests that reach one byte of the clean run's
# largest read failing (faultfs's hiccup-at: its middle byte, then its
# first); then with the page that holds the middle byte bad (bad-at) and
# bad for every request that reaches it (bad-whole-at). Each run is priced
# as storage.py prices it: every read call a round trip and its bytes, a
# failed one a round trip, the write, the close and the calls that name
# the movie a round trip each. A hiccup's run should cost at most the clean
# one's, 4 round trips more and a tenth, on a share, and leave its report
# and bytes. Exits 1 where the first checkout does not, with the read
# calls of both runs; a hiccup whose two requests were the block's first
# and the page read after it, which reads as a bad page, is listed apart.
#
# source-dir defaults to this checkout; each is built as bench/storage.sh
# builds it (Release, in source-dir/build-storage/build-this). The movies,
# walk_model and faultfs are kept in this checkout's build-failures, the
# last run's results in build-failures/runs; the corpus (sparse files of
# 64 GiB and 1 TiB among them) lives in a temporary folder removed on exit.
# Needs what bench/storage.sh needs but hyperfine. Some seven minutes on
# two cores for two checkouts, most of it the spread gadget head over a
# WAN (400 MB read through at 12 MB/s); two more the first time (ffmpeg).
# FAILURES_MOVIES (all) names the movies to run, as "small tracks3000".
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache="$here/../build-failures"
sources=()
for s in "${@:-$here/..}"; do sources+=("$(cd "$s" && pwd)"); done

for tool in cmake ffmpeg strace python3 git cc c++ pkg-config fusermount3; do
    command -v "$tool" >/dev/null || { echo "failures: $tool is needed" >&2; exit 2; }
done

# shellcheck source=bench/share.sh
. "$here/share.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tmcdflags-failures.XXXXXX")
mnt="$work/mnt"
share="$work/share"
cleanup() {
    unmount_share "$mnt"
    rm -rf "$work"
}
trap cleanup EXIT

# Each checkout by its commit, as the table names it.
checkouts=()
for s in "${sources[@]}"; do
    c=$(git -C "$s" rev-parse --short HEAD)
    echo "building $c ($s)" >&2
    build_release "$s/build-storage/build-this" "$s"
    checkouts+=("$c")
done
exe_of() { # INDEX
    echo "${sources[$1]}/build-storage/build-this/tmcdflags"
}

mkdir -p "$cache"
build_tools "$cache"

made="$cache/corpus-ffmpeg"
# shellcheck source=bench/movies.sh
. "$here/movies.sh"
make_movies "$made" "$here/../build-storage/corpus-ffmpeg"
# shellcheck disable=SC2046 # the helpers print words
{
    # 2,880 chunks in each audio track.
    make_movie "$made" "" camera16 $(video 120 320x180 24) $(tones 120 16 2000) -c:v prores_ks
    make_movie "$made" "" frag67k $(video 40 320x180 25) -c:v mpeg4 -q:v 20 -g 1 -movflags frag_keyframe \
        -min_frag_duration 1000000
}

echo "corpus: bench/storage.py's and three shapes common on shares, every flags field 0xB" >&2
mkdir "$work/pristine"
python3 "$here/storage.py" corpus "$cache/walk_model" "$made" "$work/pristine" >&2
python3 "$here/failures.py" corpus "$cache/walk_model" "$made" "$work/pristine" >&2
if [ -n "${FAILURES_MOVIES:-}" ]; then
    read -r -a movies <<<"$FAILURES_MOVIES"
else
    movies=()
    for m in "$work/pristine"/*.mov; do movies+=("$(basename "$m" .mov)"); done
fi

# run INDEX MOVIE CASE [MARKER]: checkout INDEX on a fresh copy of MOVIE
# named with faultfs's MARKER, as CASE: its trace, its report, and the
# copy's name and the exit status for failures.py.
run() {
    local file="$2${4:+.$4}.mov" out="$runs/${checkouts[$1]}/$profile/$2.$3" status=0
    cp --sparse=always "$work/pristine/$2.mov" "$share/$file"
    trace_in "$out.trace" "$mnt" "$(exe_of "$1")" "$file" 2>"$out.report" || status=$?
    echo "$file $status" >"$out.run"
    rm "$share/$file"
}

# The offset and length of the largest read a traced run made.
largest_read() { # TRACE
    sed -nE 's/^([0-9]+ +)?pread64\(.*, ([0-9]+)\) += ([0-9]+)$/\3 \2/p' "$1" | sort -n | tail -1
}

runs="$cache/runs"
rm -rf "$runs"
mkdir -p "$share" "$mnt"
start=$SECONDS
for profile in "${profiles[@]}"; do
    IFS=: read -r profile rtt bandwidth <<<"$profile"
    echo "faultfs, $profile: rtt_us=$rtt bandwidth=$bandwidth" >&2
    mount_share "$cache/faultfs" "$share" "$mnt" "$rtt" "$bandwidth"
    for m in "${movies[@]}"; do
        for i in "${!checkouts[@]}"; do
            mkdir -p "$runs/${checkouts[$i]}/$profile"
            run "$i" "$m" clean
            read -r length offset < <(largest_read "$runs/${checkouts[$i]}/$profile/$m.clean.trace")
            middle=$((offset + length / 2))
            run "$i" "$m" hiccup "hiccup-at-$middle"
            run "$i" "$m" hiccup-first "hiccup-at-$offset"
            run "$i" "$m" bad "bad-at-$middle"
            run "$i" "$m" bad-whole "bad-whole-at-$middle"
        done
    done
    fusermount3 -u "$mnt"
done
echo "runs: $((SECONDS - start)) s" >&2

echo
python3 "$here/failures.py" table "$runs" "${checkouts[@]}"
