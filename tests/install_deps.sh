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

# Installed without their Recommends, which no test uses (wine64's and
# wine32's are hundreds of packages: GStreamer, Mesa, systemd, ...), and
# which diffoscope has gigabytes of; xauth, which xvfb-run needs, is a
# Recommends of xvfb and so is named. 32-bit Wine is installed on every
# machine, and runs where the kernel runs 32-bit programs.
packages="cmake make g++ libgtest-dev python3 ffmpeg mandoc"  # build, tests
packages="$packages dpkg-dev lintian git binutils zip"         # release packages
packages="$packages rpm rpmlint"                               # and the .rpm
packages="$packages g++-mingw-w64-i686 g++-mingw-w64-x86-64"   # Windows exe
packages="$packages icoutils wine64 wine32:i386 xvfb xauth"    # and its tests
packages="$packages qemu-user g++-i686-linux-gnu"              # i386 under QEMU
packages="$packages g++-aarch64-linux-gnu"                     # arm64 packages
packages="$packages mmdebstrap"                                # a Debian 11 root
packages="$packages strace"                                    # system calls
packages="$packages fuse3 libfuse3-dev pkg-config"             # faultfs
if [ "${1:-}" = --ci ]; then
    packages="$packages clang libclang-rt-14-dev diffoscope-minimal"
fi

# Installed is "?i": the first letter is what the administrator wants, and
# a package held back with apt-mark hold shows "hi".
missing_of() {
    for package in "$@"; do
        dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^.i' ||
            printf ' %s' "$package"
    done
}

# shellcheck disable=SC2086 # the list is words
missing=$(missing_of $packages)
[ -n "$missing" ] || exit 0

command="apt-get update -qq && apt-get install -y -qq --no-install-recommends$missing"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    command="dpkg --add-architecture i386 && $command"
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
installed() { dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^.i'; }
before=$(installed)
$as_root env DEBIAN_FRONTEND=noninteractive sh -c "$command" >/dev/null
echo "$0: packages added: $(($(installed) - before))"

# shellcheck disable=SC2086
still=$(missing_of $packages)
if [ -n "$still" ]; then
    echo "$0: still missing:$still" >&2
    exit 1
fi
