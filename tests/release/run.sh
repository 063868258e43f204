#!/bin/sh
# Makes the release packages (pkg/release.sh writes dist/), unpacks them as
# a user would, and runs the tests labelled "release" against what they
# hold: the .deb's program natively, the zip's exe under Wine, and the
# packages as files (contents, line ends, checksums, lintian).
#
#   tests/release/run.sh
#
# The exe ships as a 32-bit program, which 32-bit Wine (wine32:i386) runs
# where the kernel runs 32-bit programs. Where even a static i386 program,
# which needs no loader or library, cannot start ("Exec format error": the
# kernel's IA-32 emulation is off), no Wine can start the exe: the program
# tests then run the same sources built as a 64-bit exe under wine64, the
# shipped exe is checked as a file only, and the last line says so. 32-bit
# Wine that is missing, or fails on a kernel that runs 32-bit programs, is
# an error.
#
# Build directories build-release (the packages), build-wine (a native build
# that holds the tests, the unpacked packages and the Wine prefix) and,
# when needed, build-win64 go beside the sources. Exits non-zero when a
# tool is missing or a test fails.
set -eu

src=$(cd "$(dirname "$0")/../.." && pwd)

out=$src/build-wine
wine32=/usr/lib/wine/wine
wine64=/usr/lib/wine/wine64

missing=
for tool in i686-w64-mingw32-g++ x86_64-w64-mingw32-g++ x86_64-w64-mingw32-objdump \
            i686-linux-gnu-gcc wrestool icotool python3 cmake dpkg-deb lintian script xvfb-run xauth; do
    command -v "$tool" >/dev/null || missing="$missing $tool"
done
[ -x "$wine64" ] || missing="$missing wine64"
[ -x "$wine32" ] || missing="$missing wine32:i386"
if [ -n "$missing" ]; then
    echo "$0: missing:$missing (tests/install_deps.sh installs them)" >&2
    exit 1
fi

# Whether the kernel runs 32-bit programs, asked before minutes of building:
# a static i386 program needs no loader or library that could be missing.
mkdir -p "$out"
probe=$out/i386-probe
echo 'int main(void) { return 0; }' | i686-linux-gnu-gcc -x c -static -o "$probe" -
if refused=$("$probe" 2>&1); then
    if ! started=$("$wine32" --version 2>&1); then
        echo "$0: this machine runs 32-bit programs, but 32-bit Wine does not start: $started" >&2
        exit 1
    fi
    wine=$wine32
    arch=win32
    not_run=
else
    wine=$wine64
    arch=win64
    not_run="not run: the shipped 32-bit exe under Wine: this kernel runs no 32-bit programs (${refused##*: }); the program tests ran the same sources built as a 64-bit exe under wine64"
fi

"$src/pkg/release.sh"

unpacked=$out/unpacked
rm -rf "$unpacked"
mkdir -p "$unpacked/zip" "$unpacked/deb"
python3 -m zipfile -e "$src"/dist/*-win32.zip "$unpacked/zip"
dpkg-deb -x "$src"/dist/*.deb "$unpacked/deb"
zip_exe=$(echo "$unpacked"/zip/*/tmcdflags.exe)

wine_exe=$zip_exe
if [ "$arch" = win64 ]; then
    cmake -S "$src" -B "$src/build-win64" -DCMAKE_BUILD_TYPE=Release \
        --toolchain "$src/cmake/toolchain-mingw-x86_64.cmake"
    cmake --build "$src/build-win64" -j2
    wine_exe=$src/build-win64/tmcdflags.exe
fi

cmake -S "$src" -B "$out" -DTMCDFLAGS_ALL_TESTS=ON \
    -DTMCDFLAGS_DIST="$src/dist" \
    -DTMCDFLAGS_DEB_ROOT="$unpacked/deb" \
    -DTMCDFLAGS_ZIP_EXE="$zip_exe" \
    -DTMCDFLAGS_WINE="$wine" \
    -DTMCDFLAGS_WINE_EXE="$wine_exe" \
    -DTMCDFLAGS_WINEARCH="$arch"
cmake --build "$out" -j2 --target tool_tests console_launcher
status=0
ctest --test-dir "$out" -L release --output-on-failure --no-tests=error || status=$?
if [ -n "$not_run" ]; then
    echo "$0: $not_run"
fi
exit $status
