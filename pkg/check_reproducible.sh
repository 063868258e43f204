#!/bin/bash
# Builds the release twice, each time in a fresh clone of HEAD at its own
# path, with its own time zone, umask and locale, and compares the two
# dist/ folders file by file. Fails, naming each file (and archive member)
# that differs, unless every file is the same.
#
#   pkg/check_reproducible.sh        (or: make release-check)
#
# Only what is committed is built. The clones go to a temporary folder
# ($TMPDIR or /tmp), which is removed afterwards.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
head=$(git -C "$src" rev-parse --verify HEAD)
work=$(mktemp -d "${TMPDIR:-/tmp}/tmcdflags-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

# release CLONE TZ UMASK LOCALE
release() {
    echo "$0: make release in $1 (TZ=$2, umask $3, LC_ALL=$4)"
    mkdir -p "$(dirname "$1")"
    git clone -q --no-checkout "$src" "$1"
    git -C "$1" checkout -q --detach "$head"
    if ! (cd "$1" && umask "$3" && TZ=$2 LC_ALL=$4 LANG=$4 make release) >"$1.log" 2>&1; then
        tail -n 40 "$1.log"
        echo "$0: make release failed in $1 (log above)" >&2
        exit 1
    fi
}

one=$work/a/tmcdflags
two="$work/the other build/tmcdflags-$head"
release "$one" UTC 022 C
release "$two" Pacific/Kiritimati 002 C.UTF-8

status=0
names=$( (ls -A "$one/dist"; ls -A "$two/dist") | sort -u)
if [ -z "$names" ]; then
    echo "$0: dist/ is empty" >&2
    exit 1
fi
for name in $names; do
    if [ ! -f "$one/dist/$name" ] || [ ! -f "$two/dist/$name" ]; then
        echo "only one build made $name"
        status=1
    elif ! cmp -s "$one/dist/$name" "$two/dist/$name"; then
        echo "differs: $name"
        "$one/pkg/archive.py" diff "$one/dist/$name" "$two/dist/$name" || true
        status=1
    fi
done
if [ "$status" -ne 0 ]; then
    echo "$0: the two builds of $head differ" >&2
    exit 1
fi
(cd "$one/dist" && sha256sum -- $names)
echo "$0: the two builds of $head are the same"
