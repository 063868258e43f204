#!/bin/sh
# Makes the release packages (pkg/release.sh writes dist/), unpacks them as
# a user would, and runs the tests labelled "release" against what they
# hold: the Linux program of the .deb and of the tarball natively, in a
# Debian 11 root and in an empty root, the arm64 .deb's program under
# qemu-aarch64, the zip's exe under Wine, the .deb installed in the Debian
# 11 root, each .rpm installed by rpm into an empty root of its own and its
# program run there (the aarch64 one under qemu-aarch64), and the packages
# as files (contents, line ends, checksums, lintian, rpmlint).
#
#   tests/release/run.sh
#
# The exe ships as a 32-bit program, which 32-bit Wine (wine32:i386) runs
# where the kernel runs 32-bit programs. Where even a static i386 program,
# which needs no loader or library, cannot start ("Exec format error": the
# kernel's IA-32 emulation is off), the full program tests run the same
# sources built as a 64-bit exe under wine64, and the shipped exe runs the
# program tests that give many movies to one run, in a WoW64 prefix whose
# 32-bit Wine runs under qemu-i386 (with_qemu_i386.sh): some 5 to 10 s a
# start. Only where even that cannot be done (a kernel before 6.7, no
# binfmt_misc, user namespaces refused, no qemu-i386) is the shipped exe
# checked as a file only, and the last line says so and why. 32-bit Wine
# that is missing, or fails on a kernel that runs 32-bit programs, is an
# error.
#
# TMCDFLAGS_WINE_BY_QEMU=1 takes the emulated way on a kernel that runs
# 32-bit programs too, so that a machine of either kind tests both ways.
#
# The Debian 11 root is made once with mmdebstrap (a minute or two, from
# deb.debian.org) and kept in build/roots; where it cannot be made, the
# tests in it are left out and a line at the end says why. The program
# tests in that root and in an empty one need mounts that the rest of the
# machine does not see (tests/release/in_root.cpp): where those cannot be
# made (a plain chroot, whose / is no mount point, as package builders
# make), they are left out, and a line at the end says why; so is the
# x86-64 .rpm's program in its root. Installing the .rpm packages needs
# root (rpm changes root): as another user those tests are left out, and a
# line at the end says so.
#
# Build directories build-release (the packages), build-wine (a native build
# that holds the tests, the unpacked packages and the Wine prefix) and
# build-win64 (the 64-bit exe, and the test build whose storage calls fail
# on purpose, which wine64 runs on every machine) go beside the sources. Exits non-zero when a
# tool is missing or a test fails.
set -eu

src=$(cd "$(dirname "$0")/../.." && pwd)

out=$src/build-wine
wine32=/usr/lib/wine/wine
wine64=/usr/lib/wine/wine64

missing=
for tool in i686-w64-mingw32-g++ x86_64-w64-mingw32-g++ x86_64-w64-mingw32-objdump \
            i686-linux-gnu-gcc wrestool icotool python3 cmake dpkg-deb lintian script xvfb-run xauth \
            qemu-aarch64 rpm rpm2cpio rpmlint; do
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
qemu_i386=$src/tests/release/with_qemu_i386.sh
by_qemu=
not_run=
if [ "${TMCDFLAGS_WINE_BY_QEMU:-}" != 1 ] && refused=$("$probe" 2>&1); then
    if ! started=$("$wine32" --version 2>&1); then
        echo "$0: this machine runs 32-bit programs, but 32-bit Wine does not start: $started" >&2
        exit 1
    fi
    wine=$wine32
    arch=win32
else
    if [ "${TMCDFLAGS_WINE_BY_QEMU:-}" = 1 ]; then
        refused="TMCDFLAGS_WINE_BY_QEMU=1"
    else
        refused="this kernel runs no 32-bit programs (${refused##*: })"
    fi
    wine=$wine64
    arch=win64
    if cause=$("$qemu_i386" --check "$probe"); then
        by_qemu=1
        echo "$0: $refused: the shipped 32-bit exe runs under Wine under qemu-i386"
    else
        not_run="not run: the shipped 32-bit exe under Wine: $refused, and not under qemu-i386 either: $cause; the program tests ran the same sources built as a 64-bit exe under wine64"
    fi
fi

# A Debian 11 root (glibc 2.31) to run the Linux program in, made once with
# mmdebstrap and kept under build/ (make clean drops it); made in a folder
# of its own first, so that a run cut short leaves no half root behind.
bullseye=$src/build/roots/bullseye
bullseye_not_run=
if [ ! -x "$bullseye/usr/bin/dpkg" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        bullseye_not_run="needs root (mmdebstrap's root mode, dpkg -i and chroot)"
    elif ! command -v mmdebstrap >/dev/null; then
        echo "$0: missing: mmdebstrap (tests/install_deps.sh installs it)" >&2
        exit 1
    else
        echo "$0: making the Debian 11 root $bullseye with mmdebstrap"
        rm -rf "$bullseye.new" "$bullseye"
        mkdir -p "$(dirname "$bullseye")"
        if mmdebstrap --variant=minbase --quiet bullseye "$bullseye.new" \
            http://deb.debian.org/debian >"$out/mmdebstrap.log" 2>&1; then
            mv "$bullseye.new" "$bullseye"
        else
            rm -rf "$bullseye.new"
            bullseye_not_run="mmdebstrap could not make it ($(tail -n 1 "$out/mmdebstrap.log"))"
        fi
    fi
fi
[ -z "$bullseye_not_run" ] || bullseye=
rpm_roots=ON
if [ "$(id -u)" -ne 0 ]; then
    rpm_roots=OFF
fi

"$src/pkg/release.sh"

# Each package unpacked as a user would. The program tests run the x86-64
# Linux program natively and in the roots, the arm64 one under
# qemu-aarch64.
unpacked=$out/unpacked
rm -rf "$unpacked"
mkdir -p "$unpacked/zip" "$unpacked/deb" "$unpacked/deb-arm64" "$unpacked/tar"
python3 -m zipfile -e "$src"/dist/*-win32.zip "$unpacked/zip"
dpkg-deb -x "$src"/dist/*_amd64.deb "$unpacked/deb"
dpkg-deb -x "$src"/dist/*_arm64.deb "$unpacked/deb-arm64"
tar -xzf "$src"/dist/*-linux-x86_64.tar.gz -C "$unpacked/tar" --strip-components=1
zip_exe=$(echo "$unpacked"/zip/*/tmcdflags.exe)

cmake -S "$src" -B "$src/build-win64" -DCMAKE_BUILD_TYPE=Release -DTMCDFLAGS_FAULT_SEAM=ON \
    --toolchain "$src/cmake/toolchain-mingw-x86_64.cmake"
cmake --build "$src/build-win64" -j2
wine_exe=$zip_exe
if [ "$arch" = win64 ]; then
    wine_exe=$src/build-win64/tmcdflags.exe
fi

cmake -S "$src" -B "$out" -DTMCDFLAGS_ALL_TESTS=ON \
    -DTMCDFLAGS_DIST="$src/dist" \
    -DTMCDFLAGS_DEB_ROOT="$unpacked/deb" \
    -DTMCDFLAGS_TAR_ROOT="$unpacked/tar" \
    -DTMCDFLAGS_ARM64_DEB_ROOT="$unpacked/deb-arm64" \
    -DTMCDFLAGS_BULLSEYE_ROOT="$bullseye" \
    -DTMCDFLAGS_ZIP_EXE="$zip_exe" \
    -DTMCDFLAGS_WINE="$wine" \
    -DTMCDFLAGS_WINE_EXE="$wine_exe" \
    -DTMCDFLAGS_WINE64="$wine64" \
    -DTMCDFLAGS_SEAM_EXE="$src/build-win64/tmcdflags_seam.exe" \
    -DTMCDFLAGS_WINEARCH="$arch" \
    -DTMCDFLAGS_WINE_BY_QEMU="$by_qemu" \
    -DTMCDFLAGS_RPM_ROOTS="$rpm_roots"
cmake --build "$out" -j2 --target tool_tests console_launcher in_root
leave_out=
roots_not_run=
if ! roots_not_run=$("$out/tests/release/in_root" --check 2>&1); then
    leave_out='^(bullseye|empty_root|rpm_root)_.*_tool_tests$'
fi
status=0
ctest --test-dir "$out" -L release ${leave_out:+-E "$leave_out"} --output-on-failure --no-tests=error ||
    status=$?
if [ -n "$bullseye_not_run" ]; then
    echo "$0: not run: the Linux program in a Debian 11 root: $bullseye_not_run"
fi
if [ -n "$leave_out" ]; then
    echo "$0: not run: the program tests in a Debian 11 root, in an empty root and in the x86-64 .rpm's root, whose mounts cannot be kept from the rest of the machine here: $roots_not_run"
fi
if [ "$rpm_roots" = OFF ]; then
    echo "$0: not run: the .rpm packages installed, run and removed in roots of their own: needs root (rpm changes root to install)"
fi
if [ -n "$not_run" ]; then
    echo "$0: $not_run"
fi
exit $status
