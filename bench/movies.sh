# The movies the benches build their corpus from (bench/storage.py
# corpus), as ffmpeg makes them: sourced by bench/storage.sh and
# bench/calls.sh, which call make_movies DIR [REUSE-DIR]. Each is made
# once into DIR, or copied from REUSE-DIR (another bench's cache) where it
# is there; they take a few minutes on two cores.

make_movie() { # DIR REUSE-DIR NAME FFMPEG-ARGUMENTS...
    local dir=$1 reuse=$2 name=$3
    shift 3
    [ -s "$dir/$name.mov" ] && return
    if [ -n "$reuse" ] && [ -s "$reuse/$name.mov" ]; then
        cp "$reuse/$name.mov" "$dir/$name.part.mov"
    else
        echo "ffmpeg: $name.mov" >&2
        ffmpeg -v error -y "$@" -timecode 01:00:00:00 "$dir/$name.part.mov"
    fi
    mv "$dir/$name.part.mov" "$dir/$name.mov"
}

video() { # SECONDS SIZE RATE
    echo -f lavfi -i "testsrc=duration=$1:size=$2:rate=$3"
}

# -map for the video and COUNT tones of 48 kHz, each its own track, in
# frames of SAMPLES (1024): a frame is a chunk, an entry of the chunk table.
tones() { # SECONDS COUNT [SAMPLES]
    local i
    for ((i = 0; i < $2; i++)); do
        echo -f lavfi -i "sine=frequency=$((440 + 110 * i)):sample_rate=48000:duration=$1:samples_per_frame=${3:-1024}"
    done
    echo -map 0:v
    for ((i = 1; i <= $2; i++)); do echo -map "$i:a"; done
    echo -c:a pcm_s24le
}

make_movies() { # DIR [REUSE-DIR]
    local m=(make_movie "$1" "${2:-}")
    mkdir -p "$1"
    # shellcheck disable=SC2046 # the helpers print words
    {
        "${m[@]}" small $(video 1 320x240 25) -c:v mpeg4
        "${m[@]}" prores_faststart $(video 60 320x180 24) $(tones 60 2) -c:v prores_ks -movflags faststart
        "${m[@]}" prores_end $(video 60 320x180 24) $(tones 60 2) -c:v prores_ks
        "${m[@]}" prores_8audio $(video 30 320x180 24) $(tones 30 8) -c:v prores_ks
        "${m[@]}" hour $(video 3600 32x32 24) -c:v mpeg4
        # The fragmented movie of bench/run.sh: 500 fragments of about 11.6 KB.
        "${m[@]}" frag500 $(video 20 320x240 25) -c:v mpeg4 -q:v 2 -g 1 -movflags frag_keyframe
        "${m[@]}" prores_frag $(video 60 640x360 25) -c:v prores_ks -movflags frag_keyframe \
            -min_frag_duration 2000000
        # Fragments of a second, some 122 KB each: over a WAN each gap costs
        # half a round trip to read through.
        "${m[@]}" frag1s $(video 60 320x240 25) -c:v mpeg4 -q:v 11 -g 1 -movflags frag_keyframe \
            -min_frag_duration 1000000
    }
}
