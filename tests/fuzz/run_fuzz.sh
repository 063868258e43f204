#!/usr/bin/env bash
# Builds the libFuzzer target with clang and fuzzes the walk and patch for a
# bounded time, from the committed corpus and every regression file, with
# the atom-type dictionary, in two runs:
# - for SECONDS over the scratch file as it is, memory, which the reader
#   takes for a local disk, with inputs of up to 4 KiB;
# - then for half as long over a modelled WAN share
#   (TMCDFLAGS_FUZZ_STORAGE=wan, see walk_fuzz.cpp), with inputs of up to
#   512 KiB: there the reader reads gaps through, grows its blocks to
#   megabytes and bets on reading ahead, past a first read that takes a
#   movie of a few kilobytes whole. The seeds of a few hundred KB lead the
#   fuzzer there.
# Fails when the fuzzer finds a crash, a check failure, a leak or an input
# slower than 10 s; the input is left in BUILD/fuzz-work/artifacts/, its
# name beginning with wan- when the second run found it, which fails again
# with TMCDFLAGS_FUZZ_STORAGE=wan in the environment. Copy it to
# tests/corrupt/, named after what it found: CTest replays that folder in
# both ways (fuzz_replay, fuzz_replay_wan).
#   tests/fuzz/run_fuzz.sh [SECONDS [libFuzzer options...]]
# SECONDS defaults to 120; BUILD is $TMCDFLAGS_FUZZ_BUILD or build-fuzz.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-120}
shift $(($# > 0 ? 1 : 0))
build=${TMCDFLAGS_FUZZ_BUILD:-$root/build-fuzz}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DTMCDFLAGS_FUZZ=ON >/dev/null
cmake --build "$build" --target walk_fuzz

# New inputs go to the first directory, never into the committed ones.
work=$build/fuzz-work
mkdir -p "$work/corpus" "$work/corpus-wan" "$work/artifacts"
"$build/tests/fuzz/walk_fuzz" "$work/corpus" "$root/tests/fuzz/corpus" "$root/tests/corrupt" \
    -dict="$root/tests/fuzz/qt.dict" -max_total_time="$seconds" -timeout=10 -max_len=4096 \
    -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$@"

TMCDFLAGS_FUZZ_STORAGE=wan \
"$build/tests/fuzz/walk_fuzz" "$work/corpus-wan" "$root/tests/fuzz/corpus" "$root/tests/corrupt" \
    -dict="$root/tests/fuzz/qt.dict" -max_total_time=$(((seconds + 1) / 2)) -timeout=10 \
    -max_len=524288 -artifact_prefix="$work/artifacts/wan-" -print_final_stats=1 "$@"
