#!/bin/sh
# Runs the Windows build's tests (ctest) under Wine, on a private X display:
#   test-under-wine.sh BUILD_DIR [CTEST OPTIONS...]
# Wine's prefix (its C: drive and settings) is made once in BUILD_DIR.
set -eu
build=$(realpath "$1")
shift
export WINEPREFIX="${WINEPREFIX:-$build/wine-prefix}" WINEARCH=win64 WINEDEBUG=-all
# A crash ends its test instead of waiting in Wine's debugger; no prompt to
# install .NET or Gecko, which no test needs.
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
wine=/usr/lib/wine

# JUCE's message loop under Wine needs a display: without one, posted
# messages are lost. One Wine server for all the tests: otherwise each test
# starts one and waits for it to end.
exec xvfb-run -a -s "-screen 0 1280x800x24" sh -c '
    wine=$1 build=$2
    shift 2
    "$wine/wine64" wineboot -i >/dev/null 2>&1
    "$wine/wineserver64" -p >/dev/null 2>&1 &
    cd "$build" && ctest "$@"
    status=$?
    "$wine/wineserver64" -k 2>/dev/null
    exit $status' sh "$wine" "$build" "$@"
