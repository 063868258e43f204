#!/bin/sh
# Installs the .deb in a Debian root with dpkg -i, as a user of that
# release would, runs the installed program on a movie there, and removes
# the package again, so that the root is left as it was.
#
#   tests/release/deb_in_root.sh ROOT DEB MOVIE
#
# The .deb must install without anything else (no Depends on a newer C
# library than the root has), and the installed /usr/bin/tmcdflags must
# clear all but the drop-frame flag of MOVIE's timecode entry, whose flags
# field is at DF2997_FLAGS_AT (tests/fixtures/df2997.mov). Needs root, for
# dpkg and chroot.
set -eu

root=$1
deb=$2
movie=$3
DF2997_FLAGS_AT=2358

work=$(mktemp -d "$root/tmp/tmcdflags-deb.XXXXXX")
inside=${work#"$root"}
trap 'rm -rf "$work"' EXIT

fail() {
    echo "$0: $*" >&2
    exit 1
}

cp "$deb" "$work/tmcdflags.deb"
chroot "$root" dpkg --purge tmcdflags >/dev/null 2>&1 || true
chroot "$root" dpkg -i "$inside/tmcdflags.deb" || fail "dpkg -i failed in $root"
[ "$(chroot "$root" dpkg-query -W -f='${Status}' tmcdflags)" = "install ok installed" ] ||
    fail "the package is not installed in $root"

# The flags 0x0B: drop-frame and two more, which the tool clears.
cp "$movie" "$work/m.mov"
printf '\000\000\000\013' | dd of="$work/m.mov" bs=1 seek=$DF2997_FLAGS_AT conv=notrunc status=none
chroot "$root" /usr/bin/tmcdflags "$inside/m.mov" 2>"$work/report" >"$work/out" </dev/null ||
    fail "tmcdflags exited with status $?"
expected="open: $inside/m.mov
 flags 11 (@     936)
 timescale 30000
 frameduration 1001
 numframes 30
     936:b 0

"
[ "$(cat "$work/report"; echo .)" = "$expected." ] || {
    cat "$work/report" >&2
    fail "the report differs from the one expected"
}
[ ! -s "$work/out" ] || fail "the tool wrote to its standard output"
flags=$(od -An -tx1 -j $DF2997_FLAGS_AT -N4 "$work/m.mov" | tr -d ' ')
[ "$flags" = 00000001 ] || fail "flags are $flags after the run, not 00000001"
cmp -s -i 0:0 -n $DF2997_FLAGS_AT "$movie" "$work/m.mov" ||
    fail "bytes before the flags changed"
cmp -s -i $((DF2997_FLAGS_AT + 4)):$((DF2997_FLAGS_AT + 4)) "$movie" "$work/m.mov" ||
    fail "bytes after the flags changed"

chroot "$root" dpkg --purge tmcdflags || fail "dpkg --purge failed in $root"
[ ! -e "$root/usr/bin/tmcdflags" ] || fail "/usr/bin/tmcdflags is left in $root"
echo "$0: installed, ran and removed in $root"
