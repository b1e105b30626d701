#!/bin/sh
# Builds the Debian package from a build folder and inspects it: its files,
# its dependencies, the launcher and metainfo, what lintian says of it, and
# that the programs in it start and use the real libusb.
#   check_package.sh BUILD_DIR
set -eu

build=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$build/package"
(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack failed"
deb=$(ls "$build"/package/halvorin-firmware-update_*_*.deb) || fail "no package"

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for path in ./usr/bin/halvorin-firmware-update ./usr/bin/halvorin-update ./usr/bin/halvorin-fwimage \
            ./usr/lib/udev/rules.d/70-halvorin-bootloader.rules \
            ./usr/share/applications/com.halvorin.FirmwareUpdate.desktop \
            ./usr/share/metainfo/com.halvorin.FirmwareUpdate.metainfo.xml \
            ./usr/share/mime/packages/com.halvorin.FirmwareUpdate.xml \
            ./usr/share/icons/hicolor/scalable/apps/com.halvorin.FirmwareUpdate.svg \
            ./usr/share/icons/hicolor/256x256/apps/com.halvorin.FirmwareUpdate.png \
            ./usr/share/man/man1/halvorin-firmware-update.1.gz ./usr/share/man/man1/halvorin-update.1.gz \
            ./usr/share/man/man1/halvorin-fwimage.1.gz ./usr/share/bash-completion/completions/halvorin-update \
            ./usr/share/doc/halvorin-firmware-update/docs/COMMAND-LINE.md; do
    echo "$contents" | grep -qx "$path" || fail "$path is not in the package"
done
# Nothing of the tests or the simulator (the guides' pictures of the demo aside).
echo "$contents" | grep -v '^\./usr/share/doc/' | grep -q demo && fail "a demo is in the package"

depends=$(dpkg-deb -f "$deb" Depends)
for dependency in libusb-1.0-0 libcurl4 libasound2 libx11-6 libxext6 libxcursor1 libxinerama1 libxrandr2 \
                  libxrender1 libfreetype6 fonts-dejavu-core ca-certificates; do
    echo "$depends" | grep -Eq "(^|, )$dependency( |,|$)" || fail "does not depend on $dependency: $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = halvorin-firmware-update ] || fail "package name"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"

# Every link between the installed documents, and every picture they show,
# leads to a file in the package.
doc="$unpacked/usr/share/doc/halvorin-firmware-update"
for page in $(find "$doc" -name '*.md'); do
    for target in $(grep -o '](\([^)#][^)]*\))' "$page" | sed 's/^](\(.*\))$/\1/; s/#.*$//' | grep -Ev '^(https?|mailto):'); do
        [ -e "$(dirname "$page")/$target" ] || fail "${page#"$doc/"} links to $target, which is not in the package"
    done
done

grep -q 'ATTR{idVendor}=="28e9", ATTR{idProduct}=="a1e4", TAG+="uaccess"' \
    "$unpacked/usr/lib/udev/rules.d/70-halvorin-bootloader.rules" || fail "udev rule"
# Re-triggered after installing: the bootloader only, not every device of the vendor.
control=$(mktemp -d)
dpkg-deb -e "$deb" "$control"
grep -q 'udevadm trigger .*--attr-match=idVendor=28e9 --attr-match=idProduct=a1e4' "$control/postinst" \
    || { rm -rf "$control"; fail "postinst triggers more than the bootloader"; }
rm -rf "$control"
desktop-file-validate "$unpacked/usr/share/applications/com.halvorin.FirmwareUpdate.desktop" || fail "desktop entry"
appstreamcli validate --no-net "$unpacked/usr/share/metainfo/com.halvorin.FirmwareUpdate.metainfo.xml" >/dev/null \
    || fail "metainfo"

# A .fw file is a firmware image (by name, and by its first bytes), and the
# launcher opens it, and the sounds a click is made of, with the program.
# The system's own caches are built the way dpkg's triggers build them.
update-mime-database "$unpacked/usr/share/mime" || fail "MIME type"
grep -qx '[0-9]*:application/x-halvorin-firmware:\*\.fw' "$unpacked/usr/share/mime/globs2" || fail "*.fw is not a firmware image"
grep -q 'HvN FW' "$unpacked/usr/share/mime/magic" || fail "no magic for firmware images"
update-desktop-database "$unpacked/usr/share/applications" || fail "desktop database"
for type in application/x-halvorin-firmware audio/x-wav audio/x-aiff audio/flac audio/ogg; do
    grep -qx "$type=com.halvorin.FirmwareUpdate.desktop;" "$unpacked/usr/share/applications/mimeinfo.cache" \
        || fail "the launcher does not open $type"
done
grep -qx 'Exec=halvorin-firmware-update %F' "$unpacked/usr/share/applications/com.halvorin.FirmwareUpdate.desktop" \
    || fail "the launcher does not hand the files to the program"

# The manual pages format without a warning.
for page in "$unpacked"/usr/share/man/man1/*.1.gz; do
    warnings=$(gzip -dc "$page" | groff -man -ww -z 2>&1) && [ -z "$warnings" ] || fail "manual page $page: $warnings"
done

# The shipped programs link the real libusb, never the simulator's.
for program in halvorin-firmware-update halvorin-update halvorin-fwimage; do
    ldd "$unpacked/usr/bin/$program" | grep -q 'libusb-1.0.so' || fail "$program does not link libusb-1.0"
done
HOME="$unpacked" "$unpacked/usr/bin/halvorin-update" --help | grep -q '^usage: halvorin-update' || fail "halvorin-update does not start"

# Debian's own checker reports no error and no warning (its information
# tags aside: the texts that must keep their spelling among them).
report=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $report"

echo "package ok: $deb"
