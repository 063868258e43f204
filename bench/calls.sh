#!/usr/bin/env bash
# What each program asks a movie's storage for: the Linux program's system
# calls beside the Windows exe's Win32 calls, on every movie of the storage
# corpus and on a card folder. Most users run the exe, on NAS and SMB
# shares, so its calls are counted for every release as the Linux
# program's are.
#
#   bench/calls.sh [source-dir]
#
# Counted: the calls that concern the movie and may reach a share, that
# is every call that names it or is made on its descriptor or handle,
# except those a share's client answers on the machine alone (see
# bench/calls.py). Calls, not round trips: an SMB2 client answers some
# from what the open returned or from its cache, but fewer calls never
# cost more. Each movie is a fresh copy with flags 0xB, so each is
# written:
# - the Linux program (Release, static, as shipped) under strace -f -y;
# - the exe (Release, 64-bit, under wine64: this kernel runs no 32-bit
#   programs, and the 32-bit exe is built from the same sources against
#   the same C runtime, msvcrt) under WINEDEBUG=+relay, the whole under
#   strace -f -y, which holds both the relay lines and what Wine asked the
#   kernel for inside each call: the offsets of the exe's reads. The
#   reader times its reads and reads ahead on slow storage, and the relay
#   trace makes every call take milliseconds: the exe run is the test
#   build tmcdflags_seam.exe with its reader's clock stopped
#   (TMCDFLAGS_CLOCK=stopped, tests/windows/fault_seam.cpp), which makes
#   the choices of a local disk, as the Linux program does here, and no
#   other call;
# - the 32-bit exe's import table, which must hold the calls the 64-bit
#   exe made.
# The goal: the exe makes no more calls than the Linux program, reads and
# writes the same bytes at the same offsets, and leaves the same movie
# and report. Exits 1 when it does not.
#
# source-dir defaults to this checkout. The builds, the Wine prefix and
# the movies ffmpeg makes are kept in source-dir/build-bench (the movies
# are those of bench/storage.sh, taken from build-storage when it has
# them); the corpus (sparse files of 64 GiB and 1 TiB among them) lives
# in a temporary folder removed on exit, and the last run's traces in
# build-bench/traces. Needs cmake, a C++ compiler, MinGW-w64 (x86_64 and
# i686), wine64, ffmpeg, strace and python3. Some 30 seconds on two
# cores, a minute and a half the first time (builds, ffmpeg, the Wine
# prefix).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "${1:-$here/..}" && pwd)
cache="$src/build-bench"
wine_dir=/usr/lib/wine
wine=$(command -v wine64 || echo "$wine_dir/wine64")
wineserver=$(command -v wineserver || echo "$wine_dir/wineserver")

for tool in cmake c++ x86_64-w64-mingw32-g++ i686-w64-mingw32-g++ x86_64-w64-mingw32-objdump ffmpeg strace python3; do
    command -v "$tool" >/dev/null || { echo "calls: $tool is needed" >&2; exit 2; }
done
for tool in "$wine" "$wineserver"; do
    [ -x "$tool" ] || { echo "calls: $tool is needed" >&2; exit 2; }
done

export WINEPREFIX="$cache/wineprefix"
export WINEDLLOVERRIDES=winemenubuilder.exe=d
# Wine turns the Unix command line into UTF-16 through the locale.
export LC_ALL=C.UTF-8
stop_wine() {
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    "$wineserver" -w </dev/null >/dev/null 2>&1 || true
}

work=$(mktemp -d "${TMPDIR:-/tmp}/tmcdflags-calls.XXXXXX")
cleanup() {
    stop_wine
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$cache"
echo "building this checkout (${src}): Linux program, 64-bit and 32-bit exe" >&2
cmake -S "$src" -B "$cache/build-linux" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$cache/build-linux" --target tmcdflags -j2 >/dev/null
cmake -S "$src" -B "$cache/build-win64" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DTMCDFLAGS_FAULT_SEAM=ON --toolchain "$src/cmake/toolchain-mingw-x86_64.cmake" >/dev/null
cmake --build "$cache/build-win64" --target tmcdflags_seam -j2 >/dev/null
# Only its import table is read: the calls it can make.
cmake -S "$src" -B "$cache/build-win32" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    --toolchain "$src/cmake/toolchain-mingw-i686.cmake" >/dev/null
cmake --build "$cache/build-win32" --target tmcdflags -j2 >/dev/null

walk_model="$cache/walk_model"
c++ -std=c++17 -O2 -Wall -Wextra -Wconversion -Wshadow -I"$here/../tests/fuzz" \
    -o "$walk_model" "$here/walk_model.cpp"

# The movies of bench/storage.sh, once, from its cache where they are there.
made="$cache/corpus-ffmpeg"
# shellcheck source=bench/movies.sh
. "$here/movies.sh"
make_movies "$made" "$src/build-storage/corpus-ffmpeg"

echo "corpus: built from them, every flags field 0xB" >&2
mkdir "$work/corpus"
python3 "$here/storage.py" corpus "$walk_model" "$made" "$work/corpus" >&2

# A server of our own for the whole run, started before any Wine program
# with nothing of ours on its descriptors; the prefix is made on first use
# and kept. Its first program starts Wine's own services without the relay
# trace.
echo "wine: $WINEPREFIX" >&2
mkdir -p "$WINEPREFIX"
stop_wine
"$wineserver" -p </dev/null >/dev/null 2>&1
WINEDEBUG=-all "$wine" cmd /c exit </dev/null >/dev/null 2>&1
# The relay trace shows only the calls into the system's modules: the C
# runtime's own functions (a memcpy for each field the walk reads) would
# make it millions of lines on a hostile head. A whole module takes ".*".
WINEDEBUG=-all "$wine" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ \
    /d 'kernel32.*;kernelbase.*;ntdll.*' /f </dev/null >/dev/null 2>&1

echo "tracing each program on each movie" >&2
rm -rf "$cache/traces"
mkdir -p "$cache/traces" "$work/runs"
echo
python3 "$here/calls.py" run "$cache/build-linux/tmcdflags" "$cache/build-win64/tmcdflags_seam.exe" \
    "$cache/build-win32/tmcdflags.exe" x86_64-w64-mingw32-objdump "$wine" "$walk_model" "$work/corpus" \
    "$work/runs" "$cache/traces"
