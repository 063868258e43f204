#!/usr/bin/env python3
"""Checks a built tmcdflags.exe as a file a user is given.

    python3 tests/windows/check_exe.py EXE [pei-i386|pei-x86-64]

The format defaults to pei-i386, the shipped 32-bit exe. Needs the MinGW-w64
objdump and icoutils (wrestool, icotool). Prints one line per fault and
exits 1 when there is any.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

ICON_SIZES = [16, 32, 64, 256]
VERSION_STRINGS = ("FileDescription", "FileVersion", "InternalName",
                   "OriginalFilename", "ProductName", "ProductVersion")
# Every Windows has these; anything else would have to be shipped beside
# the exe, as MinGW's own runtime DLLs would.
SYSTEM_DLL = re.compile(r"^(kernel32|user32|advapi32|shell32|msvcrt|ucrtbase|api-ms-win-.*)\.dll$",
                        re.IGNORECASE)
RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 14, 16, 24

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(*args):
    return subprocess.run(args, check=True, capture_output=True).stdout


def project_version():
    """The version as the exe carries it: Windows versions have four
    numbers, the project's three, padded with 0."""
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        version = re.search(r"project\(tmcdflags VERSION ([0-9.]+)", f.read()).group(1)
    return ".".join((version.split(".") + ["0"] * 4)[:4])


def objdump():
    for name in ("x86_64-w64-mingw32-objdump", "i686-w64-mingw32-objdump", "objdump"):
        if shutil.which(name):
            return name
    raise SystemExit("no objdump found")


def pe_time_stamp(exe):
    """TimeDateStamp of the COFF header, which follows the "PE\\0\\0"
    signature at the offset stored at 0x3C: machine (2 bytes), number of
    sections (2), then the stamp (4), little-endian. objdump shows it in
    local time, which reads 1969 west of UTC."""
    with open(exe, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise SystemExit(f"{exe}: no PE signature")
    return struct.unpack_from("<I", data, pe + 8)[0]


def pe_faults(exe, wanted_format):
    headers = run(objdump(), "-p", exe).decode()
    found = re.search(r"file format (\S+)", headers).group(1)
    if found != wanted_format:
        yield f"file format {found}, wanted {wanted_format}"
    if not re.search(r"^Subsystem\s+00000003\b", headers, re.MULTILINE):
        yield "not a console program (subsystem 3)"
    # A build time in the header would make every build differ.
    stamp = pe_time_stamp(exe)
    if stamp != 0:
        yield f"the PE header carries a build time: {stamp}"
    dlls = re.findall(r"DLL Name: (\S+)", headers)
    if not dlls:
        yield "no DLL imports found"
    for dll in dlls:
        if not SYSTEM_DLL.match(dll):
            yield f"imports {dll}, which Windows does not have"


def resource(exe, kind):
    return run("wrestool", "-x", "--raw", f"--type={kind}", exe)


def icon_faults(exe, work):
    group = os.path.join(work, "icon.ico")
    run("wrestool", "-x", f"--type={RT_GROUP_ICON}", "-o", group, exe)
    if not os.path.exists(group):
        yield "no icon"
        return
    listing = run("icotool", "-l", group).decode()
    sizes = sorted(int(w) for w in re.findall(r"--width=(\d+)", listing))
    if sizes != ICON_SIZES:
        yield f"icon sizes {sizes}, wanted {ICON_SIZES}"


def align4(offset):
    return (offset + 3) & ~3


def version_nodes(block, start, end):
    """The nodes of a version resource between start and end, each as
    (key, value bytes, children): every node is its length, its value's
    length, its type (1: text, whose length counts UTF-16 units), a key
    of UTF-16 text ending in 0, its value, then its children, each part
    starting on a 4-byte boundary."""
    nodes = []
    while start + 6 <= end:
        length, value_length, is_text = struct.unpack_from("<3H", block, start)
        if length == 0:
            break
        key_end = start + 6
        while block[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = block[start + 6:key_end].decode("utf-16-le")
        value_start = align4(key_end + 2)
        value_end = value_start + value_length * (2 if is_text else 1)
        children = version_nodes(block, align4(value_end), start + length)
        nodes.append((key, block[value_start:value_end], children))
        start = align4(start + length)
    return nodes


def version_strings(block):
    """The texts of StringFileInfo, key to value, all languages together."""
    strings = {}
    for key, _, tables in version_nodes(block, 0, len(block))[0][2]:
        if key == "StringFileInfo":
            for _, _, entries in tables:
                for name, value, _ in entries:
                    strings[name] = value.decode("utf-16-le").rstrip("\0")
    return strings


def version_faults(exe):
    version = project_version()
    numbers = [int(n) for n in version.split(".")]
    wanted = (numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3]) * 2
    block = resource(exe, RT_VERSION)
    if not block:
        yield "no version information"
        return
    fixed = version_nodes(block, 0, len(block))[0][1]
    # VS_FIXEDFILEINFO: signature, layout version, then the file version
    # and the product version, each as two 32-bit halves.
    if fixed[:4] != struct.pack("<I", 0xFEEF04BD):
        yield "no fixed version information"
    elif struct.unpack_from("<4I", fixed, 8) != wanted:
        yield f"binary file or product version is not {version}"
    values = version_strings(block)
    for key in VERSION_STRINGS:
        if not values.get(key):
            yield f"no {key}"
    for key in ("FileVersion", "ProductVersion"):
        if key in values and values[key] != version:
            yield f"{key} {values[key]!r}, wanted {version!r}"
    if values.get("OriginalFilename") not in (None, "tmcdflags.exe"):
        yield f"OriginalFilename {values['OriginalFilename']!r}"


def manifest_faults(exe):
    if b'level="asInvoker"' not in resource(exe, RT_MANIFEST):
        yield "the manifest does not run the exe as the invoking user"


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    exe = sys.argv[1]
    wanted_format = sys.argv[2] if len(sys.argv) == 3 else "pei-i386"
    with tempfile.TemporaryDirectory() as work:
        faults = [*pe_faults(exe, wanted_format), *icon_faults(exe, work),
                  *version_faults(exe), *manifest_faults(exe)]
    for fault in faults:
        print(f"{exe}: {fault}")
    if faults:
        sys.exit(1)
    print(f"{exe}: {wanted_format} console program, system DLLs only, "
          f"icon {ICON_SIZES}, version {project_version()}")


if __name__ == "__main__":
    main()
