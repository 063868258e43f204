#!/bin/sh
# Makes the release packages (pkg/release.sh writes dist/), unpacks them as
# a user would, and runs the tests labelled "release" against what they
# hold: the .deb's program natively, the zip's exe under Wine, and the
# packages as files (contents, line ends, checksums, lintian).
#
#   tests/release/run.sh
#
# The exe ships as a 32-bit program, which 32-bit Wine (wine32:i386) runs
# where the kernel runs 32-bit programs. Where it does not (the kernel says
# "IA-32 emulation off"), no Wine can start the exe, and the program tests
# run the same sources built as a 64-bit exe under wine64 instead; the
# shipped exe is then checked as a file only, and this script says so.
#
# Build directories build-release (the packages), build-wine (a native build
# that holds the tests and the unpacked packages) and, when needed,
# build-win64 go beside the sources. Exits non-zero when a tool is missing
# or a test fails.
set -eu

src=$(cd "$(dirname "$0")/../.." && pwd)

missing=
for tool in i686-w64-mingw32-g++ x86_64-w64-mingw32-g++ x86_64-w64-mingw32-objdump \
            wrestool icotool python3 cmake dpkg-deb lintian script xvfb-run xauth; do
    command -v "$tool" >/dev/null || missing="$missing $tool"
done
[ -x /usr/lib/wine/wine64 ] || missing="$missing wine64"
if [ -n "$missing" ]; then
    echo "$0: missing:$missing" >&2
    echo "Debian: apt-get install g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64 icoutils" \
         "python3 cmake dpkg-dev lintian" >&2
    exit 1
fi

"$src/pkg/release.sh"

out=$src/build-wine
unpacked=$out/unpacked
rm -rf "$unpacked"
mkdir -p "$unpacked/zip" "$unpacked/deb"
python3 -m zipfile -e "$src"/dist/*-win32.zip "$unpacked/zip"
dpkg-deb -x "$src"/dist/*.deb "$unpacked/deb"
zip_exe=$(echo "$unpacked"/zip/*/tmcdflags.exe)

if /usr/lib/wine/wine --version >/dev/null 2>&1; then
    wine=/usr/lib/wine/wine
    arch=win32
    wine_exe=$zip_exe
else
    echo "$0: this machine runs no 32-bit programs, so no Wine can start the" \
         "shipped 32-bit exe: the program tests run the same sources built" \
         "as a 64-bit exe under wine64" >&2
    cmake -S "$src" -B "$src/build-win64" -DCMAKE_BUILD_TYPE=Release \
        --toolchain "$src/cmake/toolchain-mingw-x86_64.cmake"
    cmake --build "$src/build-win64" -j2
    wine=/usr/lib/wine/wine64
    arch=win64
    wine_exe=$src/build-win64/tmcdflags.exe
fi

cmake -S "$src" -B "$out" \
    -DTMCDFLAGS_DIST="$src/dist" \
    -DTMCDFLAGS_DEB_ROOT="$unpacked/deb" \
    -DTMCDFLAGS_ZIP_EXE="$zip_exe" \
    -DTMCDFLAGS_WINE="$wine" \
    -DTMCDFLAGS_WINE_EXE="$wine_exe" \
    -DTMCDFLAGS_WINEARCH="$arch"
cmake --build "$out" -j2 --target tool_tests console_launcher
ctest --test-dir "$out" -L release --output-on-failure
