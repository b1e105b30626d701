#!/bin/sh
# Prints the deb-src lines (one-line form) for a Debian release as this
# machine's own apt configuration reaches it: every enabled entry of the
# release, its -updates or its -security suite in sources.list and
# sources.list.d, written in the one-line form (*.list) or the deb822 form
# (*.sources). A machine behind a local mirror or a proxy so gets the sources
# from where it gets its packages. Other suites (other vendors' repositories)
# are left out: they may publish no sources.
#   apt-source-lines.sh CODENAME [APT_ETC_FOLDER]   (default: apt's own, /etc/apt)
set -eu

codename=$1
etc=${2:-}
if [ -z "$etc" ]; then
    etc=/etc/apt
    # apt's own idea of the folder, where apt-config can say it
    if command -v apt-config >/dev/null 2>&1; then
        eval "$(apt-config shell etc Dir::Etc/d)" || etc=/etc/apt
        etc=${etc%/}
    fi
fi

{
    [ -f "$etc/sources.list" ] && { echo "#file one-line"; cat "$etc/sources.list"; echo; }
    for file in "$etc"/sources.list.d/*.list; do
        [ -f "$file" ] && { echo "#file one-line"; cat "$file"; echo; }
    done
    for file in "$etc"/sources.list.d/*.sources; do
        [ -f "$file" ] && { echo "#file deb822"; cat "$file"; echo; }
    done
} | awk -v codename="$codename" '
function wanted(suite) {
    return suite == codename || suite == codename "-updates" || suite == codename "-security" || suite == codename "/updates"
}
function emit(options, uri, suite, components) {
    line = "deb-src " (options != "" ? "[" options "] " : "") uri " " suite " " components
    if (! (line in printed)) { printed[line] = 1; print line }
}
function flush(    n, i, j, types, uris, suites, options, isDeb, nt, nu, ns) {
    if (! paragraph) return
    paragraph = 0
    if (tolower(field["enabled"]) == "no") return
    nt = split(field["types"], types, " ")
    isDeb = 0
    for (i = 1; i <= nt; i++) if (types[i] == "deb" || types[i] == "deb-src") isDeb = 1
    if (! isDeb || field["components"] == "") return
    options = ""
    if (field["architectures"] != "") { options = "arch=" field["architectures"]; gsub(/ +/, ",", options) }
    # A key written into the entry itself has no one-line form, and without it
    # the entry cannot be checked: such an entry (never one of Debian) is left out.
    if (field["signed-by"] ~ / /) return
    if (field["signed-by"] != "") options = options (options != "" ? " " : "") "signed-by=" field["signed-by"]
    if (field["trusted"] != "") options = options (options != "" ? " " : "") "trusted=" field["trusted"]
    nu = split(field["uris"], uris, " ")
    ns = split(field["suites"], suites, " ")
    for (i = 1; i <= nu; i++)
        for (j = 1; j <= ns; j++)
            if (wanted(suites[j])) emit(options, uris[i], suites[j], field["components"])
}
/^#file / { flush(); mode = $2; delete field; next }
mode == "one-line" {
    sub(/#.*/, "")
    if ($1 != "deb" && $1 != "deb-src") next
    line = $0
    sub(/^[ \t]*deb(-src)?[ \t]+/, "", line)
    options = ""
    if (line ~ /^\[/) {
        options = substr(line, 2, index(line, "]") - 2)
        line = substr(line, index(line, "]") + 1)
        gsub(/^[ \t]+|[ \t]+$/, "", options)
    }
    n = split(line, word, /[ \t]+/)
    first = (word[1] == "") ? 2 : 1
    uri = word[first]; suite = word[first + 1]; components = ""
    for (i = first + 2; i <= n; i++) if (word[i] != "") components = components (components != "" ? " " : "") word[i]
    if (components != "" && wanted(suite)) emit(options, uri, suite, components)
    next
}
mode == "deb822" {
    if ($0 ~ /^#/) next
    if ($0 ~ /^[ \t]*$/) { flush(); delete field; next }
    if ($0 ~ /^[ \t]/) {   # a continuation of the field before
        if (last != "") { value = $0; gsub(/^[ \t]+|[ \t]+$/, "", value); field[last] = field[last] " " value }
        next
    }
    colon = index($0, ":")
    if (colon == 0) next
    last = tolower(substr($0, 1, colon - 1))
    value = substr($0, colon + 1)
    gsub(/^[ \t]+|[ \t]+$/, "", value)
    field[last] = value
    paragraph = 1
}
END { flush() }
'
