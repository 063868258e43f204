# What bench/storage.sh and bench/failures.sh share: the Release build of a
# checkout, the tools they build from this one, the storage profiles, a
# share mounted through tests/faultfs at a profile's cost, and a run of the
# tool traced. Sourced, with $here set to this folder.

# name:round trip in microseconds:bytes per second, as storage.py's PROFILES.
profiles=(local:20:2000000000 NAS:500:117000000 WAN:20000:12000000)

build_release() { # BUILD-DIR SOURCE: the tool as shipped, BUILD-DIR/tmcdflags
    cmake -S "$2" -B "$1" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$1" --target tmcdflags -j2 >/dev/null
}

build_tools() { # DIR: DIR/walk_model (bench/walk_model.cpp) and DIR/faultfs
    c++ -std=c++17 -O2 -Wall -Wextra -Wconversion -Wshadow -I"$here/../tests/fuzz" \
        -o "$1/walk_model" "$here/walk_model.cpp"
    cc -std=c11 -O2 -Wall -Wextra -Wconversion -Wshadow $(pkg-config --cflags fuse3) \
        -o "$1/faultfs" "$here/../tests/faultfs/faultfs.c" $(pkg-config --libs fuse3)
}

mount_share() { # FAULTFS SOURCE MOUNTPOINT RTT_US BANDWIDTH
    "$1" -o "rtt_us=$4,bandwidth=$5,sync_not_stored,auto_unmount" "$2" "$3"
}

unmount_share() { # MOUNTPOINT, if it is mounted
    if mountpoint -q "$1" 2>/dev/null; then
        fusermount3 -u "$1" 2>/dev/null || fusermount3 -u -z "$1"
    fi
}

# The calls storage.py summarize counts.
traced_calls=read,pread64,readv,preadv,write,pwrite64,writev,pwritev,open,openat,stat,lstat,newfstatat,statx,fsync,fdatasync,close

trace_in() { # TRACE DIR COMMAND...: COMMAND run in DIR under strace, its calls in TRACE
    (cd "$2" && strace -f --seccomp-bpf -o "$1" -e trace="$traced_calls" "${@:3}")
}
