"""What bench/calls.sh computes in Python: each program run on each movie
and on a card folder, traced, and the calls that concern the movie counted.

    calls.py run LINUX_PROGRAM EXE EXE32 OBJDUMP WINE WALK_MODEL CORPUS_DIR WORK_DIR TRACE_DIR
        both programs on every movie of CORPUS_DIR (storage.py's corpus) and
        on a card folder made in WORK_DIR; prints the tables, exits 1 when
        the exe makes more calls than the Linux program anywhere, the two
        leave different movies or reports, or the 32-bit exe EXE32 lacks a
        call that EXE made
    calls.py linux TRACE ROOT [CWD]   the counted calls of a Linux trace
    calls.py exe TRACE ROOT [CWD]     the counted calls of the exe's trace

The Linux program runs under `strace -f -y`: a call concerns the movie when
it names it (open, stat) or its descriptor. The exe runs under wine64 with
WINEDEBUG=+relay, itself under `strace -f -y`: Wine writes each relay line
to descriptor 2 with one write(), so the same trace holds the Win32 calls
and, in order, what Wine asked the kernel for inside each of them. That is
where the exe's read offsets come from (ReadFile takes its offset in an
OVERLAPPED, which the relay line shows only as a pointer).

Only calls that may reach the storage are counted and compared. Calls that
a share's client answers on the machine itself are listed apart: on Linux
fcntl(F_GETFL and the like) and lseek from the start or the current
position; on Windows GetFileType (a device type, answered without the file
system), SetFilePointer(Ex) from the start or the current position (the
position is the client's: SMB2 has none) and GetFullPathNameW (text).
"""
import os
import re
import shutil
import struct
import subprocess
import sys

# storage.py is imported from beside this file, and leaves no cache there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import storage  # noqa: E402  (the corpus and its table of movies)

# A traced line, with or without the pid that -f puts first.
TRACED = re.compile(r"^(\d+)\s+(.*)$")
UNFINISHED = re.compile(r"^(.*?)\s*<unfinished \.\.\.>$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>\s?(.*)$")
SYSCALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(.*)$")
# The first argument as -y shows a descriptor: 3</path> or AT_FDCWD</path>.
FD_ARG = re.compile(r"^(\d+|AT_FDCWD)<((?:[^>\\]|\\.)*)>")
STRACE_STRING = re.compile(r'"((?:[^"\\]|\\.)*)"(\.\.\.)?')

# The system calls whose first string argument is a path.
PATH_CALLS = {
    "open", "openat", "openat2", "creat", "stat", "lstat", "newfstatat", "fstatat64", "statx",
    "access", "faccessat", "faccessat2", "readlink", "readlinkat", "truncate", "unlink",
    "unlinkat", "rename", "renameat", "renameat2", "mkdir", "mkdirat", "rmdir", "chmod",
    "fchmodat", "chown", "fchownat", "lchown", "utime", "utimes", "utimensat", "futimesat",
    "getxattr", "lgetxattr", "setxattr", "lsetxattr", "listxattr", "llistxattr", "removexattr",
    "lremovexattr", "statfs", "name_to_handle_at", "mknod", "mknodat", "link", "linkat",
    "symlink", "symlinkat", "execve", "chdir",
}
# fcntl commands that only the kernel's own table of descriptors answers;
# locks and leases reach a share.
LOCAL_FCNTL = {"F_GETFL", "F_SETFL", "F_GETFD", "F_SETFD", "F_DUPFD", "F_DUPFD_CLOEXEC"}

# The system's modules, as the relay trace names them.
SYSTEM_MODULES = {"KERNEL32", "KERNELBASE", "NTDLL"}
# Where each module was loaded, from the relay lines of its entry points.
MODULE_AT = re.compile(r'module=([0-9A-Fa-f]+)(?: L"((?:[^"\\]|\\.)*)")?')
RELAY_CALL = re.compile(r"^([0-9a-f]+):Call ([\w.-]+)\.(\w+)\((.*)\) ret=([0-9a-f]+)$")
RELAY_RET = re.compile(r"^([0-9a-f]+):Ret\s+([\w.-]+)\.(\w+)\(\) retval=([0-9a-f]+) ret=([0-9a-f]+)$")
# Other frames of the relay trace: a DLL's entry point, a thread's start.
RELAY_OTHER_CALL = re.compile(r"^([0-9a-f]+):Call (?!\S+\.\w+\()(.*)$")
RELAY_OTHER_RET = re.compile(r"^([0-9a-f]+):Ret\s+(?!\S+\.\w+\(\))(.*)$")
RELAY_LINE = re.compile(r"^[0-9a-f]{4}:")
RELAY_ARG = re.compile(r'\s*([0-9a-fA-F]+)(?:\s+L?"((?:[^"\\]|\\.)*)"(?:\.\.\.)?)?\s*(?:,|$)')

# Calls that take a name only as text to convert or compare.
TEXT_ONLY = {"WideCharToMultiByte", "MultiByteToWideChar", "LCMapStringEx", "LCMapStringW",
             "CompareStringW", "CompareStringEx", "CompareStringOrdinal", "lstrlenW", "lstrlenA",
             "lstrcmpW", "lstrcmpiW", "lstrcpyW", "lstrcpynW", "RtlInitUnicodeString",
             "RtlUnicodeToUTF8N", "RtlUTF8ToUnicodeN", "OutputDebugStringW", "OutputDebugStringA"}
LOCAL_WIN32 = {"GetFileType", "GetFullPathNameW", "GetFullPathNameA"}
# Calls that run the program's own code beneath them: a thread's start.
RUNS_PROGRAM = {"BaseThreadInitThunk", "RtlUserThreadStart"}
SYSTEM_FILES = {"ntdll.dll", "kernel32.dll", "kernelbase.dll"}
INVALID_HANDLE = (1 << 64) - 1
FILE_END = 2
OPENS = {"CreateFileW", "CreateFileA", "CreateFile2", "FindFirstFileW", "FindFirstFileA",
         "FindFirstFileExW", "FindFirstFileExA", "ReOpenFile"}
CLOSES = {"CloseHandle", "FindClose"}
WIN32_READS = {"ReadFile", "ReadFileEx", "ReadFileScatter"}
WIN32_WRITES = {"WriteFile", "WriteFileEx", "WriteFileGather"}

UNIX_READS = {"read", "pread64", "readv", "preadv", "preadv2"}
UNIX_WRITES = {"write", "pwrite64", "writev", "pwritev", "pwritev2"}


def strace_unescape(text):
    """A string as strace quotes it (C escapes, octal for the rest), as bytes."""
    simple = {"n": b"\n", "t": b"\t", "r": b"\r", "v": b"\v", "f": b"\f", "a": b"\a", "b": b"\b",
              "\\": b"\\", '"': b'"'}
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("latin-1", "replace")
            i += 1
            continue
        nxt = text[i + 1]
        if nxt in simple:
            out += simple[nxt]
            i += 2
        elif nxt == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            m = re.match(r"[0-7]{1,3}", text[i + 1:])
            out.append(int(m.group(0), 8))
            i += 1 + len(m.group(0))
    return bytes(out)


def syscalls(trace):
    """(pid, name, arguments, result) of each call in a trace of strace -f,
    a call that another thread's interrupted put back together."""
    pending = {}
    with open(trace, errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            m = TRACED.match(line)
            pid, text = (m.group(1), m.group(2)) if m else ("0", line)
            if text.startswith(("---", "+++")):
                continue
            m = UNFINISHED.match(text)
            if m:
                pending[pid] = m.group(1)
                continue
            m = RESUMED.match(text)
            if m:
                text = pending.pop(pid, m.group(1) + "(") + m.group(2)
            m = SYSCALL.match(text)
            if m:
                yield pid, m.group(1), m.group(2), m.group(3)


def fd_path(args):
    m = FD_ARG.match(args)
    return m.group(2) if m else None


def first_string(args):
    m = STRACE_STRING.search(args)
    return strace_unescape(m.group(1)).decode("utf-8", "replace") if m else None


def under(path, root):
    return path is not None and (path == root or path.startswith(root.rstrip("/") + "/"))


def call_record(name, local):
    """One call on a folder or file: whether it stays on the machine, the
    (offset, length) of what it read and wrote, and for the exe the NT
    calls Wine made beneath it."""
    return {"call": name, "local": local, "reads": [], "writes": [], "nt": []}


# Linux

def linux_name(call, args, path_arg):
    if call in ("open", "openat", "openat2", "creat"):
        return "open"
    if call in ("newfstatat", "fstatat64", "statx", "fstat"):
        return "fstat" if not path_arg else "stat"
    return {"pread64": "pread", "pwrite64": "pwrite"}.get(call, call)


def linux_local(call, args):
    if call == "fcntl":
        parts = [p.strip() for p in args.split(",")]
        return len(parts) > 1 and parts[1] in LOCAL_FCNTL
    if call == "lseek":
        return not args.rstrip().endswith(("SEEK_END", "SEEK_DATA", "SEEK_HOLE"))
    return False


class positions:
    """Where each open file's position stands, for the reads and writes that
    take none (read, write): lseek sets it, they move it on."""

    def __init__(self):
        self.at = {}

    def io(self, path, call, args, result):
        """(offset, length asked) of a read or write."""
        m = re.search(r",\s*(\d+),\s*(\d+)$", args)
        if call in ("pread64", "pwrite64", "preadv", "pwritev", "preadv2", "pwritev2") and m:
            return int(m.group(2)), int(m.group(1))
        m = re.search(r",\s*(\d+)$", args)
        offset = self.at.get(path)
        done = re.match(r"\d+", result)
        if offset is not None and done:
            self.at[path] = offset + int(done.group(0))
        return offset, int(m.group(1)) if m else None

    def seek(self, path, result):
        m = re.match(r"\d+", result)
        self.at[path] = int(m.group(0)) if m else None


def linux_calls(trace, root, cwd):
    """The calls of a traced Linux run that concern root or what lies under
    it: {path: [call record, ...]} in the order made."""
    objects = {}
    pos = positions()
    for _, call, args, result in syscalls(trace):
        at = fd_path(args)
        named = first_string(args) if call in PATH_CALLS else None
        if named:
            path = os.path.normpath(os.path.join(at or cwd, named))
        else:
            path = at
        if not under(path, root):
            continue
        rec = call_record(linux_name(call, args, named), linux_local(call, args))
        if call in UNIX_READS:
            rec["reads"].append(pos.io(path, call, args, result))
        elif call in UNIX_WRITES:
            rec["writes"].append(pos.io(path, call, args, result))
        elif call == "lseek":
            pos.seek(path, result)
        elif rec["call"] == "open" and re.match(r"\d+", result):
            pos.at[path] = 0
        objects.setdefault(path, []).append(rec)
    return objects


# The exe under Wine

def relay_args(text):
    """The arguments of a relay line: (value, string or None) each."""
    args = []
    pos = 0
    while pos < len(text):
        m = RELAY_ARG.match(text, pos)
        if not m or m.end() == pos:
            break
        s = m.group(2)
        if s is not None:
            s = re.sub(r"\\(.)", lambda e: {"n": "\n", "t": "\t", "r": "\r"}.get(e.group(1), e.group(1)), s)
        args.append((int(m.group(1), 16), s))
        pos = m.end()
    return args


def unix_path(windows_path, cwd):
    """Where a path the exe gave Wine lies on this machine: drive Z is the
    root, as in every prefix."""
    p = windows_path
    for prefix in ("\\\\?\\", "\\??\\", "\\\\.\\"):
        if p.startswith(prefix):
            p = p[len(prefix):]
            break
    if re.match(r"^[A-Za-z]:", p):
        if p[0].upper() != "Z":
            return None
        p = p[2:]
    p = p.replace("\\", "/")
    return os.path.normpath(os.path.join(cwd, p))


class exe_trace:
    """The relay lines of a traced run, and the kernel's calls between them.

    The relay trace shows the calls into the system's modules (KERNEL32,
    KERNELBASE, ntdll) alone (calls.sh sets RelayInclude: relaying the C
    runtime too would log a memcpy for every field the walk reads, and a
    hostile head has millions). A call counts when the exe or its C
    runtime made it: when the innermost call open on its thread is none,
    the thread's start (which runs the exe's code), or the entry point of
    a module other than the system's. One that a system module makes
    inside another (CreateFileW calling NtCreateFile, GetFileType calling
    NtQueryVolumeInformationFile) is how Wine carries out that one call,
    which Windows does its own way. The return address of each counted
    call tells which module made it."""

    def __init__(self, root, cwd):
        self.root, self.cwd = root, cwd
        self.objects = {}
        # thread -> [(module, function, counted record or None, whether the
        # calls made right beneath it are the system's own)]
        self.stacks = {}
        self.modules = {}       # load address -> name; the exe's has none
        self.handles = {}       # handle -> path, for handles of objects under root
        self.pending_open = {}  # thread -> path the open being made names
        self.thread_of = {}     # kernel pid -> relay thread
        self.buffers = {}
        self.report = b""
        # What Wine asked the kernel for on an object, in calls other than a
        # read or write of it: (call, system call, offset, length).
        self.wine_own = []
        self.positions = positions()

    def feed_debug(self, pid, data):
        buf = self.buffers.get(pid, b"") + data
        *lines, rest = buf.split(b"\n")
        self.buffers[pid] = rest
        for line in lines:
            text = line.decode("utf-8", "replace")
            if RELAY_LINE.match(text):
                self.thread_of[pid] = text.split(":", 1)[0]
                self.relay(text)

    def relay(self, line):
        m = RELAY_CALL.match(line)
        if m:
            return self.call(m.group(1), m.group(2).upper(), m.group(3), m.group(4), int(m.group(5), 16))
        m = RELAY_RET.match(line)
        if m:
            return self.ret(m.group(1), m.group(2).upper(), m.group(3), int(m.group(4), 16))
        m = RELAY_OTHER_CALL.match(line)
        if m:
            at = MODULE_AT.search(m.group(2))
            name = (at.group(2) or "the exe").split("\\")[-1] if at else "?"
            if at:
                self.modules[int(at.group(1), 16)] = name
            self.stacks.setdefault(m.group(1), []).append(("?", m.group(2), None, name.lower() in SYSTEM_FILES))
            return
        m = RELAY_OTHER_RET.match(line)
        if m:
            stack = self.stacks.get(m.group(1), [])
            if stack and stack[-1][0] == "?":
                stack.pop()

    def caller(self, address):
        bases = [b for b in self.modules if b <= address]
        return self.modules[max(bases)] if bases else "?"

    def call(self, thread, module, function, argtext, returns_to):
        stack = self.stacks.setdefault(thread, [])
        counted = None
        outermost = not stack or not stack[-1][3]
        if module in SYSTEM_MODULES and outermost and function not in TEXT_ONLY:
            args = relay_args(argtext)
            path = None
            if args and args[0][0] in self.handles and not args[0][1]:
                path = self.handles[args[0][0]]
            for _, s in args:
                if s and path is None:
                    candidate = unix_path(s, self.cwd)
                    if under(candidate, self.root):
                        path = candidate
            if path is not None:
                local = function in LOCAL_WIN32 or (
                    function in ("SetFilePointer", "SetFilePointerEx") and len(args) > 3 and args[3][0] != FILE_END)
                counted = call_record(function, local)
                counted["by"] = self.caller(returns_to)
                counted["asked"] = args[2][0] if function in WIN32_READS | WIN32_WRITES and len(args) > 2 else None
                self.objects.setdefault(path, []).append(counted)
                if function in OPENS:
                    self.pending_open[thread] = path
                if function in CLOSES:
                    self.handles.pop(args[0][0], None)
        elif module == "NTDLL" and function.startswith("Nt"):
            # How Wine carried out a counted call: the requests beneath it.
            beneath = next((frame[2] for frame in reversed(stack) if frame[2] is not None), None)
            if beneath is not None:
                beneath["nt"].append(function)
        stack.append((module, function, counted, module in SYSTEM_MODULES and function not in RUNS_PROGRAM))

    def ret(self, thread, module, function, retval):
        stack = self.stacks.get(thread, [])
        while stack:
            frame = stack.pop()
            if frame[0] == module and frame[1] == function:
                break
        if function in OPENS and thread in self.pending_open and not stack_has_counted(stack):
            path = self.pending_open.pop(thread)
            if retval not in (INVALID_HANDLE, 0xFFFFFFFF, 0):
                self.handles[retval] = path

    def counted_call(self, pid):
        """The counted call open on the thread that made a kernel call."""
        for frame in reversed(self.stacks.get(self.thread_of.get(pid), [])):
            if frame[2] is not None:
                return frame[2]
        return None

    def kernel_call(self, pid, call, args, result):
        path = fd_path(args)
        if not under(path, self.root):
            return
        if call == "lseek":
            return self.positions.seek(path, result)
        if call not in UNIX_READS and call not in UNIX_WRITES:
            return
        offset, length = self.positions.io(path, call, args, result)
        rec = self.counted_call(pid)
        name = rec["call"] if rec else "(no Win32 call)"
        if rec and call in UNIX_READS and rec["call"] in WIN32_READS:
            rec["reads"].append((offset, length))
        elif rec and call in UNIX_WRITES and rec["call"] in WIN32_WRITES:
            rec["writes"].append((offset, length))
        else:
            self.wine_own.append((name, call, offset, length))


def stack_has_counted(stack):
    return any(frame[2] is not None for frame in stack)


def exe_calls(trace, root, cwd):
    """The trace of run_exe read: the relay lines, which Wine writes to
    descriptor 2, and the report, which the exe writes to the same file
    through the descriptor of its standard error handle."""
    t = exe_trace(root, cwd)
    stderr = os.path.realpath(trace + ".stderr")
    for pid, call, args, result in syscalls(trace):
        if call == "write" and fd_path(args) == stderr:
            m = STRACE_STRING.search(args)
            if m and m.group(2):
                raise SystemExit("%s: a write to standard error was cut short: raise strace -s" % trace)
            if m and args.startswith("2<"):
                t.feed_debug(pid, strace_unescape(m.group(1)))
            elif m:
                t.report += strace_unescape(m.group(1))
        else:
            t.kernel_call(pid, call, args, result)
    return t


# Running the programs

def run_linux(program, name, cwd, trace):
    """Runs the Linux program on name in cwd under strace; its report."""
    report = trace + ".report"
    with open(report, "wb") as err:
        r = subprocess.run(["strace", "-f", "-y", "-qq", "-s", "64", "-o", trace, program, name],
                           cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    if r.returncode != 0:
        raise SystemExit("Linux program on %s: exit %d" % (name, r.returncode))
    return open(report, errors="replace").read()


def run_exe(wine, exe, name, cwd, trace):
    """Runs the exe on name in cwd under wine64 and strace, with the relay
    trace on. Wine writes no debug output at all to /dev/null, so it goes
    to a file, which the strace of its writes makes redundant. The
    reader's clock stands still: the trace slows every call, and would
    have the reader take the disk for a slow share."""
    env = dict(os.environ, WINEDEBUG="+relay", TMCDFLAGS_CLOCK="stopped")
    with open(trace + ".stderr", "wb") as err:
        # -s: a relay line is written whole, and Wine flushes at 1 KiB.
        r = subprocess.run(["strace", "-f", "-y", "-qq", "-s", "4096", "-o", trace, wine, exe, name],
                           cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    if r.returncode != 0:
        raise SystemExit("exe on %s: exit %d" % (name, r.returncode))


def flags_bytes(walk_model, path):
    """The 4 bytes of every timecode entry's flags, as the walk model finds
    them in the file at path."""
    out = []
    with open(path, "rb") as f:
        for p in storage.walk_model(walk_model, path)["entries"]:
            f.seek(p)
            out.append(f.read(4))
    return out


def copy(src, dst):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    subprocess.run(["cp", "--sparse=always", src, dst], check=True)


# The table

def counted(records):
    return [r for r in records if not r["local"]]


def breakdown(records, callers=False):
    """'7: open, fstat, 2 pread, ...', in the order first made; with the
    module that made each, where known and asked for."""
    order, count = [], {}
    for r in records:
        key = r["call"] + (" (%s)" % r["by"] if callers and r.get("by") else "")
        if key not in count:
            order.append(key)
            count[key] = 0
        count[key] += 1
    parts = [(("%d " % count[c]) if count[c] > 1 else "") + c for c in order]
    return "%d: %s" % (len(records), ", ".join(parts)) if records else "0"


def io_of(records, kind):
    return [io for r in records for io in r[kind]]


def shown_io(ios, i):
    return "%d bytes at %s" % (ios[i][1], ios[i][0]) if i < len(ios) else "none"


def compare_io(linux, exe):
    """'same ...', or where they part; and whether they are the same."""
    words = []
    for kind, noun in (("reads", "read"), ("writes", "write")):
        a, b = io_of(linux, kind), io_of(exe, kind)
        if a != b:
            first = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
            words.append("%ss differ: %d vs %d; #%d: Linux %s, exe %s" % (
                noun, len(a), len(b), first + 1, shown_io(a, first), shown_io(b, first)))
    # A ReadFile that the kernel saw as no read, or as several.
    for r in exe:
        if r["call"] in WIN32_READS | WIN32_WRITES:
            ios = r["reads"] + r["writes"]
            if len(ios) != 1 or ios[0][1] != r.get("asked"):
                words.append("%s of %s bytes made %d kernel calls" % (r["call"], r.get("asked"), len(ios)))
                break
    if words:
        return "; ".join(words), False
    n = len(io_of(linux, "reads"))
    size = sum(x[1] for x in io_of(linux, "reads"))
    w = len(io_of(linux, "writes"))
    return "same %d read%s (%s bytes)%s" % (n, "" if n == 1 else "s", format(size, ","),
                                           " and write" if w == 1 else " and %d writes" % w if w else ""), True


def local_summary(results):
    """The calls on the machine only, each combination once with the rows
    that made it."""
    seen = {}
    for row, records in results:
        key = breakdown([r for r in records if r["local"]], callers=True)
        seen.setdefault(key, []).append(row)
    return seen


def print_table(head, rows):
    widths = [max(len(str(r[i])) for r in [head] + rows) for i in range(len(head))]

    def line(cells):
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"

    print(line(head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))


def run(linux_program, exe, exe32, objdump, wine, walk_model, corpus, work, traces):
    failures = 0
    linux_dir, exe_dir = os.path.join(work, "linux"), os.path.join(work, "exe")
    os.makedirs(traces, exist_ok=True)
    movie_rows, local_linux, local_exe, wine_own, fanned = [], [], [], {}, {}
    totals = [0, 0]
    for name, what, hostile in storage.MOVIES:
        file = name + ".mov"
        src = os.path.join(corpus, file)
        for d in (linux_dir, exe_dir):
            copy(src, os.path.join(d, file))
        print("  %s" % name, file=sys.stderr)
        lt, et = os.path.join(traces, name + ".linux"), os.path.join(traces, name + ".exe")
        linux_report = run_linux(linux_program, file, linux_dir, lt)
        run_exe(wine, exe, file, exe_dir, et)
        lroot, eroot = os.path.realpath(os.path.join(linux_dir, file)), os.path.realpath(os.path.join(exe_dir, file))
        lcalls = linux_calls(lt, lroot, linux_dir).get(lroot, [])
        t = exe_calls(et, eroot, exe_dir)
        ecalls = t.objects.get(eroot, [])
        problems = check_results(walk_model, [(lroot, eroot)], linux_report, t.report.decode("utf-8", "replace"))
        lc, ec = counted(lcalls), counted(ecalls)
        io_text, same_io = compare_io(lc, ec)
        ok = len(ec) <= len(lc) and same_io and not problems
        failures += not ok
        totals[0] += len(lc)
        totals[1] += len(ec)
        label = name + (" *" if hostile else "")
        movie_rows.append([label, breakdown(lc), breakdown(ec), io_text + "".join("; " + p for p in problems),
                           "ok" if ok else "FAIL"])
        local_linux.append((label, lcalls))
        local_exe.append((label, ecalls))
        for r in ecalls:
            if len(r["nt"]) > 1 and not r["local"]:
                fanned.setdefault((r["call"], ", ".join(r["nt"])), set()).add(label)
        for call, syscall, offset, length in t.wine_own:
            wine_own.setdefault((call, syscall, length, offset), []).append(label)
        for d in (linux_dir, exe_dir):
            os.remove(os.path.join(d, file))
    ok = totals[1] <= totals[0]
    failures += not ok
    movie_rows.append(["all %d movies" % len(storage.MOVIES), str(totals[0]), str(totals[1]), "",
                       "ok" if ok else "FAIL"])

    print("Calls that may reach the storage, per movie (a fresh copy, flags 0xB): the Linux program's")
    print("system calls under strace, the exe's Win32 calls under Wine's relay trace (wine64, the same")
    print("C runtime as the 32-bit exe). Goal: the exe makes no more than the Linux program, and reads")
    print("and writes the same bytes. * a hostile head.")
    print()
    print_table(["movie", "Linux", "exe", "reads and writes", "goal"], movie_rows)
    print()
    print("On the movie but never reaching its storage, not counted above:")
    for who, results in (("Linux", local_linux), ("exe", local_exe)):
        for calls, rows in local_summary(results).items():
            print("  %-5s %s (%s)" % (who, calls, "every movie" if len(rows) == len(storage.MOVIES) else ", ".join(rows)))
    if wine_own:
        print()
        print("What Wine itself read or wrote of the movie inside other Win32 calls (the kernel's calls;")
        print("Windows carries out those calls its own way):")
        for (call, syscall, length, offset), rows in wine_own.items():
            print("  %s: %s of %s bytes at %s (%s)" % (call, syscall, length, offset,
                  "every movie" if len(rows) == len(storage.MOVIES) else ", ".join(rows)))
    if fanned:
        print()
        print("Counted calls that Wine carried out with more than one NT call (a share may see each):")
        for (call, nt), rows in fanned.items():
            print("  %s: %s (%s)" % (call, nt, "every movie" if len(rows) == len(storage.MOVIES) else ", ".join(sorted(rows))))

    folder_failures, folder_calls = folder(linux_program, exe, wine, walk_model, corpus, work, traces)
    failures += folder_failures
    seen = [r for _, records in local_exe for r in records] + [r for rs in folder_calls.values() for r in rs]
    failures += same_imports(objdump, exe, exe32, seen)
    return 1 if failures else 0


def imports(objdump, exe):
    """{(DLL, function)} of an exe's import table."""
    out = subprocess.run([objdump, "-p", exe], check=True, stdout=subprocess.PIPE, text=True).stdout
    found, dll = set(), None
    for line in out.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            dll = m.group(1)
            continue
        m = re.match(r"^\t[0-9a-f]+\t\s*\d+\s+(\w+)$", line)
        if m and dll:
            found.add((dll.lower(), m.group(1)))
    return found


def same_imports(objdump, exe, exe32, seen):
    """Whether the 32-bit exe, which this kernel cannot run, can make every
    call the 64-bit one was seen to make on the movies: the exe's own from
    its import table, the C runtime's through msvcrt.dll. Prints how their
    import tables differ (startup and unwinding, which differ by machine)."""
    wide, narrow = imports(objdump, exe), imports(objdump, exe32)
    missing = set()
    for r in seen:
        if r.get("by") == "the exe" and ("kernel32.dll", r["call"]) not in narrow:
            missing.add(r["call"])
        elif r.get("by") not in (None, "the exe") and not any(d == r["by"].lower() for d, _ in narrow):
            missing.add("%s (%s)" % (r["call"], r["by"]))
    print()
    print("The 32-bit exe (built from the same sources; not run: this kernel runs no 32-bit programs)")
    print("imports from %s; beside the 64-bit exe's imports," % ", ".join(sorted({d for d, _ in narrow})))
    print("  only 32-bit: %s" % (", ".join(sorted(f for _, f in narrow - wide)) or "none"))
    print("  only 64-bit: %s" % (", ".join(sorted(f for _, f in wide - narrow)) or "none"))
    if missing:
        print("FAIL: the 32-bit exe cannot make calls the 64-bit one made: %s" % ", ".join(sorted(missing)))
        return 1
    print("ok: it imports every call the 64-bit exe made on the movies, or the C runtime that made it.")
    return 0


# A card as a camera leaves it: clips, a folder of proxies, a text file.
CARD = [("A001.mov", "small"), ("A002.mov", "prores_faststart"), ("A003.mov", "prores_end"),
        ("PROXY/B001.mov", "small"), ("PROXY/B002.mov", "frag500"), ("notes.txt", None)]


def make_card(corpus, top):
    for entry, movie in CARD:
        path = os.path.join(top, entry)
        if movie:
            copy(os.path.join(corpus, movie + ".mov"), path)
        else:
            with open(path, "w") as f:
                f.write("reel 1\n")


def folder(linux_program, exe, wine, walk_model, corpus, work, traces):
    """Both programs on the card folder: the calls on each folder and each
    entry, per folder and per movie found."""
    print("  card folder", file=sys.stderr)
    tops = {}
    for who in ("linux", "exe"):
        base = os.path.join(work, who)
        tops[who] = os.path.join(base, "card")
        shutil.rmtree(tops[who], ignore_errors=True)
        make_card(corpus, tops[who])
    lt, et = os.path.join(traces, "card.linux"), os.path.join(traces, "card.exe")
    linux_report = run_linux(linux_program, "card", os.path.join(work, "linux"), lt)
    run_exe(wine, exe, "card", os.path.join(work, "exe"), et)
    lroot, eroot = os.path.realpath(tops["linux"]), os.path.realpath(tops["exe"])
    lobjects = linux_calls(lt, lroot, os.path.join(work, "linux"))
    t = exe_calls(et, eroot, os.path.join(work, "exe"))
    eobjects = t.objects
    movies = [e for e, m in CARD if m]
    problems = check_results(walk_model, [(os.path.join(lroot, e), os.path.join(eroot, e)) for e in movies],
                             linux_report, t.report.decode("utf-8", "replace"))

    def rel(path, root):
        return os.path.relpath(path, os.path.dirname(root))

    entries = sorted({rel(p, lroot) for p in lobjects} | {rel(p, eroot) for p in eobjects})
    rows, failures = [], 0
    sums = {"folder": [0, 0, 0], "movie": [0, 0, 0], "other": [0, 0, 0]}
    for entry in entries:
        lrec = counted(lobjects.get(os.path.join(os.path.dirname(lroot), entry), []))
        erec = counted(eobjects.get(os.path.join(os.path.dirname(eroot), entry), []))
        kind = "folder" if os.path.isdir(os.path.join(os.path.dirname(lroot), entry)) else \
            "movie" if entry.lower().endswith(".mov") else "other"
        io_text, same_io = compare_io(lrec, erec) if kind == "movie" else ("", True)
        ok = len(erec) <= len(lrec) and same_io
        failures += not ok
        sums[kind][0] += 1
        sums[kind][1] += len(lrec)
        sums[kind][2] += len(erec)
        rows.append([entry + ("/" if kind == "folder" else ""), breakdown(lrec), breakdown(erec), io_text,
                     "ok" if ok else "FAIL"])
    for kind, label in (("folder", "per folder"), ("movie", "per movie found")):
        n, lsum, esum = sums[kind]
        if n:
            rows.append(["%s (%d)" % (label, n), "%.1f" % (lsum / n), "%.1f" % (esum / n), "", ""])
    lall = sum(s[1] for s in sums.values())
    eall = sum(s[2] for s in sums.values())
    ok = eall <= lall and not problems
    failures += not ok
    rows.append(["all of card/", str(lall), str(eall), "; ".join(problems), "ok" if ok else "FAIL"])

    print()
    print("The folder card/ named as the argument: %s." % ", ".join(e for e, _ in CARD))
    print("Each row: the calls that may reach the storage that concern that folder or file.")
    print()
    print_table(["folder or file", "Linux", "exe", "reads and writes", "goal"], rows)
    print()
    print("On the folder and its files but never reaching the storage, not counted above:")
    for who, objects, root in (("Linux", lobjects, lroot), ("exe", eobjects, eroot)):
        for path in sorted(objects):
            local = [r for r in objects[path] if r["local"]]
            if local:
                print("  %-5s %-20s %s" % (who, rel(path, root), breakdown(local, callers=True)))
    return failures, eobjects


def check_results(walk_model, pairs, linux_report, exe_report):
    """What the two programs left: the same flags in each movie, changed
    where the walk rewrites them, and the same report (the exe shows its
    paths with backslashes)."""
    problems = []
    for lpath, epath in pairs:
        lflags, eflags = flags_bytes(walk_model, lpath), flags_bytes(walk_model, epath)
        if lflags != eflags:
            problems.append("the movies differ: %s" % os.path.basename(lpath))
        if any(f == struct.pack(">I", 0xB) for f in lflags):
            problems.append("flags left 0xB: %s" % os.path.basename(lpath))
    if exe_report.replace("\\", "/") != linux_report:
        problems.append("the reports differ")
    return problems


def show(objects):
    for path, records in objects.items():
        print(path)
        for r in records:
            print("  %s%s%s%s%s" % (r["call"], " by " + r["by"] if r.get("by") else "", " (local)" if r["local"] else "",
                                  "".join(" read %s@%s" % (l, o) for o, l in r["reads"]),
                                  "".join(" write %s@%s" % (l, o) for o, l in r["writes"])))


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "run":
        return run(*args)
    if command in ("linux", "exe"):
        root = os.path.realpath(args[1])
        cwd = args[2] if len(args) > 2 else os.path.dirname(root)
        if command == "linux":
            show(linux_calls(args[0], root, cwd))
        else:
            t = exe_calls(args[0], root, cwd)
            show(t.objects)
            for own in t.wine_own:
                print("  Wine's own: %s: %s at %s, %s bytes" % own)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
