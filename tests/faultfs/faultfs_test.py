"""faultfs passes files through, fails where a file's name or its faults
file asks, holds writes until they are stored, lists without kinds, shows
a link to a folder as the folder, numbers files by path when asked, and
delays like a share; with_faultfs.sh mounts it and removes the mount
afterwards.

    faultfs_test.py WITH_FAULTFS FAULTFS

Mounts a folder of its own through WITH_FAULTFS, once for each set of
options in MOUNTS, and runs itself inside (--mounted WORK NAME), where each
of that mount's cases is checked.
"""
import errno
import os
import subprocess
import sys
import tempfile
import time

RTT_US = 20000
BANDWIDTH = 100_000_000
EIO_AT = 5000
ENDS_AT = 7000
BAD_AT = 9000  # in the page [8192, 12288)
CONTENT = bytes(range(256)) * 1200  # 300 KiB: more than two requests


def fails_with(code, action):
    try:
        action()
    except OSError as e:
        return e.errno == code
    return False


def read_at(path, offset, size):
    fd = os.open(path, os.O_RDONLY)
    try:
        return os.pread(fd, size, offset)
    finally:
        os.close(fd)


def write_and_close(path):
    fd = os.open(path, os.O_RDWR)
    try:
        os.pwrite(fd, b"\xff", 0)
    finally:
        os.close(fd)


def log_lines(work):
    with open(os.path.join(work, "log")) as f:
        return f.read().splitlines()


def check_passthrough(mnt, src, work):
    with open(os.path.join(mnt, "plain.bin"), "rb") as f:
        assert f.read() == CONTENT, "bytes differ from the source"
    assert os.stat(os.path.join(mnt, "plain.bin")).st_ino == os.stat(os.path.join(src, "plain.bin")).st_ino, \
        "inode number is not the source's"
    fd = os.open(os.path.join(mnt, "plain.bin"), os.O_RDWR)
    os.pwrite(fd, b"AB", 10)
    os.close(fd)
    with open(os.path.join(src, "plain.bin"), "rb") as f:
        assert f.read(12)[10:] == b"AB", "a write did not reach the source"


# (offset, size, fails): a read fails exactly when it covers byte EIO_AT.
EIO_READS = [
    (0, 4096, False),
    (EIO_AT - 100, 100, False),
    (EIO_AT - 99, 100, True),
    (EIO_AT, 1, True),
    (0, 65536, True),
    (EIO_AT + 1, 100, False),
]


def check_eio(mnt, src, work):
    path = os.path.join(mnt, "clip.eio-at-%d.mov" % EIO_AT)
    for offset, size, fails in EIO_READS:
        if fails:
            assert fails_with(errno.EIO, lambda: read_at(path, offset, size)), \
                "read of %d at %d did not fail with EIO" % (size, offset)
        else:
            assert read_at(path, offset, size) == CONTENT[offset:offset + size], \
                "read of %d at %d did not give the bytes" % (size, offset)


# (offset, size, bytes given): reads end at byte ENDS_AT.
ENDS_AT_READS = [
    (0, 4096, 4096),
    (ENDS_AT - 100, 100, 100),
    (ENDS_AT - 99, 100, 99),
    (0, len(CONTENT), ENDS_AT),
    (ENDS_AT, 1, 0),
    (ENDS_AT + 1, 100, 0),
]


def check_ends_at(mnt, src, work):
    path = os.path.join(mnt, "clip.ends-at-%d.mov" % ENDS_AT)
    assert os.stat(path).st_size == len(CONTENT), "the size is not the whole file's"
    for offset, size, given in ENDS_AT_READS:
        assert read_at(path, offset, size) == CONTENT[offset:offset + given], \
            "read of %d at %d did not give %d bytes" % (size, offset, given)


# (offset, size, bytes given, or None for EIO), by marker: the page that
# holds BAD_AT gives nothing, and a read that reaches it gives the bytes
# before it (bad-at), or a request of the kernel's that reaches it fails
# whole (bad-whole-at).
BAD_AT_READS = {"bad-at": [
    (0, 8192, 8192),
    (4096, 8192, 4096),
    (8000, 5000, 192),
    (0, len(CONTENT), 8192),
    (8192, 100, None),
    (BAD_AT, 1, None),
    (12287, 4096, None),
    (12288, 4096, 4096),
    (12288, len(CONTENT) - 12288, len(CONTENT) - 12288),
], "bad-whole-at": [
    (0, 8192, 8192),
    (4096, 8192, None),
    (8000, 5000, None),
    (0, len(CONTENT), None),
    (BAD_AT, 1, None),
    (12287, 4096, None),
    (12288, 4096, 4096),
    (12288, len(CONTENT) - 12288, len(CONTENT) - 12288),
]}


def check_bad_at(mnt, src, work):
    for marker, reads in BAD_AT_READS.items():
        name = "clip.%s-%d.mov" % (marker, BAD_AT)
        path = os.path.join(mnt, name)
        for offset, size, given in reads:
            if given is None:
                assert fails_with(errno.EIO, lambda: read_at(path, offset, size)), \
                    "%s: read of %d at %d did not fail with EIO" % (marker, size, offset)
            else:
                assert read_at(path, offset, size) == CONTENT[offset:offset + given], \
                    "%s: read of %d at %d did not give %d bytes" % (marker, size, offset, given)
        fd = os.open(path, os.O_RDWR)
        try:
            os.pwrite(fd, b"AB", BAD_AT)
        finally:
            os.close(fd)
        with open(os.path.join(src, name), "rb") as f:
            assert f.read()[BAD_AT:BAD_AT + 2] == b"AB", "%s: a write to the bad page was not stored" % marker


def check_writes_nothing(mnt, src, work):
    fd = os.open(os.path.join(mnt, "clip.writes-nothing.mov"), os.O_RDWR)
    try:
        stored = os.pwrite(fd, b"AB", 10)
    finally:
        os.close(fd)
    assert stored == 0, "the write returned %d, not 0" % stored
    with open(os.path.join(src, "clip.writes-nothing.mov"), "rb") as f:
        assert f.read() == CONTENT, "the write changed the file"


def check_fsync_fails(mnt, src, work):
    fd = os.open(os.path.join(mnt, "clip.fsync-fails.mov"), os.O_RDWR)
    try:
        os.pwrite(fd, b"AB", 10)
        assert fails_with(errno.EIO, lambda: os.fsync(fd)), "fsync did not fail with EIO"
        assert fails_with(errno.EIO, lambda: os.fdatasync(fd)), "fdatasync did not fail with EIO"
    finally:
        os.close(fd)
    with open(os.path.join(src, "clip.fsync-fails.mov"), "rb") as f:
        assert f.read(12)[10:] == b"AB", "the write did not reach the source"


def check_flush_fails(mnt, src, work):
    assert fails_with(errno.EIO, lambda: write_and_close(os.path.join(mnt, "clip.flush-fails.mov"))), \
        "close did not fail with EIO"


def check_enospc(mnt, src, work):
    assert fails_with(errno.ENOSPC, lambda: write_and_close(os.path.join(mnt, "clip.enospc.mov"))), \
        "write did not fail with ENOSPC"
    with open(os.path.join(src, "clip.enospc.mov"), "rb") as f:
        assert f.read() == CONTENT, "the refused write changed the file"


def check_links_as_folders(mnt, src, work):
    loop = os.path.join(mnt, "top", "loop")
    st = os.lstat(loop)
    assert not os.path.islink(loop) and os.path.isdir(loop), "a link to a folder is not shown as a folder"
    assert st.st_ino == os.stat(mnt).st_ino, "the folder shown has not the inode of its target"
    assert "top" in os.listdir(loop), "the folder shown does not list its target"
    assert os.path.islink(os.path.join(mnt, "top", "file")), "a link to a file is not shown as a link"


def check_delays(mnt, src, work):
    path = os.path.join(mnt, "plain.bin")
    start = time.monotonic()
    os.stat(path)
    os.stat(path)
    took = time.monotonic() - start
    assert took >= 2 * RTT_US / 1e6, "two requests took %.4f s, less than two round trips" % took
    fd = os.open(path, os.O_RDONLY)
    before = len(log_lines(work))
    start = time.monotonic()
    os.pread(fd, len(CONTENT), 0)
    took = time.monotonic() - start
    os.pread(fd, 100, 0)
    os.close(fd)
    reads = [line for line in log_lines(work)[before:] if line.startswith("read ")]
    # One long read: the kernel's pieces after the first go on without a
    # round trip. The read that follows starts again.
    assert len(reads) >= 4, "expected the long read in pieces, then one more: %s" % reads
    assert not reads[0].endswith(" continued") and all(r.endswith(" continued") for r in reads[1:-1]), \
        "pieces of one read not taken as one: %s" % reads
    assert not reads[-1].endswith(" continued"), "a new read at 0 taken as going on: %s" % reads
    least = RTT_US / 1e6 + len(CONTENT) / BANDWIDTH
    assert took >= least, "the long read took %.4f s, less than %.4f s" % (took, least)


# Each level of a folder shown inside itself is a path of its own, and so
# a number of its own; nothing has the source's number, in a listing either.
def check_no_use_ino(mnt, src, work):
    source_ino = os.stat(os.path.join(src, "plain.bin")).st_ino
    assert os.stat(os.path.join(mnt, "plain.bin")).st_ino != source_ino, "the inode number is the source's"
    listed = [e.inode() for e in os.scandir(mnt) if e.name == "plain.bin"]
    assert listed and listed[0] != source_ino, "the listing gives the source's inode number"
    levels = [mnt, os.path.join(mnt, "top", "loop"), os.path.join(mnt, "top", "loop", "top", "loop")]
    assert all(os.path.isdir(level) for level in levels), "the folder is not shown inside itself"
    numbers = [os.stat(level).st_ino for level in levels]
    assert len(set(numbers)) == len(levels), "one folder shown at %d levels has the numbers %s" % (len(levels), numbers)


# The faults file of the "requests" mount: what each request of the
# files below meets, by its ordinal.
FAULTS = """read /faults.bin 1 short
read /faults.bin 2 empty
read /faults.bin 3 eio
write /faults.bin 1 short
write /faults.bin 2 enospc
fsync /lost.bin 1 erofs
getattr /gone.bin 1 gone
"""


def check_request_faults(mnt, src, work):
    fd = os.open(os.path.join(mnt, "faults.bin"), os.O_RDWR)
    try:
        assert os.pread(fd, 100, 0) == CONTENT[:50], "a short read did not give half"
        assert os.pread(fd, 100, 0) == b"", "an empty read gave bytes"
        assert fails_with(errno.EIO, lambda: os.pread(fd, 100, 0)), "the third read did not fail"
        assert os.pread(fd, 100, 0) == CONTENT[:100], "the fourth read did not give the bytes"
        assert os.pwrite(fd, b"ABCD", 0) == 2, "a short write did not store half"
        assert fails_with(errno.ENOSPC, lambda: os.pwrite(fd, b"CD", 2)), "the second write did not fail"
    finally:
        os.close(fd)


# Held until an fsync or close stores them; read back meanwhile; lost when
# the fsync fails.
def check_write_back(mnt, src, work):
    def source_head(name):
        with open(os.path.join(src, name), "rb") as f:
            return f.read(4)

    fd = os.open(os.path.join(mnt, "held.bin"), os.O_RDWR)
    try:
        os.pwrite(fd, b"WXYZ", 0)
        assert source_head("held.bin") == CONTENT[:4], "a write reached the source before its fsync"
        assert os.pread(fd, 6, 0) == b"WXYZ" + CONTENT[4:6], "a held write is not read back"
        os.fsync(fd)
        assert source_head("held.bin") == b"WXYZ", "the fsync did not store the write"
    finally:
        os.close(fd)
    fd = os.open(os.path.join(mnt, "lost.bin"), os.O_RDWR)
    try:
        os.pwrite(fd, b"WXYZ", 0)
        assert fails_with(errno.EROFS, lambda: os.fsync(fd)), "the fsync did not fail with EROFS"
    finally:
        os.close(fd)
    assert source_head("lost.bin") == CONTENT[:4], "a write whose fsync failed was stored"


# A listing without kinds: the kind of an entry costs a request of its own.
def check_no_types(mnt, src, work):
    entries = list(os.scandir(mnt))
    before = len(log_lines(work))
    assert any(e.is_file() for e in entries if e.name == "plain.bin"), "plain.bin is no file"
    asked = log_lines(work)[before:]
    assert "getattr /plain.bin" in asked, "the listing gave the kind: %s" % asked


# The last: after it, nothing answers.
def check_gone(mnt, src, work):
    assert fails_with(errno.EIO, lambda: os.stat(os.path.join(mnt, "gone.bin"))), "the request did not fail"
    assert fails_with(errno.EIO, lambda: os.stat(os.path.join(mnt, "plain.bin"))), "a later request did not fail"


CASES = [
    ("passthrough", check_passthrough),
    ("eio_at_offset", check_eio),
    ("ends_at_offset", check_ends_at),
    ("bad_page", check_bad_at),
    ("flush_fails", check_flush_fails),
    ("fsync_fails", check_fsync_fails),
    ("enospc", check_enospc),
    ("writes_nothing", check_writes_nothing),
    ("links_as_folders", check_links_as_folders),
    ("delays", check_delays),
]

# name: (options beside log=PATH, cases)
MOUNTS = {
    "faults": ("links_as_folders,rtt_us=%d,bandwidth=%d" % (RTT_US, BANDWIDTH), CASES),
    "no_use_ino": ("links_as_folders,no_use_ino", [("no_use_ino", check_no_use_ino)]),
    "requests": ("no_types,write_back,faults=FAULTS", [
        ("request_faults", check_request_faults),
        ("write_back", check_write_back),
        ("no_types", check_no_types),
        ("gone", check_gone),
    ]),
}


def mounted(work, mount_name):
    mnt = os.environ["FAULTFS_MOUNT"]
    with open(os.path.join(work, "mount-" + mount_name), "w") as f:
        f.write(mnt)
    failed = 0
    for name, check in MOUNTS[mount_name][1]:
        try:
            check(mnt, os.path.join(work, "src"), work)
            print("ok   %s" % name)
        except AssertionError as e:
            print("FAIL %s: %s" % (name, e))
            failed += 1
    return 1 if failed else 0


def main():
    if sys.argv[1] == "--mounted":
        return mounted(sys.argv[2], sys.argv[3])
    with_faultfs, faultfs = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        src = os.path.join(work, "src")
        os.makedirs(os.path.join(src, "top"))
        for name in ("plain.bin", "clip.eio-at-%d.mov" % EIO_AT, "clip.ends-at-%d.mov" % ENDS_AT,
                     "clip.bad-at-%d.mov" % BAD_AT, "clip.bad-whole-at-%d.mov" % BAD_AT,
                     "clip.flush-fails.mov", "clip.fsync-fails.mov", "clip.enospc.mov",
                     "clip.writes-nothing.mov", "faults.bin", "held.bin", "lost.bin", "gone.bin"):
            with open(os.path.join(src, name), "wb") as f:
                f.write(CONTENT)
        os.symlink("..", os.path.join(src, "top", "loop"))
        os.symlink("../plain.bin", os.path.join(src, "top", "file"))
        with open(os.path.join(work, "faults"), "w") as f:
            f.write(FAULTS)
        status = 0
        for mount_name, (options, _) in MOUNTS.items():
            options = options.replace("FAULTS", os.path.join(work, "faults"))
            options += ",log=" + os.path.join(work, "log")
            if subprocess.run([with_faultfs, faultfs, src, "-o", options, "--", sys.executable,
                               os.path.abspath(__file__), "--mounted", work, mount_name]).returncode != 0:
                status = 1
            marker = os.path.join(work, "mount-" + mount_name)
            if not os.path.exists(marker):
                continue
            with open(marker) as f:
                mnt = f.read()
            if os.path.exists(mnt):
                print("FAIL the mount folder %s is still there" % mnt)
                status = 1
        return status


if __name__ == "__main__":
    sys.exit(main())
