"""faultfs passes files through, fails where a file's name asks, shows a
link to a folder as the folder, and delays like a share; with_faultfs.sh
mounts it and removes the mount afterwards.

    faultfs_test.py WITH_FAULTFS FAULTFS

Mounts a folder of its own through WITH_FAULTFS and runs itself inside
(--mounted WORK), where each case below is checked.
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


CASES = [
    ("passthrough", check_passthrough),
    ("eio_at_offset", check_eio),
    ("flush_fails", check_flush_fails),
    ("enospc", check_enospc),
    ("links_as_folders", check_links_as_folders),
    ("delays", check_delays),
]


def mounted(work):
    mnt = os.environ["FAULTFS_MOUNT"]
    with open(os.path.join(work, "mount"), "w") as f:
        f.write(mnt)
    failed = 0
    for name, check in CASES:
        try:
            check(mnt, os.path.join(work, "src"), work)
            print("ok   %s" % name)
        except AssertionError as e:
            print("FAIL %s: %s" % (name, e))
            failed += 1
    return 1 if failed else 0


def main():
    if sys.argv[1] == "--mounted":
        return mounted(sys.argv[2])
    with_faultfs, faultfs = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        src = os.path.join(work, "src")
        os.makedirs(os.path.join(src, "top"))
        for name in ("plain.bin", "clip.eio-at-%d.mov" % EIO_AT, "clip.flush-fails.mov", "clip.enospc.mov"):
            with open(os.path.join(src, name), "wb") as f:
                f.write(CONTENT)
        os.symlink("..", os.path.join(src, "top", "loop"))
        os.symlink("../plain.bin", os.path.join(src, "top", "file"))
        options = "links_as_folders,rtt_us=%d,bandwidth=%d,log=%s" % (RTT_US, BANDWIDTH, os.path.join(work, "log"))
        status = subprocess.run([with_faultfs, faultfs, src, "-o", options, "--",
                                 sys.executable, os.path.abspath(__file__), "--mounted", work]).returncode
        with open(os.path.join(work, "mount")) as f:
            mnt = f.read()
        if os.path.exists(mnt):
            print("FAIL the mount folder %s is still there" % mnt)
            return 1
        return status


if __name__ == "__main__":
    sys.exit(main())
