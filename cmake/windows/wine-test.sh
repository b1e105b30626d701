#!/bin/sh
# The Windows build's test runner for ctest (its emulator): runs one test
# program under Wine, as set up by test-under-wine.sh:
#   wine-test.sh PROGRAM.exe [ARGUMENTS...]
# Every test program prints before it runs a test, so a run that ended
# without a line was ended by Wine before the program began (a start Wine
# fails now and then, more often on a loaded machine): it is said so and the
# program started again, up to three times. Any other failure is the test's,
# and its exit status is printed beside its output.
set -u
wine=${HALVORIN_WINE:-/usr/lib/wine/wine64}
printed=$(mktemp)
trap 'rm -f "$printed" "$printed.status"' EXIT

attempt=1
while :; do
    { "$wine" "$@"; echo $? >"$printed.status"; } | tee "$printed"
    status=$(cat "$printed.status")
    [ "$status" = 0 ] && exit 0

    if [ -s "$printed" ]; then
        echo "wine-test.sh: $(basename "$1") $(echo "$*" | sed 's/^[^ ]* *//') ended with exit status $status" >&2
        exit "$status"
    fi

    echo "wine-test.sh: Wine ended $(basename "$1") with exit status $status before it printed anything (start $attempt of 3)" >&2
    [ "$attempt" -lt 3 ] || exit "$status"
    attempt=$((attempt + 1))
done
