#!/usr/bin/env bash
# Builds the libFuzzer target with clang and fuzzes the walk and patch for a
# bounded time, from the committed corpus and every regression file, with
# the atom-type dictionary. Fails when the fuzzer finds a crash, a check
# failure, a leak or an input slower than 10 s; the input is left in
# BUILD/fuzz-work/artifacts/ (copy it to tests/corrupt/, named after what
# it found).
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
mkdir -p "$work/corpus" "$work/artifacts"
"$build/tests/fuzz/walk_fuzz" "$work/corpus" "$root/tests/fuzz/corpus" "$root/tests/corrupt" \
    -dict="$root/tests/fuzz/qt.dict" -max_total_time="$seconds" -timeout=10 -max_len=4096 \
    -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$@"
