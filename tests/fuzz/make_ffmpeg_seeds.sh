#!/usr/bin/env bash
# Writes the ffmpeg-made seeds of corpus/: one-frame 32x24 movies with a
# timecode track, in the shapes ffmpeg writes, each after a zero byte: no
# sparse tail (see walk_fuzz.cpp).
#   tests/fuzz/make_ffmpeg_seeds.sh tests/fuzz/corpus
set -euo pipefail
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ff() {
    local name=${*: -1}
    ffmpeg -hide_banner -loglevel error -y "${@:1:$#-1}" "$work/$name"
    { printf '\0'; cat "$work/$name"; } >"$out/$name"
}
ff -f lavfi -i color=c=red:s=32x24:r=30000/1001 -frames:v 1 -c:v mpeg4 \
   -timecode '01:00:00;00' "ffmpeg-2997-drop-frame.mov"
ff -f lavfi -i color=c=blue:s=32x24:r=25 -f lavfi -i sine=r=8000:d=0.04 -frames:v 1 \
   -c:v mpeg4 -c:a pcm_s16le -shortest -timecode 10:00:00:00 "ffmpeg-25-audio-video.mov"
ff -f lavfi -i color=c=green:s=32x24:r=24000/1001 -frames:v 1 -c:v mpeg4 \
   -timecode 00:59:59:23 "ffmpeg-23976.mp4"
ff -f lavfi -i color=c=green:s=32x24:r=25 -frames:v 2 -c:v mpeg4 -timecode 00:00:01:00 \
   -movflags frag_keyframe+empty_moov "ffmpeg-fragmented.mov"
