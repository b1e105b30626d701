#!/bin/sh
# Cross-builds for 64-bit Windows (MinGW-w64) the libraries Debian ships only
# for Linux, from Debian's own source packages, into a prefix that is kept
# between runs: libusb-1.0, libcurl (with Windows' own TLS, Schannel, and its
# certificate store), libpng and libjpeg (Debian's JUCE has its bundled image
# codecs removed), GoogleTest (from Debian's googletest sources) and, for the
# tests' firmware server, cpp-httplib as one header (Debian's own header is
# the declarations of its Linux library).
#   build-deps.sh PREFIX
# The sources (the release, its security and its point-release updates) come
# through a private apt configuration with deb-src lines for the entries of
# the machine's own (apt-source-lines.sh), which are left as they are.
set -eu

prefix=$(realpath -m "${1:-build-windows-deps}")
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix
toolchain=$(realpath "$(dirname "$0")/mingw-w64-x86_64.cmake")
work="$prefix/src"
mkdir -p "$work" "$prefix/lib/pkgconfig"

# Debian's MinGW zlib comes without a pkg-config file, which libpng's names.
sysroot=/usr/$host
cat > "$prefix/lib/pkgconfig/zlib.pc" <<PC
prefix=$sysroot
Name: zlib
Description: zlib for MinGW-w64 (Debian's libz-mingw-w64-dev)
Version: 1.2.13
Libs: -L$sysroot/lib -lz
Cflags: -I$sysroot/include
PC

# Debian's sources, security and point-release updates included, from where
# this machine's apt gets its packages (a mirror, a proxy), without touching
# /etc/apt.
apt="$work/apt"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
. /etc/os-release
sh "$(dirname "$0")/apt-source-lines.sh" "$VERSION_CODENAME" > "$apt/sources.list"
[ -s "$apt/sources.list" ] || {
    echo "Windows libraries: this machine's apt sources (sources.list, sources.list.d) name no entry of Debian $VERSION_CODENAME to take the sources from" >&2
    exit 1
}
aptget() {
    apt-get -q -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null \
        -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" "$@"
}
aptget update >/dev/null

sourceOf() { # LIBRARY: its Debian source package
    case $1 in
        libusb) echo libusb-1.0 ;; libpng) echo libpng1.6 ;; libjpeg) echo libjpeg-turbo ;;
        httplib) echo cpp-httplib ;; googletest) echo googletest ;; *) echo "$1" ;;
    esac
}
versionOf() { # LIBRARY: the newest version of its sources, as its files name it (GoogleTest: the installed package's)
    if [ "$1" = googletest ]; then
        dpkg-query -W -f '${Version}' googletest
    else
        aptget source --print-uris "$(sourceOf "$1")" 2>/dev/null | sed -n "s/^'[^']*' [^_]*_\(.*\)\.dsc .*/\1/p" | head -1
    fi
}

# Each library once per version of its sources: a marker in the prefix holds
# the version installed, and a newer one (a security update) is built again.
wanted="libusb curl libpng libjpeg googletest httplib"
missing=""
for library in $wanted; do
    version=$(versionOf "$library")
    [ -n "$version" ] || { echo "Windows libraries: no sources of $(sourceOf "$library") found" >&2; exit 1; }
    eval "version_$library=\$version"
    if [ "$(cat "$prefix/.built-$library" 2>/dev/null)" != "$version" ]; then
        missing="$missing $library"
        package=$(sourceOf "$library")
        rm -rf "$work/$package"-*/ "$work/$package"_* "$work/build-$package" "$work/build-$package"-*/
    fi
done
listVersions() {
    for library in $wanted; do
        eval "echo \"  $(sourceOf "$library") \$version_$library\""
    done
}
if [ -z "$missing" ]; then
    echo "Windows libraries: cached in $prefix, from Debian's sources:"
    listVersions
    exit 0
fi
needs() { case " $missing " in *" $1 "*) return 0 ;; esac; return 1; }
built() { eval "echo \"\$version_$1\"" > "$prefix/.built-$1"; }

# The newest sources, as listed above.
cd "$work"
for library in $missing; do
    [ "$library" = googletest ] || aptget source --download-only "$(sourceOf "$library")" >/dev/null
done
for dsc in *.dsc; do
    [ -e "$dsc" ] || continue
    name=$(basename "$dsc" .dsc | sed 's/_/-/; s/-[0-9]*$//')
    # Unpacked aside first: a run broken off half-way leaves no half tree
    # that the next run would take for a whole one.
    if [ ! -d "$name" ]; then
        rm -rf "$name.partial"
        dpkg-source --no-check -x "$dsc" "$name.partial" >/dev/null
        mv "$name.partial" "$name"
    fi
done

cmake_build() { # SOURCE_DIR [OPTIONS...]
    source_dir=$1; shift
    build_dir="$work/build-$(basename "$source_dir")"
    cmake -S "$source_dir" -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DHALVORIN_WINDOWS_DEPS="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER= "$@" >/dev/null
    cmake --build "$build_dir" -j"$(nproc)" >/dev/null
    cmake --install "$build_dir" >/dev/null
}

if needs libusb; then
    echo "Windows libraries: libusb"
    (cd "$work"/libusb-1.0-*/ && ./configure -q --host=$host --prefix="$prefix" --enable-static --disable-shared >/dev/null \
        && make -s -j"$(nproc)" >/dev/null 2>&1 && make -s install >/dev/null)
    built libusb
fi

if needs curl; then
    echo "Windows libraries: libcurl"
    cmake_build "$(ls -d "$work"/curl-*/ | head -1)" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
        -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF \
        -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF
    built curl
fi

if needs libpng; then
    echo "Windows libraries: libpng"
    cmake_build "$(ls -d "$work"/libpng1.6-*/ | head -1)" -DPNG_SHARED=OFF -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
    built libpng
fi

if needs libjpeg; then
    echo "Windows libraries: libjpeg"
    jpeg_source=$(ls -d "$work"/libjpeg-turbo-*/ | head -1)
    cmake_build "$jpeg_source" -DENABLE_SHARED=OFF -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF
    # JUCE's loader reads the library's internals, as Debian's libjpeg-dev
    # ships them, and includes the header inside a namespace of its own after
    # the Windows headers: the library's "boolean" (unsigned char, as the
    # Windows headers' own) must be declared there too, not left to those.
    cp "$jpeg_source/jpegint.h" "$prefix/include/"
    sed -i 's|^#ifndef __RPCNDR_H__ .*|#if 1 /* also after rpcndr.h: the same type */|' "$prefix/include/jconfig.h"
    built libjpeg
fi

if needs googletest; then
    echo "Windows libraries: GoogleTest"
    cmake_build /usr/src/googletest -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
    built googletest
fi

if needs httplib; then
    echo "Windows libraries: cpp-httplib"
    cp "$(ls -d "$work"/cpp-httplib-*/ | head -1)/httplib.h" "$prefix/include/httplib.h"
    built httplib
fi

echo "Windows libraries: ready in $prefix, from Debian's sources:"
listVersions
