#!/usr/bin/env python3
"""Archives of the release packages that depend on nothing but the files'
contents and SOURCE_DATE_EPOCH, and a comparison of two such packages.

    pkg/archive.py zip OUT.zip TREE TOP
    pkg/archive.py tar.gz OUT.tar.gz TREE TOP
    pkg/archive.py diff A B

zip and tar.gz put everything under TREE into OUT, below one folder TOP, in
name order, owned by root, dated SOURCE_DATE_EPOCH, with modes 0755 for
folders and executables and 0644 for every other file, whatever the umask
and the time zone. diff names the members that differ between A and B (a
zip, a tar.gz or a .deb, whose inner tars are looked into too) and exits 1
when the files differ.
"""

import gzip
import io
import os
import sys
import tarfile
import time
import zipfile


def entries(tree, top):
    """(name in the archive, path on disk, is a folder), the folder TOP
    first, each folder before what it holds, in byte order of the names."""
    yield top + "/", tree, True
    for dirpath, dirnames, filenames in os.walk(tree):
        dirnames.sort()
        names = sorted(dirnames + filenames)
        for name in names:
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                raise SystemExit(f"{path}: links are not packed")
            inner = os.path.relpath(path, tree).replace(os.sep, "/")
            if os.path.isdir(path):
                yield f"{top}/{inner}/", path, True
            else:
                yield f"{top}/{inner}", path, False


def sorted_entries(tree, top):
    # os.walk visits a folder's contents after listing it; sorting the whole
    # list by name gives every folder just before its contents.
    return sorted(entries(tree, top), key=lambda entry: entry[0].encode())


def mode(path, is_dir):
    return 0o755 if is_dir or os.stat(path).st_mode & 0o111 else 0o644


def source_date_epoch():
    return int(os.environ["SOURCE_DATE_EPOCH"])


def make_zip(out, tree, top):
    # A zip holds local time with no zone; the commit's time in UTC is
    # the same on every build machine. Zip dates begin in 1980.
    date = time.gmtime(max(source_date_epoch(), 315532800))[:6]
    with zipfile.ZipFile(out, "w") as archive:
        for name, path, is_dir in sorted_entries(tree, top):
            info = zipfile.ZipInfo(name, date)
            info.create_system = 3  # Unix, so that unzip sets the modes
            if is_dir:
                info.external_attr = (0o040000 | 0o755) << 16 | 0x10
                archive.writestr(info, b"")
            else:
                info.external_attr = (0o100000 | mode(path, False)) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    archive.writestr(info, f.read(), compresslevel=9)


def make_tar_gz(out, tree, top):
    mtime = source_date_epoch()
    with open(out, "wb") as raw, \
            gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=mtime, compresslevel=9) as packed, \
            tarfile.open(fileobj=packed, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for name, path, is_dir in sorted_entries(tree, top):
            info = tarfile.TarInfo(name.rstrip("/"))
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.mtime = mtime
            info.mode = mode(path, is_dir)
            if is_dir:
                info.type = tarfile.DIRTYPE
                archive.addfile(info)
            else:
                info.size = os.path.getsize(path)
                with open(path, "rb") as f:
                    archive.addfile(info, f)


def ar_members(data):
    """The members of a .deb (an ar archive): name to contents."""
    if not data.startswith(b"!<arch>\n"):
        raise ValueError("not an ar archive")
    members, at = {}, 8
    while at + 60 <= len(data):
        header = data[at:at + 60]
        name = header[:16].decode().strip().rstrip("/")
        size = int(header[48:58])
        members[name] = (header, data[at + 60:at + 60 + size])
        at += 60 + size + size % 2
    return members


def tar_members(data):
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        return {info.name: (info.get_info(), archive.extractfile(info).read() if info.isfile() else b"")
                for info in archive.getmembers()}


def zip_members(data):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return {info.filename: ((info.date_time, info.external_attr, info.create_system,
                                 info.compress_type, info.extra), archive.read(info))
                for info in archive.infolist()}


def members(name, data):
    if name.endswith(".zip"):
        return zip_members(data)
    if name.endswith(".deb"):
        return ar_members(data)
    if ".tar" in name:
        return tar_members(data)
    return None


def differences(name, a, b):
    """The names of the members of a and b that differ, inner ones as
    OUTER/INNER; the file's own name when there is nothing to look into."""
    try:
        inside_a, inside_b = members(name, a), members(name, b)
    except Exception:
        inside_a = inside_b = None
    if inside_a is None or inside_b is None:
        return [name]
    found = []
    if list(inside_a) != list(inside_b):
        found.append(f"{name}: member list or order")
    for member in sorted(set(inside_a) | set(inside_b)):
        if member not in inside_a or member not in inside_b:
            found.append(f"{name}/{member}: in one only")
            continue
        (meta_a, data_a), (meta_b, data_b) = inside_a[member], inside_b[member]
        if data_a != data_b:
            found.extend(f"{name}/{inner}" for inner in differences(member, data_a, data_b))
        elif meta_a != meta_b:
            found.append(f"{name}/{member}: owner, mode, date or header")
    if not found:
        found.append(f"{name}: the same members, but framed differently")
    return found


def main():
    if len(sys.argv) == 5 and sys.argv[1] in ("zip", "tar.gz"):
        _, kind, out, tree, top = sys.argv
        (make_zip if kind == "zip" else make_tar_gz)(out, tree, top)
    elif len(sys.argv) == 4 and sys.argv[1] == "diff":
        with open(sys.argv[2], "rb") as f:
            a = f.read()
        with open(sys.argv[3], "rb") as f:
            b = f.read()
        if a != b:
            for line in differences(os.path.basename(sys.argv[2]), a, b):
                print(f"  differs: {line}")
            sys.exit(1)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
