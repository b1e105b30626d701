#!/bin/sh
# Runs the Windows build's tests (ctest) under Wine, on a private X display:
#   test-under-wine.sh BUILD_DIR [CTEST OPTIONS...]
# Wine's prefix (its C: drive and settings) is made once in BUILD_DIR; each
# test program runs through wine-test.sh.
set -eu
build=$(realpath "$1")
shift
export WINEPREFIX="${WINEPREFIX:-$build/wine-prefix}" WINEARCH=win64 WINEDEBUG=-all
# A crash ends its test instead of waiting in Wine's debugger; no prompt to
# install .NET or Gecko, which no test needs.
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
wine=/usr/lib/wine

# JUCE's message loop under Wine needs a display: without one, posted
# messages are lost. One Wine server for all the tests, started before
# anything else so that it stays (a server that a program started ends with
# the last program, and a test starting just then may be ended with it).
# The user's roaming and local folders follow %APPDATA% and %LOCALAPPDATA%,
# which each test program sets to folders of its own: with them its module
# log, record and images, so that tests run side by side.
exec xvfb-run -a -s "-screen 0 1280x800x24" sh -c '
    wine=$1 build=$2
    shift 2
    if ! "$wine/wineserver64" -p 2>/dev/null; then
        "$wine/wineserver64" -w
        "$wine/wineserver64" -p
    fi
    "$wine/wine64" wineboot -i >/dev/null 2>&1
    folders="HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"
    "$wine/wine64" reg add "$folders" /v AppData /t REG_EXPAND_SZ /d "%APPDATA%" /f >/dev/null 2>&1
    "$wine/wine64" reg add "$folders" /v "Local AppData" /t REG_EXPAND_SZ /d "%LOCALAPPDATA%" /f >/dev/null 2>&1
    cd "$build" && ctest "$@"
    status=$?
    "$wine/wineserver64" -k 2>/dev/null
    exit $status' sh "$wine" "$build" "$@"
