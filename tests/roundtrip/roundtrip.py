#!/usr/bin/env python3
"""Round trip through a real decoder: tiny movies made by ffmpeg in the
shapes users shoot, their timecode flags set to values other programs
leave behind, then the tool run on them. Checked for every movie and value:
the report line by line, the bytes (only the flags fields changed, to the
value AND 1), and that ffprobe and a decode read the patched movie as they
read ffmpeg's own.

    roundtrip.py TOOL WORKDIR

TMCDFLAGS_TOOL in the environment, if set, is the command to run instead
of TOOL (split as a shell would, e.g. "wine path/tmcdflags.exe").
Exits 77 (skipped) when ffmpeg or ffprobe is missing."""

import json
import os
import shlex
import shutil
import subprocess
import sys

SKIPPED = 77

# Values written over the flags: drop-frame with other bits, other bits
# alone, and the top bit with drop-frame (negative as the report's %ld).
FLAG_VALUES = [0xB, 0x2, 0x6, 0x80000001]

TESTSRC = "testsrc=s=32x24:r={rate}"

# name, file name, timecode entries ffmpeg writes, ffmpeg arguments (inputs
# and output options), and a layout check on the top-level atom types.
SHAPES = [
    ("drop-frame 29.97", "df2997.mov", 1,
     ["-f", "lavfi", "-i", TESTSRC.format(rate="30000/1001"), "-frames:v", "3",
      "-c:v", "mpeg4", "-timecode", "01:00:00;00"], None),
    ("non-drop 25", "ndf25.mov", 1,
     ["-f", "lavfi", "-i", TESTSRC.format(rate="25"), "-frames:v", "3",
      "-c:v", "mpeg4", "-timecode", "10:00:00:00"], None),
    ("23.976 ProRes, reel name, moov first", "prores23976.mov", 1,
     ["-f", "lavfi", "-i", TESTSRC.format(rate="24000/1001"), "-frames:v", "3",
      "-c:v", "prores_ks", "-profile:v", "0", "-timecode", "00:59:59:23",
      "-metadata:s:v:0", "reel_name=A001C003", "-movflags", "+faststart"],
     lambda types: types.index("moov") < types.index("mdat")),
    ("audio and video", "audio_video.mov", 1,
     ["-f", "lavfi", "-i", TESTSRC.format(rate="25"), "-f", "lavfi", "-i", "sine=r=8000:d=0.12",
      "-frames:v", "3", "-c:v", "mpeg4", "-c:a", "aac", "-shortest", "-timecode", "00:00:10:05"],
     None),
    ("two video tracks", "two_video.mov", 2,
     ["-f", "lavfi", "-i", TESTSRC.format(rate="25"), "-f", "lavfi", "-i",
      "testsrc2=s=32x24:r=25", "-map", "0", "-map", "1", "-frames:v", "3", "-c:v", "mpeg4",
      "-timecode", "02:00:00:00"], None),
    ("MP4, drop-frame", "df2997.mp4", 1,
     ["-f", "lavfi", "-i", TESTSRC.format(rate="30000/1001"), "-frames:v", "3",
      "-c:v", "mpeg4", "-timecode", "01:00:00;00"], None),
    ("fragmented", "fragmented.mov", 1,
     ["-f", "lavfi", "-i", TESTSRC.format(rate="25"), "-frames:v", "3", "-g", "1",
      "-c:v", "mpeg4", "-timecode", "00:00:01:00", "-movflags", "frag_keyframe+empty_moov"],
     lambda types: "moof" in types and types.index("moov") < types.index("moof")),
]


class Failure(Exception):
    pass


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          **kwargs)


def top_level_types(data):
    types, pos = [], 0
    while pos + 8 <= len(data):
        size = int.from_bytes(data[pos:pos + 4], "big")
        types.append(data[pos + 4:pos + 8].decode("latin-1"))
        if size == 1:
            size = int.from_bytes(data[pos + 8:pos + 16], "big")
        if size < 8:
            break
        pos += size
    return types


def be32(data, pos):
    return int.from_bytes(data[pos:pos + 4], "big")


def int32(value):
    return value - (1 << 32) if value & 0x80000000 else value


def with_flags(data, positions, value):
    out = bytearray(data)
    for pos in positions:
        out[pos:pos + 4] = value.to_bytes(4, "big")
    return bytes(out)


class Tool:
    def __init__(self, path):
        override = os.environ.get("TMCDFLAGS_TOOL")
        self.command = shlex.split(override) if override else [path]

    def report(self, movie):
        """Runs the tool on movie and returns its report, less the open line."""
        done = subprocess.run(self.command + [movie], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        report = done.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
        if done.returncode != 0:
            raise Failure(f"tool exited {done.returncode}:\n{report}")
        first = f"open: {movie}\n"
        if not report.startswith(first):
            raise Failure(f"report does not start with {first!r}:\n{report}")
        return report[len(first):]


def parse_entries(report):
    """(flags position, flags, the three lines after the flags line) of
    each entry of a report."""
    blocks = report.split("\n\n")
    if blocks[-1] != "":
        raise Failure(f"report does not end with a blank line:\n{report}")
    entries = []
    for block in blocks[:-1]:
        lines = block.split("\n")
        head, _, at = lines[0].partition(" (@")
        if not head.startswith(" flags ") or not at.endswith(")"):
            raise Failure(f"unexpected entry:\n{block}")
        flags = int(head[len(" flags "):]) & 0xFFFFFFFF
        pos = int(at[:-1], 16)
        change = [f"{pos:8x}:{flags:x} 0"] if flags else []
        if len(lines) != 4 + len(change) or lines[4:] != change:
            raise Failure(f"unexpected entry:\n{block}")
        entries.append((pos, flags, lines[1:4]))
    return entries


def expected_report(entries, value):
    out = []
    for pos, _, rest in entries:
        out.append(f" flags {int32(value)} (@{pos:8x})\n")
        out += [line + "\n" for line in rest]
        out.append(f"{pos:8x}:{value:x} 0\n\n")
    return "".join(out)


# ffmpeg reads the first timecode sample, a frame number, and shows it as
# HH:MM:SS:FF, or HH:MM:SS;FF counting drop-frame, which it allows only at
# multiples of 30000/1001 (at other rates it shows no timecode). That tag is
# the one thing in ffprobe's output that the drop-frame bit decides.
def frame_number(timecode, fps, drop):
    hh, mm, ss, ff = (int(part) for part in timecode.replace(";", ":").split(":"))
    frames = ((hh * 60 + mm) * 60 + ss) * fps + ff
    if drop:
        minutes = hh * 60 + mm
        frames -= fps // 30 * 2 * (minutes - minutes // 10)
    return frames


def timecode_of(frames, fps, drop):
    if drop:
        if fps % 30 != 0:
            return None
        dropped = fps // 30 * 2
        per_10_minutes = fps // 30 * 17982
        tens, rest = divmod(frames, per_10_minutes)
        frames += 9 * dropped * tens + (dropped * ((rest - dropped) // (per_10_minutes // 10))
                                        if rest > dropped else 0)
    ff, seconds = frames % fps, frames // fps
    return f"{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}{';' if drop else ':'}{ff:02d}"


def probe(movie):
    out = json.loads(run(["ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json",
                          movie]).stdout)
    del out["format"]["filename"]
    return out


def decoded_md5(movie):
    return run(["ffmpeg", "-v", "error", "-i", movie, "-map", "0:v", "-map", "0:a?", "-f", "md5",
                "-"]).stdout.decode().strip()


def tagged(probed):
    """Every tag dictionary in ffprobe's output."""
    return [s.get("tags", {}) for s in probed["streams"]] + [probed["format"].get("tags", {})]


def expected_probe(original, drop_before, drop_after):
    """ffprobe's output for the original movie with the drop-frame bit
    turned from drop_before to drop_after."""
    out = json.loads(json.dumps(original))
    fps = None
    for s in out["streams"]:
        if s["codec_type"] == "video":
            num, den = (int(x) for x in s["avg_frame_rate"].split("/"))
            fps = (num + den // 2) // den
    for tags in tagged(out):
        if "timecode" in tags and drop_before != drop_after:
            new = timecode_of(frame_number(tags["timecode"], fps, drop_before), fps, drop_after)
            if new is None:
                del tags["timecode"]
            else:
                tags["timecode"] = new
    return out


def check_shape(tool, work, name, file_name, entry_count, args, layout):
    original_path = os.path.join(work, file_name)
    run(["ffmpeg", "-v", "error", "-y", "-fflags", "+bitexact"] + args + [original_path])
    with open(original_path, "rb") as f:
        original = f.read()
    if layout is not None and not layout(top_level_types(original)):
        raise Failure(f"ffmpeg did not lay the movie out as asked: {top_level_types(original)}")

    # ffmpeg writes flags 1 (drop-frame) or 0, which the tool leaves as they
    # are; its report tells where the entries are.
    learn = os.path.join(work, "learn-" + file_name)
    shutil.copyfile(original_path, learn)
    entries = parse_entries(tool.report(learn))
    with open(learn, "rb") as f:
        if f.read() != original:
            raise Failure("the tool changed a movie as ffmpeg wrote it")
    if len(entries) != entry_count:
        raise Failure(f"{len(entries)} timecode entries found, {entry_count} expected")
    positions = [pos for pos, _, _ in entries]
    ffmpeg_flags = {flags for _, flags, _ in entries}
    if len(ffmpeg_flags) != 1 or not ffmpeg_flags <= {0, 1}:
        raise Failure(f"ffmpeg wrote flags {sorted(ffmpeg_flags)}")
    drop_before = ffmpeg_flags.pop()

    probed = probe(original_path)
    md5 = decoded_md5(original_path)
    for value in FLAG_VALUES:
        movie = os.path.join(work, f"{value:x}-{file_name}")
        with open(movie, "wb") as f:
            f.write(with_flags(original, positions, value))
        got = tool.report(movie)
        want = expected_report(entries, value)
        if got != want:
            raise Failure(f"flags {value:#x}: report\n{got}expected\n{want}")
        with open(movie, "rb") as f:
            patched = f.read()
        if patched != with_flags(original, positions, value & 1):
            changed = [i for i in range(min(len(patched), len(original))) if patched[i] != original[i]]
            raise Failure(f"flags {value:#x}: length {len(patched)} (was {len(original)}), "
                          f"bytes changed from ffmpeg's at {changed[:16]}")
        want_probe = expected_probe(probed, drop_before, value & 1)
        got_probe = probe(movie)
        if got_probe != want_probe:
            raise Failure(f"flags {value:#x}: ffprobe reads\n{json.dumps(got_probe, indent=1)}\n"
                          f"expected\n{json.dumps(want_probe, indent=1)}")
        if decoded_md5(movie) != md5:
            raise Failure(f"flags {value:#x}: decoded frames differ")


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        print("ffmpeg or ffprobe not found: skipped")
        return SKIPPED
    tool = Tool(sys.argv[1])
    work = sys.argv[2]
    os.makedirs(work, exist_ok=True)
    failed = 0
    for name, file_name, entry_count, args, layout in SHAPES:
        try:
            check_shape(tool, work, name, file_name, entry_count, args, layout)
            print(f"ok   {name}")
        except (Failure, subprocess.CalledProcessError) as e:
            detail = e.stderr.decode() if isinstance(e, subprocess.CalledProcessError) else str(e)
            print(f"FAIL {name}: {detail}")
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
