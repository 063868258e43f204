#!/bin/sh
# Runs a command beside a Wine server of its own, then stops the server.
#
#   WINEPREFIX=BUILD/wineprefix tests/windows/with_wine.sh COMMAND [ARGUMENT...]
#
# WINEPREFIX is required: a prefix of the caller's own, under its build
# tree, made on first use and kept, since making one takes many seconds.
# Two runs on one prefix must not overlap: the first to finish stops the
# other's server. TMCDFLAGS_WINE names the loader that starts the server's
# first program: wine64 by default, /usr/lib/wine/wine for a 32-bit prefix
# (WINEARCH=win32). Wine writes nothing to the user's home: its menu and
# file type entries are turned off.
#
# The server is started persistent, before any Wine program: without it
# each program starts a server that quits when its last program ends, and
# the next program may connect to one that is quitting ("wine client
# error:0: recvmsg: Connection reset by peer"). The server needs the
# prefix's folder to exist.
#
# Wine's background processes keep whatever descriptors they were started
# with, so a caller reading our output through a pipe would wait for them
# forever; they are started here with /dev/null on all three.

: "${WINEPREFIX:?WINEPREFIX must name a Wine prefix under the build tree}"
wine_dir=/usr/lib/wine
wine=${TMCDFLAGS_WINE:-$(command -v wine64 || echo "$wine_dir/wine64")}
wineserver=$(command -v wineserver || echo "$wine_dir/wineserver")

export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES=winemenubuilder.exe=d
# Wine turns the Unix command line into UTF-16 through the locale.
export LC_ALL=C.UTF-8

stop_server() {
    "$wineserver" -k </dev/null >/dev/null 2>&1
    "$wineserver" -w </dev/null >/dev/null 2>&1
}

mkdir -p "$WINEPREFIX" || exit 1
# A server left behind by a run that was killed would refuse a new one.
stop_server
if ! "$wineserver" -p </dev/null >/dev/null 2>&1; then
    echo "$0: cannot start a Wine server for $WINEPREFIX" >&2
    exit 1
fi
if ! "$wine" cmd /c exit </dev/null >/dev/null 2>&1; then
    echo "$0: $wine cannot run in $WINEPREFIX" >&2
    stop_server
    exit 1
fi
"$@"
status=$?
stop_server
exit $status
