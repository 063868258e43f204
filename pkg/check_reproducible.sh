#!/bin/bash
# Builds the release twice, each time in a fresh clone of HEAD at its own
# path, and compares the two dist/ folders with diffoscope, which names
# each file and archive member that differs and shows how. Fails unless
# every file is the same.
#
#   pkg/check_reproducible.sh        (or: make release-check)
#
# The second build runs with another time zone, umask and locale, with
# the variables set that steer compilers, CMake, make, the archivers,
# dpkg and rpm (every one but CC, which this C++ project never uses, changed
# the packages when it reached the tools), with a HOME whose ~/.rpmmacros
# would add a Packager and a Vendor to the .rpm, and with tools first on
# PATH that fail when called: pkg/release.sh must run its tools in an
# environment of its own. Only what is committed is built.
# The clones go to a temporary folder ($TMPDIR or /tmp), which is removed
# afterwards.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
head=$(git -C "$src" rev-parse --verify HEAD)
if ! command -v diffoscope >/dev/null; then
    echo "$0: missing: diffoscope" >&2
    echo "Debian: apt-get install --no-install-recommends diffoscope-minimal" >&2
    exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tmcdflags-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

# release CLONE UMASK VARIABLE=VALUE...
release() {
    local clone=$1 mask=$2
    shift 2
    echo "$0: make release in $clone (umask $mask, $*)"
    mkdir -p "$(dirname "$clone")"
    git clone -q --no-checkout "$src" "$clone"
    git -C "$clone" checkout -q --detach "$head"
    if ! (cd "$clone" && umask "$mask" && env "$@" make release) >"$clone.log" 2>&1; then
        tail -n 40 "$clone.log"
        echo "$0: make release failed in $clone (log above)" >&2
        exit 1
    fi
}

decoys=$work/decoys
mkdir -p "$decoys"
for tool in c++ g++ clang++ cmake aarch64-linux-gnu-g++ i686-w64-mingw32-g++ tar gzip zip dpkg-deb rpmbuild; do
    printf '#!/bin/sh\necho "$0: called from the PATH of the builder" >&2\nexit 1\n' >"$decoys/$tool"
    chmod +x "$decoys/$tool"
done

printf '%%packager the builder\n%%vendor the builder\n' >"$work/.rpmmacros"

one=$work/a/tmcdflags
two="$work/the other build/tmcdflags-$head"
release "$one" 022 TZ=UTC LC_ALL=C LANG=C
release "$two" 002 TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 LANG=C.UTF-8 \
    PATH="$decoys:$PATH" HOME="$work" SOURCE_DATE_EPOCH=0 \
    CC=clang CXX=clang++ CXXFLAGS="-O1 -fno-inline" LDFLAGS=-Wl,--build-id=none \
    RCFLAGS=-l0x407 MAKEFLAGS=CXX_FLAGS=-O0 \
    CMAKE_TOOLCHAIN_FILE="$two/cmake/toolchain-mingw-x86_64.cmake" \
    GZIP=--rsyncable ZIP=-0 ZIPOPT=-0 TAR_OPTIONS=--exclude=copyright \
    DPKG_DEB_COMPRESSOR_TYPE=gzip DPKG_DEB_COMPRESSOR_LEVEL=1 DEB_HOST_ARCH=i386 \
    RPM_CONFIGDIR="$work"

if [ -z "$(ls -A "$one/dist")" ]; then
    echo "$0: dist/ is empty" >&2
    exit 1
fi
# A changed program alone gives tens of thousands of lines of disassembly
# and hex: the report keeps the first 40 lines of each changed block.
status=0
diffoscope --exclude-directory-metadata=yes --max-diff-block-lines-saved=40 \
    "$one/dist" "$two/dist" || status=$?
case $status in
0) ;;
1) echo "$0: the two builds of $head differ (above)" >&2; exit 1 ;;
*) echo "$0: diffoscope failed" >&2; exit 1 ;;
esac
(cd "$one/dist" && sha256sum -- *)
echo "$0: the two builds of $head are the same"
