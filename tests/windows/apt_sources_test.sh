#!/bin/sh
# The deb-src lines the Windows libraries' sources come from, as read from an
# apt configuration: each folder under apt-sources/ is one (its sources.list
# and sources.list.d), with the lines expected from it for bookworm.
#   apt_sources_test.sh SCRIPT FIXTURES
set -u
script=$1 fixtures=$2
failed=0
for case in "$fixtures"/*/; do
    name=$(basename "$case")
    got=$(sh "$script" bookworm "${case%/}" 2>&1) || { echo "FAIL $name: exit status $?: $got"; failed=1; continue; }
    if [ "$got" != "$(cat "$case/expected")" ]; then
        echo "FAIL $name: got"; echo "$got"; echo "expected"; cat "$case/expected"
        failed=1
    fi
done
exit $failed
