#!/bin/sh
# Installs an .rpm into a root of its own, with a database of its own, as
# rpm would on the Red Hat family (here Debian's rpm: no dnf), and removes
# it again:
#
#   tests/release/rpm_in_root.sh install ROOT RPM [RPM_OPTION...]
#   tests/release/rpm_in_root.sh erase ROOT
#
# install makes ROOT afresh and empty, installs RPM with rpm -i and checks
# that rpm -V finds every file as packaged; the program tests then run the
# installed program (CMakeLists.txt). erase removes the package with rpm -e
# and checks that none of its files or folders is left. RPM_OPTION:
# --ignorearch installs another machine's package. Needs root, for rpm's
# chroot.
set -eu

action=$1
root=$2
rpm_in_root() {
    rpm --root "$root" --dbpath /var/lib/rpm "$@"
}

fail() {
    echo "$0: $*" >&2
    exit 1
}

# Debian's rpm warns against itself on -i and -e in these two lines, with
# exit status 0: they are left out, and nothing else.
without_alien_warning() {
    status=0
    rpm_in_root "$@" 2>"$root.err" || status=$?
    grep -v -x -e 'rpm: RPM should not be used directly install RPM packages, use Alien instead!' \
        -e 'rpm: However assuming you know what you are doing...' "$root.err" >&2 || true
    rm -f "$root.err"
    return $status
}

case $action in
install)
    rpm=$3
    shift 3
    rm -rf "$root"
    mkdir -p "$root"
    without_alien_warning -i "$@" "$rpm" || fail "rpm -i failed in $root"
    name=$(rpm -qp --qf '%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}' "$rpm")
    [ "$(rpm_in_root -q tmcdflags)" = "$name" ] || fail "$name is not installed in $root"
    if ! changed=$(rpm_in_root -V tmcdflags) || [ -n "$changed" ]; then
        fail "rpm -V finds files changed in $root: $changed"
    fi
    echo "$0: $name installed in $root, rpm -V clean"
    ;;
erase)
    files=$(rpm_in_root -ql tmcdflags) || fail "tmcdflags is not installed in $root"
    without_alien_warning -e tmcdflags || fail "rpm -e failed in $root"
    ! rpm_in_root -q tmcdflags >/dev/null || fail "tmcdflags is still installed in $root"
    left=$(echo "$files" | while read -r file; do
        if [ -e "$root$file" ] || [ -L "$root$file" ]; then echo "$file"; fi
    done)
    [ -z "$left" ] || fail "rpm -e left in $root: $left"
    echo "$0: removed from $root, none of its $(echo "$files" | wc -l) files and folders left"
    ;;
*)
    fail "usage: $0 install ROOT RPM [RPM_OPTION...] | erase ROOT"
    ;;
esac
