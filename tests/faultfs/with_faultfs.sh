#!/bin/sh
# Runs a command with a folder mounted through faultfs, then unmounts it:
#
#   tests/faultfs/with_faultfs.sh FAULTFS SOURCE [FAULTFS-OPTION...] -- COMMAND [ARG...]
#
# FAULTFS is the built program (CMake: $<TARGET_FILE:faultfs>). SOURCE is
# mounted on a new empty folder, whose path the command finds in
# FAULTFS_MOUNT; files in it named like x.eio-at-5000.mov fail as faultfs.c
# says. The options go to faultfs after these defaults, so they can
# override them:
#
#   -o allow_other,default_permissions  a test may run the tool as nobody,
#                                       who gets what the modes allow
#   -o entry_timeout=0,attr_timeout=0,negative_timeout=0
#                                       what a test changes in SOURCE shows
#                                       through the mount at once
#   -o auto_unmount                     the mount goes when faultfs does
#
# For instance, delays like a share: -o rtt_us=500,bandwidth=117000000.
# Exit status: the command's, or 125 when the mount could not be made or
# removed.
set -u

if [ $# -lt 4 ]; then
    echo "usage: $0 FAULTFS SOURCE [FAULTFS-OPTION...] -- COMMAND [ARG...]" >&2
    exit 125
fi
faultfs=$1
source=$2
shift 2
options=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options="$options $(printf '%s' "$1" | sed "s/'/'\\\\''/g; s/^/'/; s/\$/'/")"
    shift
done
if [ $# -lt 2 ]; then
    echo "$0: no -- COMMAND" >&2
    exit 125
fi
shift

mount=$(mktemp -d "${TMPDIR:-/tmp}/faultfs.XXXXXX") || exit 125

# fusermount3 -u fails while a process still has a file open there (a
# test's child that outlived it): a few tries, then detach it lazily.
unmount() {
    for _ in 1 2 3 4 5; do
        fusermount3 -u "$mount" 2>/dev/null && break
        sleep 0.2
    done
    if mountpoint -q "$mount"; then
        fusermount3 -u -z "$mount" || return 1
    fi
    rmdir "$mount"
}

# Returns once the mount is in place; the server goes on in the background.
if ! eval "\"\$faultfs\" -o allow_other,default_permissions \
        -o entry_timeout=0,attr_timeout=0,negative_timeout=0 -o auto_unmount $options \
        \"\$source\" \"\$mount\""; then
    echo "$0: cannot mount $source through $faultfs" >&2
    rmdir "$mount"
    exit 125
fi
trap 'unmount; exit 125' INT TERM HUP

FAULTFS_MOUNT=$mount "$@"
status=$?
trap - INT TERM HUP
unmount || exit 125
exit $status
