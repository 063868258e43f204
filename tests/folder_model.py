#!/usr/bin/env python3
"""Random folder trees through the tool, each report set byte for byte
against a small model of README's folder rules.

    python3 tests/folder_model.py [--windows] [--seconds S | --count N]
                                  [--seed SEED] [--first I] TOOL [ARGUMENT...]

TOOL and its arguments are the command to run, the trees' paths appended:
the native tool, or under tests/windows/with_wine.sh, wine64 and the
Windows exe (--windows), which Wine hands Unix paths through its Z: drive.

Tree I of a seed is the same on every run and every machine; --seconds
runs trees from --first on until the time is up, --count runs that many.
A failure prints the seed, the tree, its arguments and the difference,
and the command that runs that tree alone.
"""

import argparse
import difflib
import errno
import os
import random
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time

DEFAULT_SEED = 20261216

# Every file holds a movie with one timecode entry, whatever its name, so
# that a file opened by mistake shows in the report, and its own flags, so
# that the report shows which file was opened.
TIMESCALE, DURATION, FRAMES = 30000, 1001, 30
FLAGS_IN_ENTRY = 8 + 12

MOVIE_EXTENSIONS = (b".mov", b".qt", b".mp4", b".m4v")
OTHER_EXTENSIONS = (b".mxf", b".wav", b".txt", b".mov.bak", b".mp4v", b".m4a", b".qtx", b".mo",
                    b"mov", b"", b"", b"")

ASCII_PIECES = (b"A001", b"A0010", b"C001", b"C002", b"a", b"B", b"Z", b"z", b"10", b"9", b"d",
                b"clip", b"read me", b"Final [v2]", b"_", b"-x", b"mov", b"v1.2", b"~$", b"#")
BEYOND_ASCII = ("Démo", "é", "É", "Ærø", "ß", "İ", "naïve", "時間", "ファイル", "Ａ", "🎬", "ǅ")
# Characters a name may hold and a terminal must not act on: each shows
# as "?".
CONTROLS_WINDOWS_HOLDS = (b"\x7f", "\u0085".encode(), "\u009b".encode(), "\u0080".encode())
CONTROLS_POSIX_ONLY = (b"\t", b"\n", b"\r", b"\x1b[31m", b"\x01")
# Bytes that are no UTF-8 text: lone C1 bytes, a Latin-1 letter, a lead
# byte alone, an overlong "/", a surrogate, a cut-off character, one past
# U+10FFFF.
NOT_UTF8 = (b"\x80", b"\x9b", b"\x9f", b"\xe9", b"\xff", b"\xc3", b"\xc0\xaf", b"\xed\xa0\x80",
            b"\xe0\xa0", b"\xf4\x90\x80\x80", b"\xe9\x9b")
# Plain bytes to POSIX, reserved on Windows.
WINDOWS_RESERVED = (b"*", b"?", b":", b"\\", b"<", b'"', b"|")
# What a Windows tree holds instead, so that it keeps the shape of the
# POSIX one: a control Windows allows, the letter a Latin-1 byte would be,
# the "_" that copying tools put for a reserved character.
WINDOWS_INSTEAD = {"posix control": "\u0085".encode(), "not utf-8": "é".encode(), "reserved": b"_"}

MAX_ENTRIES = 30
MAX_DEPTH = 5
MAX_HOPS = 40  # Linux follows at most 40 links in one path

# A Windows command line holds 32,767 UTF-16 units.
WINDOWS_COMMAND_LINE = 24000
TREES_PER_RUN = 40
# A fault shows in many trees: the first few in full are enough to mend
# it, the others are counted.
DESCRIBED = 3


def atom(kind, payload):
    return struct.pack(">I4s", 8 + len(payload), kind) + payload


def timecode_movie(flags):
    """moov/trak/mdia/minf/stbl/stsd with one "tmcd" entry, and where its
    flags are."""
    entry = atom(b"tmcd", bytes(6) + struct.pack(">H", 1) + bytes(4)
                 + struct.pack(">IIIBB", flags, TIMESCALE, DURATION, FRAMES, 0))
    moov = atom(b"stsd", struct.pack(">II", 0, 1) + entry)
    for kind in (b"stbl", b"minf", b"mdia", b"trak", b"moov"):
        moov = atom(kind, moov)
    return moov, len(moov) - len(entry) + FLAGS_IN_ENTRY


FLAGS_AT = timecode_movie(0)[1]


def movie_report(flags):
    signed = flags - (1 << 32) if flags & 0x80000000 else flags
    change = f"{FLAGS_AT:8x}:{flags:x} 0\n" if flags else ""
    return (f" flags {signed} (@{FLAGS_AT:8x})\n timescale {TIMESCALE}\n"
            f" frameduration {DURATION}\n numframes {FRAMES}\n{change}\n").encode()


# --- The trees -------------------------------------------------------------

class Inode:
    """A regular file: its hard links share it, with its flags, its mode
    and its Windows attribute."""

    def __init__(self, number, flags, read_only, attribute):
        self.number = number
        self.before = flags
        self.flags = flags
        self.read_only = read_only
        self.attribute = attribute


class Entry:
    """kind: "folder" (children: name to Entry), "file" (inode), "link"
    (target, as the link holds it), "pipe"."""

    def __init__(self, kind, children=None, inode=None, target=None, attribute=None):
        self.kind = kind
        self.children = children if children is not None else {}
        self.inode = inode
        self.target = target
        self.attribute = attribute


class Tree:
    """A folder of its own (the top) that holds the root folder of the
    walk and links beside it, and the arguments: paths below the top, as
    tuples of names."""

    def __init__(self, top, arguments):
        self.top = top
        self.arguments = arguments

    def entries(self):
        """(path, entry) for everything below the top, in the order of a
        walk."""
        def below(path, folder):
            for name in sorted(folder.children):
                e = folder.children[name]
                yield path + (name,), e
                if e.kind == "folder":
                    yield from below(path + (name,), e)
        return below((), self.top)


def random_case(rng, text):
    return bytes(c ^ 0x20 if 0x61 <= (c | 0x20) <= 0x7A and rng.random() < 0.5 else c for c in text)


def draw_name(rng, movie, windows):
    """A name; for Windows the same draw, with what Windows cannot hold
    in a name put otherwise."""
    pieces = []
    for _ in range(rng.choice((1, 1, 1, 2, 2, 3))):
        r = rng.random()
        if r < 0.55:
            pieces.append(rng.choice(ASCII_PIECES))
        elif r < 0.75:
            pieces.append(rng.choice(BEYOND_ASCII).encode())
        elif r < 0.83:
            pieces.append(rng.choice(CONTROLS_WINDOWS_HOLDS))
        else:
            kind, choices = (("posix control", CONTROLS_POSIX_ONLY) if r < 0.88 else
                             ("not utf-8", NOT_UTF8) if r < 0.95 else ("reserved", WINDOWS_RESERVED))
            piece = rng.choice(choices)
            pieces.append(WINDOWS_INSTEAD[kind] if windows else piece)
    name = rng.choice((b"", b" ", b"-")).join(pieces)
    r = rng.random()
    if r < 0.08:
        name = b"." + name
    elif r < 0.12:
        name = b"._" + name
    if movie:
        name += random_case(rng, rng.choice(MOVIE_EXTENSIONS))
    elif rng.random() < 0.5:
        name += random_case(rng, rng.choice(OTHER_EXTENSIONS))
    if rng.random() < 0.03:
        end = rng.choice((b" ", b"."))
        if not windows:
            name += end
    return name


def draw_flags(rng):
    return rng.choice((0, 1, 0xB, 0x80000003, rng.getrandbits(32), rng.getrandbits(32)))


def draw_tree(rng, windows):
    """Up to MAX_ENTRIES entries below a root folder, folders nested up to
    MAX_DEPTH deep, of every kind; then the arguments. Names are unique in
    their folder, for Windows in any case."""
    root = Entry("folder")
    top = Entry("folder")
    root_name = draw_name(rng, rng.random() < 0.05, windows)
    top.children[root_name] = root
    folders = [((root_name,), root)]
    inodes = []
    links = []

    def unique_name(folder, movie):
        while True:
            name = draw_name(rng, movie, windows)
            taken = folder.children.keys()
            if windows:
                name_key, taken = folded(name), {folded(n) for n in taken}
            else:
                name_key = name
            if name_key not in taken and name not in (b".", b".."):
                return name

    def new_inode(read_only, attribute):
        inode = Inode(len(inodes), draw_flags(rng), read_only, attribute)
        inodes.append(inode)
        return inode

    def attribute():
        return rng.choice(("hidden", "system")) if rng.random() < 0.05 else None

    for _ in range(rng.randint(0, MAX_ENTRIES)):
        if rng.random() < 0.5:
            path, parent = folders[-1]
        else:
            path, parent = rng.choice(folders)
        kind = rng.choices(("movie", "other", "folder", "link", "hard link", "pipe"),
                           (30, 12, 22, 14, 5, 2))[0]
        if kind == "folder" and len(path) > MAX_DEPTH:
            kind = "movie"
        if kind == "hard link" and not inodes:
            kind = "other"
        # Links, pipes and hard links named like movies, mostly, so that
        # skipping the first two shows, and the last is met as its file.
        movie = kind == "movie" or (kind in ("link", "hard link", "pipe") and rng.random() < 0.7)
        name = unique_name(parent, movie)
        if kind == "folder":
            e = Entry("folder", attribute=attribute())
            folders.append((path + (name,), e))
        elif kind in ("movie", "other"):
            e = Entry("file", inode=new_inode(rng.random() < 0.06, attribute()))
        elif kind == "hard link":
            e = Entry("file", inode=rng.choice(inodes))
        elif kind == "pipe":
            e = Entry("pipe")
        else:
            e = Entry("link")
            links.append((path, e))
        parent.children[name] = e

    # A folder that lists as the one above it does, as a card folder copied
    # into a folder of its own name may: its own folder, not a loop.
    if rng.random() < 0.1:
        pairs = [(p, f, n) for p, f in folders if len(p) < MAX_DEPTH
                 for n, c in f.children.items() if c.kind == "folder"]
        if pairs:
            path, parent, name = rng.choice(pairs)
            inner = Entry("folder")
            for n, c in parent.children.items():
                if c.kind == "folder":
                    copy = Entry("folder")
                elif c.kind == "file":
                    copy = Entry("file", inode=new_inode(False, None))
                elif c.kind == "link":
                    copy = Entry("link", target=b"nowhere")
                else:
                    copy = Entry("pipe")
                inner.children[n] = copy
            parent.children[name] = inner

    # Beside the root, for the arguments: links to the root, to what is in
    # it, and to nothing.
    for _ in range(rng.choice((0, 1, 1, 2))):
        e = Entry("link")
        top.children[unique_name(top, rng.random() < 0.3)] = e
        links.append(((), e))

    tree = Tree(top, [])
    # Pipes are met in folders only: README does not say what one named
    # gives.
    everything = [path for path, e in tree.entries() if e.kind != "pipe"]
    for path, link in links:
        if link.target is not None:
            continue
        r = rng.random()
        if r < 0.12:
            link.target = rng.choice((b"nowhere", b"missing.mov", b"../gone/"))
        elif r < 0.15:
            link.target = b"./" + rng.choice(everything)[-1]  # maybe itself, or a loop
        else:
            target = rng.choice(everything)
            if path == () and rng.random() < 0.5:
                target = (root_name,)
            link.target = (rng.choice((b"", b"/")), target)  # made relative or absolute later

    # The arguments: the root and the folders, files and links below it,
    # by their paths; links beside it; names that are not there.
    for _ in range(rng.choice((1, 1, 2, 2, 3, 4))):
        r = rng.random()
        if r < 0.45:
            arg = (root_name,)
        elif r < 0.85:
            arg = rng.choice(everything)
        else:
            # Not there in any case, or Windows would find it.
            while True:
                name = unique_name(top, rng.random() < 0.5)
                if all(folded(name) != folded(n) for n in top.children):
                    break
            arg = (name,)
        tree.arguments.append(arg)
    return tree


# --- The model -------------------------------------------------------------

def folded(name):
    """A name as a case-blind file system compares it."""
    try:
        return case_key(name)
    except UnicodeDecodeError:
        return name.lower()


def is_movie_name(name):
    return any(len(name) > len(e) and name.lower().endswith(e) for e in MOVIE_EXTENSIONS)


def printable(name):
    """Control characters, C0, DEL and C1, as "?"; C1 also as a lone byte
    that begins no UTF-8 character; every other byte as it is."""
    def one_character(piece):
        try:
            return len(piece.decode("utf-8")) == 1
        except UnicodeDecodeError:
            return False

    out = bytearray()
    at = 0
    while at < len(name):
        length = next((n for n in (1, 2, 3, 4)
                       if at + n <= len(name) and one_character(name[at:at + n])), 1)
        c = name[at]
        if length == 1:
            control = c < 0x20 or c == 0x7F or 0x80 <= c <= 0x9F
        else:
            control = 0x80 <= ord(name[at:at + length].decode("utf-8")) <= 0x9F
        out += b"?" if control else name[at:at + length]
        at += length
    return bytes(out)


class Rules:
    """How a system shows the tree: the separator it puts below a folder
    argument, and whether it skips hidden and system entries."""

    def __init__(self, windows):
        self.windows = windows

    def below(self, shown, name):
        ends = (b"/", b"\\") if self.windows else (b"/",)
        return shown + name if shown.endswith(ends) else shown + self.separator() + name

    def name(self):
        return "Windows" if self.windows else "POSIX"

    def separator(self):
        return b"\\" if self.windows else b"/"

    def skipped(self, name, entry):
        if name.startswith(b".") or entry.kind in ("link", "pipe"):
            return True
        attribute = entry.inode.attribute if entry.kind == "file" else entry.attribute
        return self.windows and attribute is not None


def split(path):
    return [p for p in path.split(b"/") if p]


def resolve(tree, names, top_path):
    """The entry a path below the top leads to, links followed as the
    system follows them; None where it leads nowhere."""
    queue = list(names)
    at = []
    hops = 0
    while queue:
        name = queue.pop(0)
        if name == b".":
            continue
        if name == b"..":
            if at:
                at.pop()
            continue
        folder = entry_at(tree, at)
        if folder.kind != "folder" or name not in folder.children:
            return None
        e = folder.children[name]
        if e.kind == "link":
            hops += 1
            if hops > MAX_HOPS:
                return None
            target = e.target
            if target.startswith(b"/"):
                if not target.startswith(top_path + b"/"):
                    return None
                at = []
                target = target[len(top_path) + 1:]
            queue = split(target) + queue
            continue
        at.append(name)
    return entry_at(tree, at)


def entry_at(tree, names):
    e = tree.top
    for n in names:
        e = e.children[n]
    return e


class Model:
    """The report README's rules give, argument by argument, and the flags
    each file holds after it."""

    def __init__(self, rules):
        self.rules = rules
        self.out = bytearray()

    def movie(self, inode, shown):
        if inode.read_only:
            self.out += b"cannot open: " + printable(shown) + b"\n"
            return
        self.out += b"open: " + printable(shown) + b"\n" + movie_report(inode.flags)
        inode.flags &= 1

    def walk(self, folder, shown):
        found = False
        for name in sorted(folder.children):
            e = folder.children[name]
            if self.rules.skipped(name, e):
                continue
            below = self.rules.below(shown, name)
            if e.kind == "folder":
                found |= self.walk(e, below)
            elif is_movie_name(name):
                found = True
                self.movie(e.inode, below)
        return found

    def argument(self, entry, shown):
        if entry is None:
            self.out += b"cannot open: " + printable(shown) + b"\n"
        elif entry.kind == "folder":
            if not self.walk(entry, shown):
                self.out += b"no movies: " + printable(shown) + b"\n"
        else:
            self.movie(entry.inode, shown)


# --- Windows ---------------------------------------------------------------

def case_key(name):
    return "".join(c.upper() if len(c.upper()) == 1 else c for c in name.decode("utf-8"))


def for_windows(tree, top_path):
    """What Wine shows as Windows would: no pipes, which Wine shows as
    files, and below the root no link that leads to a file, which Wine
    shows as the file itself. A link to a folder is a link to Wine too,
    and one that leads nowhere Wine does not list: either way skipped, as
    on Windows."""
    for path, e in list(tree.entries()):
        if e.kind == "pipe" or (len(path) > 1 and e.kind == "link" and
                                getattr(resolve(tree, path, top_path), "kind", None) == "file"):
            del entry_at(tree, path[:-1]).children[path[-1]]


# --- On disk ---------------------------------------------------------------

def make_targets(tree, top_path):
    """The links' targets as the links will hold them: a path from the
    link's folder, or from the root of the file system."""
    for path, e in tree.entries():
        if e.kind == "link" and isinstance(e.target, tuple):
            start, names = e.target
            if start == b"/":
                e.target = os.path.join(top_path, *names)
            else:
                e.target = os.path.relpath(os.path.join(top_path, *names),
                                           os.path.join(top_path, *path[:-1]))


def make(tree, top_path, windows):
    """The tree on disk at top_path; returns where each inode's first name
    is."""
    os.mkdir(top_path)
    first = {}
    later = []
    for path, e in tree.entries():
        where = os.path.join(top_path, *path)
        if e.kind == "folder":
            os.mkdir(where)
            mark(where, e.attribute, windows)
        elif e.kind == "file" and id(e.inode) not in first:
            with open(where, "wb") as f:
                f.write(timecode_movie(e.inode.flags)[0])
            first[id(e.inode)] = (where, e.inode)
        else:
            later.append((where, path, e))
    for where, path, e in later:
        if e.kind == "file":
            os.link(first[id(e.inode)][0], where)
        elif e.kind == "pipe":
            os.mkfifo(where)
        else:
            os.symlink(e.target, where)
    for where, inode in first.values():
        mark(where, inode.attribute, windows)
        if inode.read_only:
            os.chmod(where, 0o444)
    return list(first.values())


def mark(path, attribute, windows):
    """Wine keeps the Windows attributes in an extended attribute, as Samba
    does. The POSIX tool ignores it, and a file system without extended
    attributes (tmpfs before Linux 6.6) changes nothing there."""
    if attribute is None:
        return
    try:
        os.setxattr(path, b"user.DOSATTRIB", b"0x2" if attribute == "hidden" else b"0x4")
    except OSError as e:
        if windows or e.errno not in (errno.ENOTSUP, errno.EOPNOTSUPP):
            raise


def flags_of(path):
    with open(path, "rb") as f:
        f.seek(FLAGS_AT)
        return struct.unpack(">I", f.read(4))[0]


def listing(tree):
    lines = []
    for path, e in tree.entries():
        shown = "/".join(n.decode("utf-8", "backslashreplace") for n in path)
        if e.kind == "folder":
            what = "folder" + (f", {e.attribute}" if e.attribute else "")
        elif e.kind == "file":
            i = e.inode
            what = (f"file #{i.number}, flags {i.before:#x}" + (", read-only" if i.read_only else "")
                    + (f", {i.attribute}" if i.attribute else ""))
        elif e.kind == "link":
            what = "link -> " + e.target.decode("utf-8", "backslashreplace")
        else:
            what = "pipe"
        lines.append(f"  {shown!r}: {what}")
    return "\n".join(lines)


# --- Runs ------------------------------------------------------------------

class Case:
    """One tree for one run: on disk below base, its arguments as given to
    the tool, the report the model expects, where each file's flags now
    are."""

    def __init__(self, index, tree, args, expected, files):
        self.index = index
        self.tree = tree
        self.args = args
        self.expected = expected
        self.files = files


def argument_text(rng, rules, base, top_name, names, is_folder):
    """An argument as a user may write it: absolute, or relative to the
    folder the tool runs in (base); on Windows also with a drive, relative
    to the drive's current folder, in the long form, and with its letters
    in another case, as Windows finds names in any case."""
    path = top_name + b"/" + b"/".join(names)
    if not rules.windows:
        form = rng.choice(("absolute", "relative", "./"))
        text = base + b"/" + path if form == "absolute" else b"./" + path if form == "./" else path
        suffixes = (b"", b"", b"/", b"//", b"/.")
    else:
        if rng.random() < 0.2:
            path = random_case(rng, path)
        form = rng.choice(("absolute", "relative", "drive", "drive-relative", "long"))
        sep = b"/" if form == "absolute" else b"\\"
        text = {"absolute": base + b"/" + path,
                "relative": path,
                "drive": b"Z:" + base + b"/" + path,
                "drive-relative": b"Z:" + path,
                "long": b"\\\\?\\Z:" + base + b"/" + path}[form].replace(b"/", sep)
        # The long form is taken as it is: no "." or empty name in it.
        suffixes = (b"", sep) if form == "long" else (b"", b"", sep, sep + sep, sep + b".")
    if is_folder:
        text += rng.choice(suffixes)
    return text


def prepare(seed, index, rules, base):
    """Tree index of the seed on disk below base, with its arguments and
    the report the model gives for them."""
    rng = random.Random(f"{seed}/{index}")
    tree = draw_tree(rng, rules.windows)
    top_name = b"t%d" % index
    top_path = base + b"/" + top_name
    make_targets(tree, top_path)
    if rules.windows:
        for_windows(tree, top_path)
    files = make(tree, top_path, rules.windows)
    forms = random.Random(f"{seed}/{index}/{'windows' if rules.windows else 'posix'}")
    model = Model(rules)
    args = []
    for names in tree.arguments:
        entry = resolve(tree, names, top_path)
        text = argument_text(forms, rules, base, top_name, names,
                             entry is not None and entry.kind == "folder")
        args.append(text)
        model.argument(entry, text)
    return Case(index, tree, args, bytes(model.out), files)


# Under Wine, rarely, a start ends with status 1 and no output at all,
# before the exe has run (tests/tool_run.h): such a start changed nothing,
# and is made again.
WINE_STARTS = 3


# One run takes a second, under qemu-i386 and Wine some 10 seconds.
RUN_TIMEOUT = 120


def run_tool(tool, args, cwd, windows):
    """The tool's run; its status is None when it did not end in time."""
    for _ in range(WINE_STARTS if windows else 1):
        try:
            r = subprocess.run(tool + args, cwd=cwd, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired as e:
            return subprocess.CompletedProcess(e.cmd, None, e.stdout or b"", e.stderr or b"")
        if r.returncode == 0 or r.stdout or r.stderr:
            break
    return r


def problems(case, report, status, output):
    """What the tool did otherwise than the model has it: the report, the
    flags each file holds now, the exit status and standard output."""
    found = []
    if report != case.expected:
        found.append("the report differs:\n" + "".join(
            difflib.unified_diff(text(case.expected), text(report), "the model", "the tool")))
    for path, inode in case.files:
        now = flags_of(path)
        if now != inode.flags:
            found.append(f"flags of {path!r}: {now:#x}, the model has {inode.flags:#x}")
    if status is None:
        found.append(f"the tool did not end within {RUN_TIMEOUT} s")
    elif status != 0 or output:
        found.append(f"exit status {status}, standard output {output!r}")
    return found


def text(report):
    return report.decode("utf-8", "backslashreplace").splitlines(keepends=True)


def describe(seed, case, found, rules, command, tool_words):
    lines = [f"tree {case.index} of seed {seed} under {rules.name()} rules:",
             listing(case.tree),
             "arguments:"]
    lines += [f"  {a!r}" for a in case.args]
    lines += found
    lines.append(f"alone: {command} --seed {seed} --first {case.index} --count 1 {tool_words}")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--windows", action="store_true",
                        help="the tool is the Windows exe under Wine")
    parser.add_argument("--seconds", type=float, default=60.0,
                        help="trees until this time is up (default 60)")
    parser.add_argument("--count", type=int, help="this many trees, whatever the time")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    parser.add_argument("--first", type=int, default=0, help="the first tree")
    parser.add_argument("tool", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    if not options.tool:
        parser.error("the command that runs the tool is missing")
    # The tool runs in the scratch folder, where relative arguments lead.
    tool = [os.path.abspath(w) if "/" in w and os.path.exists(w) else w for w in options.tool]
    rules = Rules(options.windows)
    command = " ".join(shlex.quote(w) for w in ["python3", sys.argv[0]]
                       + (["--windows"] if options.windows else []))
    tool_words = " ".join(shlex.quote(w) for w in tool)

    # Said first, so that a run cut short still tells what it ran.
    print(f"seed {options.seed}, trees from {options.first}, under {rules.name()} rules:",
          flush=True)
    start = time.monotonic()
    end = None if options.count is None else options.first + options.count

    def more():
        return index < end if end is not None else time.monotonic() - start < options.seconds

    index = options.first
    runs = 0
    failed = []
    with tempfile.TemporaryDirectory(prefix="tmcdflags-model-") as scratch:
        base = os.fsencode(scratch)
        while more():
            # As many trees to one run as a Windows command line holds.
            cases = []
            length = 0
            while more() and len(cases) < TREES_PER_RUN and length < WINDOWS_COMMAND_LINE:
                cases.append(prepare(options.seed, index, rules, base))
                index += 1
                length += sum(len(a) + 3 for a in cases[-1].args)
            r = run_tool(tool, [a for c in cases for a in c.args], base, options.windows)
            runs += 1
            together = Case(None, None, [], b"".join(c.expected for c in cases),
                            [f for c in cases for f in c.files])
            batch = problems(together, r.stderr, r.returncode, r.stdout)
            if r.returncode is None:
                print(f"trees {cases[0].index} to {cases[-1].index} of seed {options.seed}: "
                      f"the tool did not end within {RUN_TIMEOUT} s; each again alone",
                      flush=True)
            for c in cases:
                shutil.rmtree(os.path.join(base, b"t%d" % c.index))
            if not batch:
                continue
            # Each tree again alone, to tell which ones the tool and the
            # model differ on.
            alone = 0
            for c in cases:
                folder = os.path.join(base, b"alone")
                os.mkdir(folder)
                again = prepare(options.seed, c.index, rules, folder)
                r = run_tool(tool, again.args, folder, options.windows)
                runs += 1
                found = problems(again, r.stderr, r.returncode, r.stdout)
                if found:
                    alone += 1
                    failed.append(str(c.index))
                    if len(failed) <= DESCRIBED:
                        print(describe(options.seed, again, found, rules, command, tool_words),
                              flush=True)
                shutil.rmtree(folder)
            if alone == 0:
                failed.append(f"{cases[0].index} to {cases[-1].index} together")
                print(f"trees {cases[0].index} to {cases[-1].index} of seed {options.seed}, "
                      "each right alone, in one run:\n"
                      + "\n".join("\n".join(f.splitlines()[:40]) for f in batch), flush=True)
    seconds = time.monotonic() - start
    print(f"{index - options.first} trees ({options.first} to {index - 1}) of seed {options.seed} "
          f"under {rules.name()} rules in {runs} runs of the tool, {seconds:.1f} s: "
          + (f"the tool and the model differ on {len(failed)}: {', '.join(failed[:10])}"
             + (", ..." if len(failed) > 10 else "") if failed
             else "the tool and the model agree"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
