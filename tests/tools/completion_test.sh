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
    local got
    got=$(printf '<%s>' "${COMPREPLY[@]}")
    wanted=$(printf '<%s>' $wanted)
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
expect "--device" halvorin-update install a.fw --device 1-1 --de
expect "--jobs" halvorin-update click --slot 1 a.wav --device 1-1 --jo
expect "" halvorin-update check --device 1-1 --de
expect "" halvorin-update upgrade --device ""
expect "--yes" halvorin-update install a.fw --ye
expect "" halvorin-update devices --sim
expect "--sim-reset" halvorin-update-demo devices --sim-r
expect "--alpha --allow-downgrade --allow-reinstall" halvorin-update upgrade --all --a
expect "" halvorin-update upgrade --all --de
expect "--alpha --allow-downgrade --allow-reinstall" halvorin-update upgrade --device 1-2 --a
expect "--json --json-progress" halvorin-update devices --js
expect "check click clicks" halvorin-update help c

folder=$(mktemp -d); trap 'rm -rf "$folder"' EXIT
touch "$folder/new.fw" "$folder/notes.txt" "$folder/my fw.fw"; mkdir "$folder/sub"
cd "$folder"
# One word a name, spaces and all (the shell quotes it, told they are file names).
COMP_WORDS=(halvorin-update install my); COMP_CWORD=2; COMPREPLY=()
_halvorin_update
if [ "${#COMPREPLY[@]}" != 1 ] || [ "${COMPREPLY[0]}" != "my fw.fw" ]; then
    echo "FAIL: 'my' completes to ${#COMPREPLY[@]} words: ${COMPREPLY[*]}"; failures=$((failures + 1))
fi
COMP_WORDS=(halvorin-update install ""); COMP_CWORD=2; COMPREPLY=()
_halvorin_update
got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' '|')
if [ "$got" != "my fw.fw|new.fw|sub|" ]; then
    echo "FAIL: install completes to '$got'"; failures=$((failures + 1))
fi

[ $failures -eq 0 ] && echo "completion ok"
exit $failures
