#!/bin/bash
# The bash completion of halvorin-update, as bash calls it for a line typed
# so far: commands, each command's options, --slot's values, image files.
#   completion_test.sh COMPLETION_FILE
set -u
. "$1"

failures=0
expect() {
    local wanted=$1; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); COMPREPLY=()
    _halvorin_update
    local got="${COMPREPLY[*]}"
    if [ "$got" != "$wanted" ]; then
        echo "FAIL: '$*' completes to '$got', not '$wanted'"; failures=$((failures + 1))
    fi
}

expect "devices check upgrade install click rollback history clicks doctor help" halvorin-update ""
expect "1 2 3 4" halvorin-update click --restore ""
expect "--offline" halvorin-update upgrade --o
expect "--from-cache" halvorin-update install --f
expect "--allow-downgrade" halvorin-update rollback --al
expect "--device" halvorin-update history --d
expect "upgrade" halvorin-update --json up
expect "1 2 3 4" halvorin-update click --slot ""
expect "--alpha --allow-downgrade --allow-reinstall --all" halvorin-update upgrade --a
expect "--allow-downgrade --allow-reinstall" halvorin-update install a.fw --allow
expect "--alpha --all" halvorin-update check --a
expect "--device" halvorin-update click --d
expect "" halvorin-update upgrade --device ""
expect "--yes" halvorin-update install a.fw --ye
expect "" halvorin-update devices --sim
expect "--sim-reset" halvorin-update-demo devices --sim-r

folder=$(mktemp -d); trap 'rm -rf "$folder"' EXIT
touch "$folder/new.fw" "$folder/notes.txt"; mkdir "$folder/sub"
cd "$folder"
expect "new.fw sub" halvorin-update install ""

[ $failures -eq 0 ] && echo "completion ok"
exit $failures
