#!/usr/bin/env bash
# Installs each release package the way its users will, checks that hosts find the plug-in
# there, and uninstalls it again:
#   Debian:  lintian (no error), dpkg -i, lv2ls, the VST3 host test on /usr/lib/vst3, krv-render
#            --version, dpkg -r leaves no file behind;
#   tarball: install.sh into a temporary HOME, lv2ls and the VST3 host test there, uninstall.sh
#            leaves nothing behind;
#   Windows (under wine): the installer run silently, twice; the VST3 host test on the bundle in
#            Common Files\VST3; the installed krv-render.exe renders the demo; the silent
#            uninstaller removes every file and the uninstall registry key.
#
# Usage: scripts/package-tests.sh [dist-dir] [linux-build-dir] [win64-build-dir]
#        (made by scripts/package.sh, whose build trees hold the host tests)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dist=${1:-$root/dist}
linux_dir=${2:-$root/build}
win_dir=${3:-$root/build-win64}
dist=$(cd "$dist" && pwd); linux_dir=$(cd "$linux_dir" && pwd); win_dir=$(cd "$win_dir" && pwd)

start=$(date +%s)
step() { echo; echo "== packages: $* ($(( $(date +%s) - start )) s)"; }
failures=0
passes=0
check() { # name, command...: runs the command, counts and reports its result
    local name=$1; shift
    if "$@"; then passes=$((passes + 1)); echo "packages: $name passed"
    else failures=$((failures + 1)); echo "packages: $name FAILED"; fi
}

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"$root/scripts/deps.sh" lintian lilv-utils

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$linux_dir/CPackConfig.cmake")
uri=$(sed -n 's/^set(KRV_LV2_URI "\(.*\)")$/\1/p' "$root/CMakeLists.txt")
deb=$dist/krv-limiter_${version}_amd64.deb
tarball=$dist/KRV-Limiter-$version-linux-x86_64.tar.gz
setup=$dist/KRV-Limiter-$version-win64-setup.exe
host_test=$(find "$linux_dir/tests/host" -type f -name krv_host_test -path '*artefacts*' | head -1)
[ -x "$host_test" ] || { echo "packages: no Linux host test in $linux_dir (build krv_host_test)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step "checksums"
check "SHA256SUMS" bash -c "cd '$dist' && sha256sum --quiet -c SHA256SUMS"

step "no build paths inside"
# A path of this machine inside a binary (a source file name, a build folder) means a build that
# depends on where it was made; none may be there.
no_build_paths() {
    local unpacked=$work/contents hits
    rm -rf "$unpacked"; mkdir -p "$unpacked/deb" "$unpacked/tar" "$unpacked/zip"
    dpkg-deb -x "$deb" "$unpacked/deb"
    tar -xzf "$tarball" -C "$unpacked/tar"
    python3 -m zipfile -e "$dist/KRV-Limiter-$version-win64.zip" "$unpacked/zip"
    hits=$(grep -rlaF -e "$root" -e "$linux_dir" -e "$win_dir" \
               "$unpacked" || true)
    [ -z "$hits" ] || { echo "build paths in:"; echo "$hits"; return 1; }
}
check "no build paths in the packaged files" no_build_paths

# -----------------------------------------------------------------------------------------------
step "Debian package"
lintian_ok() {
    # Errors fail; the warnings kept are explained in the README's build notes.
    lintian --fail-on error --tag-display-limit 0 "$deb" | tee "$work/lintian.txt"
}
check "lintian reports no error" lintian_ok

# A package left installed by an interrupted run is replaced like any upgrade.
check "dpkg -i" "${sudo[@]}" dpkg -i "$deb"
dpkg -L krv-limiter >"$work/deb-files.txt"
check "lv2ls lists $uri" bash -c "lv2ls | grep -qxF '$uri'"
check "VST3 host test on /usr/lib/vst3" "$host_test" "/usr/lib/vst3/KRV Limiter.vst3"
check "krv-render --version" bash -c "/usr/bin/krv-render --version | grep -qF '$version'"
check "krv-limiter and its manual page" test -x /usr/bin/krv-limiter -a -f /usr/share/man/man1/krv-render.1.gz
check "dpkg -r" "${sudo[@]}" dpkg -r krv-limiter
leftovers() {
    # Whatever dpkg listed and still exists must belong to another package (/usr/lib, say).
    local left=0 path
    while IFS= read -r path; do
        if [ -e "$path" ] && ! dpkg -S "$path" >/dev/null 2>&1; then
            echo "left behind: $path"; left=1
        fi
    done <"$work/deb-files.txt"
    [ "$left" -eq 0 ]
}
check "dpkg -r leaves no file behind" leftovers

# -----------------------------------------------------------------------------------------------
step "tarball"
home=$work/home
mkdir -p "$home" "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked"
folder=$work/unpacked/KRV-Limiter-$version-linux-x86_64
check "install.sh" env HOME="$home" XDG_DATA_HOME= sh "$folder/install.sh"
check "lv2ls finds it in ~/.lv2" bash -c "LV2_PATH='$home/.lv2' lv2ls | grep -qxF '$uri'"
check "VST3 host test on ~/.vst3" "$host_test" "$home/.vst3/KRV Limiter.vst3"
check "~/.local/bin/krv-render --version" bash -c "'$home/.local/bin/krv-render' --version | grep -qF '$version'"
check "uninstall.sh" env HOME="$home" XDG_DATA_HOME= sh "$folder/uninstall.sh"
empty_home() {
    local left
    left=$(find "$home" -type f)
    [ -z "$left" ] || { echo "left behind:"; echo "$left"; return 1; }
}
check "uninstall.sh leaves no file behind" empty_home

# -----------------------------------------------------------------------------------------------
step "Windows installer under wine"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX=$win_dir/wine-packages WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
drive=$WINEPREFIX/drive_c
to_windows() { printf 'Z:%s' "$1" | tr / '\\'; }
run_wine() { # waits for every process the command starts (the uninstaller restarts itself)
    local rc=0
    "$wine" "$@" || rc=$?
    "$wineserver" -w
    return "$rc"
}
win_host=$(find "$win_dir/tests/host" -type f -name krv_host_test.exe -path "*artefacts*" 2>/dev/null | head -1 || true)
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\KRV Limiter'
bundle_file='C:\Program Files\Common Files\VST3\KRV Limiter.vst3\Contents\x86_64-win\KRV Limiter.vst3'
app_dir=$drive/Program\ Files/Korvane/KRV\ Limiter

# Everything outside Windows' own folders, before and after: the uninstaller must leave it as it was.
snapshot() { (cd "$drive" && find . -path ./windows -prune -o -path './users/*/Temp' -prune -o -print | sort); }
"$wine" cmd /c exit >/dev/null 2>&1 || true   # creates the prefix on first use
"$wineserver" -w
snapshot >"$work/drive-before.txt"

installed() {
    test -f "$drive/Program Files/Common Files/VST3/KRV Limiter.vst3/Contents/x86_64-win/KRV Limiter.vst3" &&
    test -f "$app_dir/krv-render.exe" && test -f "$app_dir/README.md" && test -f "$app_dir/LICENSE.txt"
}
registered() {
    local out
    out=$("$wine" reg query "$key" 2>/dev/null | tr -d '\r') || return 1
    echo "$out" | grep -E 'DisplayName|DisplayVersion|Publisher|EstimatedSize|UninstallString'
    echo "$out" | grep -qE 'DisplayName +REG_SZ +KRV Limiter$' &&
    echo "$out" | grep -qE "DisplayVersion +REG_SZ +$version\$" &&
    echo "$out" | grep -qE 'Publisher +REG_SZ +Korvane$' &&
    echo "$out" | grep -qE 'EstimatedSize +REG_DWORD +0x[0-9a-f]*[1-9a-f]'
}
check "silent install" run_wine "$setup" /S
check "files in Program Files and Common Files\\VST3" installed
check "uninstall entry with name, version, publisher and size" registered
check "silent install over the first" run_wine "$setup" /S
check "files after the second install" installed
if [ -n "$win_host" ]; then
    check "VST3 host test on the installed bundle" run_wine "$win_host" "$bundle_file"
else
    check "VST3 host test on the installed bundle (krv_host_test.exe missing)" false
fi
demo_renders() {
    run_wine "$app_dir/krv-render.exe" --preset "Demo loud" --demo "$(to_windows "$work/demo.wav")" >"$work/demo.log" 2>&1 ||
        { tr -d '\r' <"$work/demo.log"; return 1; }
    test -s "$work/demo.wav"
}
check "installed krv-render.exe renders the demo" demo_renders
check "silent uninstall" run_wine "$app_dir/Uninstall.exe" /S
check "uninstall entry removed" bash -c "! '$wine' reg query '$key' >/dev/null 2>&1"
unchanged_drive() {
    snapshot >"$work/drive-after.txt"
    diff "$work/drive-before.txt" "$work/drive-after.txt"
}
check "uninstall leaves no file behind" unchanged_drive
"$wineserver" -k 2>/dev/null || true

step "done"
echo "packages: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
