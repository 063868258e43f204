#!/bin/sh
# Runs a command in a user and mount namespace of its own, in which the
# kernel hands every i386 program to qemu-i386: 32-bit Wine, and with it
# the shipped 32-bit exe, then run on a kernel that runs no 32-bit
# programs itself, or, where it does, still through the emulator. The
# machine is left as it was: the namespace has its own binfmt_misc.
#
#   tests/release/with_qemu_i386.sh COMMAND [ARGUMENT...]
#   tests/release/with_qemu_i386.sh --check PROBE
#
# --check runs PROBE, a static i386 program, that way and prints why it
# cannot be done when it cannot: a kernel before 6.7 (the first to give a
# user namespace a binfmt_misc of its own), no binfmt_misc, user namespaces
# refused, or no qemu-i386.
#
# The format is registered with flag F: the kernel opens qemu-i386 at once,
# so the emulator need not be reachable from where the program runs.
# QEMU_RESERVED_VA: without it qemu reserves the whole 4 GiB for the
# guest, where Wine then fails to map its memory, or takes a minute.
qemu=$(command -v qemu-i386 || true)
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

if [ "${1:-}" = --inside ]; then
    shift
    mount -t binfmt_misc none /proc/sys/fs/binfmt_misc || exit 125
    printf '%s' ":tmcdflags-qemu-i386:M::$magic:$mask:$qemu:F" >/proc/sys/fs/binfmt_misc/register ||
        exit 126
    export QEMU_RESERVED_VA=0x82000000
    exec "$@"
fi

if [ "${1:-}" = --check ]; then
    probe=$2
    [ -n "$qemu" ] || { echo "qemu-i386 is missing"; exit 1; }
    release=$(uname -r)
    major=${release%%.*}
    minor=${release#*.}
    minor=${minor%%[!0-9]*}
    if [ "$major" -lt 6 ] || { [ "$major" -eq 6 ] && [ "$minor" -lt 7 ]; }; then
        echo "this kernel ($release) is older than 6.7, which first gives a user namespace a binfmt_misc of its own"
        exit 1
    fi
    if ! refused=$(unshare --user --map-root-user --mount true 2>&1); then
        echo "user namespaces are refused (${refused##*: })"
        exit 1
    fi
    out=$("$0" "$probe" 2>&1)
    case $? in
    0) exit 0 ;;
    125) echo "no binfmt_misc in a user namespace (${out##*: })" ;;
    126) echo "binfmt_misc refused qemu-i386 (${out##*: })" ;;
    *) echo "a static i386 program did not run under qemu-i386 (${out:-no message})" ;;
    esac
    exit 1
fi

exec unshare --user --map-root-user --mount "$0" --inside "$@"
