#!/usr/bin/env bash
# Prepares a machine for the 64-bit Windows cross build of KRV Limiter:
#  - installs the MinGW-w64 cross compiler, MinGW's zlib, wine64 and the check tools from Debian;
#  - cross-builds static libpng and libjpeg-turbo from Debian's own source packages, because
#    Debian's JUCE removed the copies JUCE bundles and always compiles against system libraries;
#  - cross-builds static libFLAC (JUCE's FLAC reader and writer, and krv-render's own check of a
#    FLAC stream) and libebur128 (krv-render's loudness range and sample peak) the same way.
#
# The libraries land in a cache folder named after the source package versions, the compiler
# version and this script's contents, so a warm run only checks and prints the path.
#
# Usage: scripts/win64-deps.sh            prints the prefix to pass as KRV_WIN64_DEPS_PREFIX
# Environment: KRV_WIN64_DEPS_CACHE       cache root (default /var/cache/krv-win64-deps as root,
#                                         else ~/.cache/krv-win64-deps)
# Everything but the final path goes to stderr.
set -euo pipefail

log() { printf 'win64-deps: %s\n' "$*" >&2; }
# shellcheck source=scripts/apt-wait.sh
source "$(dirname "${BASH_SOURCE[0]}")/apt-wait.sh"

if [ "$(id -u)" = 0 ]; then
    SUDO=()
elif command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
else
    log "needs root or sudo to install packages"; exit 1
fi

packages=(
    gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    libz-mingw-w64-dev wine64 python3-pefile dpkg-dev cmake ninja-build
)
source_packages=(libpng1.6 libjpeg-turbo libebur128 flac)
# Packages whose upstream tarball may be built alone when the mirror serves it but not Debian's
# packaging part (seen with libebur128 1.2.6-1): their Debian packaging carries no patch to the
# code (libebur128's changelog: "debian/patches: Removed, integrated upstream", none since).
# A package outside this list whose Debian part is missing falls back to an older version
# instead, since a security update's fix may live in exactly that part.
upstream_alone_ok=(libebur128)

# ---------------------------------------------------------------------------------------------
# Packages. dpkg-query answers from the local database, so a warm machine never reaches apt.
missing=()
for p in "${packages[@]}"; do
    if [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null)" != "ii " ]; then
        missing+=("$p")
    fi
done
apt_updated=0
if [ "${#missing[@]}" -gt 0 ]; then
    log "installing ${missing[*]}"
    apt_wait "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
    apt_updated=1
    apt_wait "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
        install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# ---------------------------------------------------------------------------------------------
# Source entries. They are derived from the machine's own Debian entries (same mirrors, suites
# and keys), so the script names no archive and works behind whatever mirror the machine uses.
src_list=/etc/apt/sources.list.d/krv-deb-src.sources
have_deb_src() {
    grep -rqsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' \
        /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}
if ! have_deb_src; then
    log "adding source entries in $src_list"
    tmp=$(mktemp)
    {
        # deb822 stanzas signed by Debian's archive key.
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -f "$f" ] || continue
            awk 'BEGIN { RS = ""; ORS = "\n\n" }
                 /(^|\n)Types:[^\n]*deb/ && /debian-archive-keyring/ && !/(^|\n)Enabled: *no/ {
                     sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
        done
        # One-line entries.
        for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
            [ -f "$f" ] || continue
            sed -n 's/^[[:space:]]*deb[[:space:]]\(.*debian.*\)$/deb-src \1/p' "$f"
        done
    } >"$tmp"
    if [ ! -s "$tmp" ]; then
        rm -f "$tmp"; log "found no Debian entry in the apt sources to derive source entries from"; exit 1
    fi
    "${SUDO[@]}" install -m 0644 "$tmp" "$src_list"
    rm -f "$tmp"
    apt_wait "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
    apt_updated=1
fi

# ---------------------------------------------------------------------------------------------
# Cache location and the parts of the key that do not depend on the sources.
if [ -n "${KRV_WIN64_DEPS_CACHE:-}" ]; then
    cache_root=$KRV_WIN64_DEPS_CACHE
elif [ "$(id -u)" = 0 ]; then
    cache_root=/var/cache/krv-win64-deps
else
    cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/krv-win64-deps
fi
gcc_version=$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix)
zlib_version=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
recipe=$(sha256sum "${BASH_SOURCE[0]}" | cut -c1-10)
sanitise() { printf '%s' "$1" | tr -c 'A-Za-z0-9._+-' '_'; }

# A mirror may list a source version whose files it does not serve (seen with security updates);
# such a version is remembered for a day and the next older one is used meanwhile.
miss_dir=$cache_root/.unfetchable
unfetchable() { [ -n "$(find "$miss_dir/$(sanitise "$1_$2")" -mmin -1440 2>/dev/null)" ]; }

# Every source version apt knows of, newest first, in Debian's version order.
source_versions() {
    local sorted=() v i
    while read -r v; do
        i=${#sorted[@]}
        while [ "$i" -gt 0 ] && dpkg --compare-versions "$v" gt "${sorted[$((i - 1))]}"; do
            sorted[$i]=${sorted[$((i - 1))]}; i=$((i - 1))
        done
        sorted[$i]=$v
    done < <(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
    [ "${#sorted[@]}" -eq 0 ] || printf '%s\n' "${sorted[@]}"
}
choose_version() {
    local v
    while read -r v; do
        unfetchable "$1" "$v" || { printf '%s' "$v"; return; }
    done < <(source_versions "$1")
}

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
toolchain=$script_dir/../cmake/mingw-w64-x86_64.cmake
jobs=${KRV_JOBS:-2}
# Builds on a shared machine queue on one lock; set KRV_BUILD_LOCK= to build without it.
lock=${KRV_BUILD_LOCK-/tmp/krv-build.lock}
locked() { if [ -n "$lock" ]; then flock "$lock" "$@"; else "$@"; fi; }

# After a failed `apt-get source` of an upstream_alone_ok package: when everything but Debian's
# packaging part arrived, unpacks the upstream tarball, checked against the .dsc that apt fetched
# from the signed index, and succeeds.
upstream_alone() { # package, folder
    local s=$1 dir=$2 dsc missing=0 name sum
    [[ " ${upstream_alone_ok[*]} " == *" $s "* ]] || return 1
    dsc=$(find "$dir" -maxdepth 1 -name "${s}_*.dsc" | head -1)
    [ -f "$dsc" ] || return 1
    while read -r sum name; do
        case $name in
            *.debian.tar.*) ;;
            *.orig.tar.*) [ -f "$dir/$name" ] && [ "$(sha256sum "$dir/$name" | cut -d' ' -f1)" = "$sum" ] \
                              || missing=1 ;;
            *) missing=1 ;;
        esac
    done < <(awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF == 3 { print $1, $3 }' "$dsc")
    [ "$missing" = 0 ] || return 1
    log "the mirror does not serve Debian's packaging of $s ${version[$s]}; building its upstream tarball"
    for name in "$dir"/*.orig.tar.*; do
        tar -xf "$name" -C "$dir" || return 1
    done
}

work=""
trap '[ -z "$work" ] || rm -rf "$work"' EXIT
declare -A version
while :; do
    for s in "${source_packages[@]}"; do
        version[$s]=$(choose_version "$s")
        if [ -z "${version[$s]}" ] && [ "$apt_updated" = 0 ]; then
            apt_wait "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
            apt_updated=1
            version[$s]=$(choose_version "$s")
        fi
        [ -n "${version[$s]}" ] || { log "no fetchable source version of $s"; exit 1; }
    done

    key=$(sanitise "png-${version[libpng1.6]}_jpeg-${version[libjpeg-turbo]}_ebur128-${version[libebur128]}_flac-${version[flac]}_gcc-${gcc_version}_z-${zlib_version}_${recipe}")
    prefix=$cache_root/$key
    if [ -f "$prefix/.complete" ]; then
        log "cached: $prefix"
        printf '%s\n' "$prefix"
        exit 0
    fi

    # Cold path: fetch, build and install the libraries into a fresh folder, then publish it.
    if [ -z "$work" ]; then
        mkdir -p "$cache_root"
        # One cold run at a time; a run that waited here finds the other's result.
        exec 9>"$cache_root/.lock"
        flock 9
        if [ -f "$prefix/.complete" ]; then
            log "cached: $prefix"
            printf '%s\n' "$prefix"
            exit 0
        fi
        work=$(mktemp -d "$cache_root/.work.XXXXXX")
        chmod 0755 "$work"
    fi
    retry=0
    for s in "${source_packages[@]}"; do
        dir=$work/src-$s
        rm -rf "$dir"; mkdir -p "$dir"
        # apt downloads as the unprivileged _apt user when it may write there.
        if id _apt >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then chown _apt "$dir"; fi
        log "fetching source $s ${version[$s]}"
        if ! (cd "$dir" && apt-get -o DPkg::Lock::Timeout=600 source -qq "$s=${version[$s]}") >"$work/fetch.log" 2>&1; then
            if grep -q '404' "$work/fetch.log" && upstream_alone "$s" "$dir"; then
                continue
            fi
            cat "$work/fetch.log" >&2
            if grep -q '404' "$work/fetch.log"; then
                log "the mirror does not serve $s ${version[$s]}; trying an older version"
                mkdir -p "$miss_dir"; touch "$miss_dir/$(sanitise "${s}_${version[$s]}")"
                retry=1
            else
                exit 1
            fi
        fi
    done
    [ "$retry" = 1 ] || break
done
png_src=$(find "$work/src-libpng1.6" -mindepth 1 -maxdepth 1 -type d -name 'libpng1.6-*' | head -1)
jpeg_src=$(find "$work/src-libjpeg-turbo" -mindepth 1 -maxdepth 1 -type d -name 'libjpeg-turbo-*' | head -1)
ebur128_src=$(find "$work/src-libebur128" -mindepth 1 -maxdepth 1 -type d -name 'libebur128-*' | head -1)
flac_src=$(find "$work/src-flac" -mindepth 1 -maxdepth 1 -type d -name 'flac-*' | head -1)
for d in "$png_src" "$jpeg_src" "$ebur128_src" "$flac_src"; do
    [ -d "$d" ] || { log "source unpacking failed"; exit 1; }
done
stage=$work/prefix
mkdir -p "$stage"

# Build chatter goes to a log that is shown only when a step fails.
build_log=$work/build.log
quiet() { "$@" >>"$build_log" 2>&1 || { tail -n 60 "$build_log" >&2; log "failed: $*"; exit 1; }; }

cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
       -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_POSITION_INDEPENDENT_CODE=OFF)

log "building libpng"
quiet cmake -S "$png_src" -B "$work/build-png" "${cross[@]}" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DPNG_BUILD_ZLIB=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON
quiet locked cmake --build "$work/build-png" -j "$jobs"
quiet cmake --install "$work/build-png"

# No SIMD: JUCE decodes at most a handful of small images, and it would need nasm besides.
log "building libjpeg-turbo"
quiet cmake -S "$jpeg_src" -B "$work/build-jpeg" "${cross[@]}" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF \
    -DWITH_JPEG8=OFF -DCMAKE_INSTALL_DOCDIR="$work/unused-doc" \
    -DCMAKE_INSTALL_MANDIR="$work/unused-man"
quiet locked cmake --build "$work/build-jpeg" -j "$jobs"
quiet cmake --install "$work/build-jpeg"

# JUCE includes jpeglib.h with JPEG_INTERNALS defined, which pulls in the private jpegint.h.
install -m 0644 "$jpeg_src/jpegint.h" "$stage/include/jpegint.h"

# libjpeg-turbo's Windows jconfig.h leaves out `typedef unsigned char boolean` once windows.h
# (rpcndr.h) has been read, since that defines the same type globally. JUCE includes jpeglib.h
# inside its own namespace after windows.h and then names jpeglibNamespace::boolean, which would
# not exist. Both definitions are the same type, so defining it unconditionally is safe in C
# and C++.
jconfig=$stage/include/jconfig.h
if ! grep -q '__RPCNDR_H__' "$jconfig"; then
    log "jconfig.h no longer has the rpcndr.h guard; check the boolean handling"; exit 1
fi
python3 - "$jconfig" <<'EOF'
import re, sys
path = sys.argv[1]
text = open(path).read()
fixed, n = re.subn(r'#ifndef __RPCNDR_H__[^\n]*\n(typedef unsigned char boolean;)[^\n]*\n#endif[^\n]*\n',
                   r'/* Always defined: see scripts/win64-deps.sh. */\n\1\n', text)
if n != 1:
    sys.exit("win64-deps: unexpected jconfig.h layout around the boolean typedef")
open(path, 'w').write(fixed)
EOF

log "building libebur128"
quiet cmake -S "$ebur128_src" -B "$work/build-ebur128" "${cross[@]}" \
    -DBUILD_SHARED_LIBS=OFF -DENABLE_TESTS=OFF
quiet locked cmake --build "$work/build-ebur128" -j "$jobs"
quiet cmake --install "$work/build-ebur128"

# The library alone: no Ogg, C++ wrapper, programs, documents or tests. Stack protection and
# fortified sources would need MinGW's libssp beside the program. Its build also adds a
# benchmark program, so only the library target is built and its files are copied by hand.
log "building libFLAC"
quiet cmake -S "$flac_src" -B "$work/build-flac" "${cross[@]}" \
    -DBUILD_SHARED_LIBS=OFF -DWITH_OGG=OFF -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF \
    -DWITH_STACK_PROTECTOR=OFF -DWITH_FORTIFY_SOURCE=OFF
quiet locked cmake --build "$work/build-flac" -j "$jobs" --target FLAC
install -m 0644 "$work/build-flac/src/libFLAC/libFLAC.a" "$stage/lib/libFLAC.a"
mkdir -p "$stage/include/FLAC"
install -m 0644 "$flac_src"/include/FLAC/*.h "$stage/include/FLAC/"

# Their config scripts, pkg-config and CMake files name the staging folder; the build links the
# archives by name instead, so the cached folder stays relocatable.
rm -rf "$stage/bin" "$stage/share" "$stage/lib/pkgconfig" "$stage/lib/cmake" "$stage/lib/libpng"
for f in lib/libpng16.a lib/libjpeg.a include/png.h include/pngconf.h include/pnglibconf.h \
         include/jpeglib.h include/jconfig.h include/jmorecfg.h include/jerror.h include/jpegint.h \
         lib/libebur128.a include/ebur128.h lib/libFLAC.a include/FLAC/all.h include/FLAC/export.h; do
    [ -f "$stage/$f" ] || { log "missing after install: $f"; exit 1; }
done
printf '%s\n' "libpng1.6 ${version[libpng1.6]}" "libjpeg-turbo ${version[libjpeg-turbo]}" \
    "libebur128 ${version[libebur128]}" "flac ${version[flac]}" \
    "gcc-mingw-w64-x86-64-posix $gcc_version" "libz-mingw-w64-dev $zlib_version" >"$stage/VERSIONS"
touch "$stage/.complete"

rm -rf "$prefix"
mv "$stage" "$prefix"
log "built: $prefix"
printf '%s\n' "$prefix"
