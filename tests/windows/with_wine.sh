#!/bin/sh
# Runs a command beside a Wine server of its own, then stops the server.
#
#   tests/windows/with_wine.sh COMMAND [ARGUMENT...]
#
# TMCDFLAGS_WINE names the loader that starts the server's first program:
# wine64 by default, /usr/lib/wine/wine for a 32-bit prefix (WINEARCH=win32).
# WINEPREFIX defaults to a prefix under /tmp kept between runs, since making
# one takes many seconds. Two runs on one prefix must not overlap: the
# first to finish stops the other's server.
#
# Wine's background processes keep whatever descriptors they were started
# with, so a caller reading our output through a pipe would wait for them
# forever; they are started here with /dev/null on all three.

wine_dir=/usr/lib/wine
wine=${TMCDFLAGS_WINE:-$(command -v wine64 || echo "$wine_dir/wine64")}
wineserver=$(command -v wineserver || echo "$wine_dir/wineserver")

export WINEPREFIX="${WINEPREFIX:-/tmp/tmcdflags-wine-$(id -u)}"
export WINEDEBUG=-all
# Wine turns the Unix command line into UTF-16 through the locale.
export LC_ALL=C.UTF-8

"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine" cmd /c exit </dev/null >/dev/null 2>&1
"$@"
status=$?
"$wineserver" -k </dev/null >/dev/null 2>&1
"$wineserver" -w </dev/null >/dev/null 2>&1
exit $status
