#!/bin/sh
# Builds the Windows exe, 32-bit as shipped and 64-bit for Wine, checks both
# files, and runs the tool's tests against the 64-bit one under Wine.
#
#   tests/windows/run.sh
#
# Build directories build-win32, build-win64 and build-wine (a native build
# that holds the tests) go beside the sources. Exits non-zero when a tool is
# missing or a test fails.
set -eu

src=$(cd "$(dirname "$0")/../.." && pwd)

missing=
for tool in i686-w64-mingw32-g++ x86_64-w64-mingw32-g++ x86_64-w64-mingw32-objdump \
            wrestool icotool python3 cmake; do
    command -v "$tool" >/dev/null || missing="$missing $tool"
done
command -v wine64 >/dev/null || [ -x /usr/lib/wine/wine64 ] || missing="$missing wine64"
if [ -n "$missing" ]; then
    echo "$0: missing:$missing" >&2
    echo "Debian: apt-get install g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64 icoutils python3 cmake" >&2
    exit 1
fi

# The 32-bit exe is checked as it ships: a release build.
cmake -S "$src" -B "$src/build-win32" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw-i686.cmake"
cmake --build "$src/build-win32" -j2
cmake -S "$src" -B "$src/build-win64" \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw-x86_64.cmake"
cmake --build "$src/build-win64" -j2

cmake -S "$src" -B "$src/build-wine" \
    -DTMCDFLAGS_WIN32_EXE="$src/build-win32/tmcdflags.exe" \
    -DTMCDFLAGS_WIN64_EXE="$src/build-win64/tmcdflags.exe"
cmake --build "$src/build-wine" -j2 --target tmcdflags tool_tests
ctest --test-dir "$src/build-wine" -L windows --output-on-failure
