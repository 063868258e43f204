#!/bin/sh
# Installs the Debian packages that the tests need, those still missing:
#
#   tests/install_deps.sh        for `make test`, which runs this first
#   tests/install_deps.sh --ci   also for `make fuzz` and `make release-check`
#
# Nothing missing: nothing is done, not even apt-get update. As root the
# packages are installed; otherwise through sudo when it asks for no
# password; otherwise this stops at once and prints the command to run as
# root. Exits non-zero when something is still missing.
set -eu

# Installed without their Recommends, which no test uses; xauth, which
# xvfb-run needs, is a Recommends of xvfb and so is named.
#   build and tests   cmake make g++ libgtest-dev python3 ffmpeg mandoc
#   release packages  dpkg-dev lintian git binutils
#   Windows exe       g++-mingw-w64-i686 g++-mingw-w64-x86-64 icoutils xvfb xauth
#   i386 under QEMU   qemu-user g++-i686-linux-gnu
#   system calls      strace
plain="cmake make g++ libgtest-dev python3 ffmpeg mandoc
    dpkg-dev lintian git binutils
    g++-mingw-w64-i686 g++-mingw-w64-x86-64 icoutils xvfb xauth
    qemu-user g++-i686-linux-gnu
    strace"
# Installed with their Recommends. Wine loads the X, GL and font libraries
# it recommends only once a window needs them (the console window under
# xvfb-run); 32-bit Wine is installed on every machine, and runs where the
# kernel runs 32-bit programs. zip brings unzip, whose zipinfo lists the
# zip's members.
recommended="wine64 wine32:i386 zip"
if [ "${1:-}" = --ci ]; then
    # libFuzzer; diffoscope, whose Recommends are gigabytes of tools for
    # formats the release has none of.
    plain="$plain clang libclang-rt-14-dev diffoscope-minimal"
fi

missing_of() {
    for package in "$@"; do
        dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii' ||
            printf ' %s' "$package"
    done
}

# shellcheck disable=SC2086 # the lists are words
missing_plain=$(missing_of $plain)
# shellcheck disable=SC2086
missing_recommended=$(missing_of $recommended)
missing=$missing_plain$missing_recommended
[ -n "$missing" ] || exit 0

command="apt-get update -qq"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    command="dpkg --add-architecture i386 && $command"
fi
if [ -n "$missing_plain" ]; then
    command="$command && apt-get install -y -qq --no-install-recommends$missing_plain"
fi
if [ -n "$missing_recommended" ]; then
    command="$command && apt-get install -y -qq --install-recommends$missing_recommended"
fi

if [ "$(id -u)" -eq 0 ]; then
    as_root=
elif sudo -n true 2>/dev/null; then
    as_root="sudo -n"
else
    echo "$0: missing:$missing; as root, install them with:" >&2
    if command -v sudo >/dev/null; then
        echo "  sudo sh -c '$command'" >&2
    else
        echo "  su -c '$command'" >&2
    fi
    exit 1
fi

echo "$0: installing:$missing"
installed() { dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^ii'; }
before=$(installed)
$as_root env DEBIAN_FRONTEND=noninteractive sh -c "$command" >/dev/null
echo "$0: $(($(installed) - before)) packages installed"

# shellcheck disable=SC2086
still=$(missing_of $plain $recommended)
if [ -n "$still" ]; then
    echo "$0: still missing:$still" >&2
    exit 1
fi
