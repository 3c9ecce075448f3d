#!/usr/bin/env bash
# Builds the release packages into dist/:
#   KRV-Limiter-<version>-win64-setup.exe   Windows installer (NSIS)
#   KRV-Limiter-<version>-win64.zip         Windows VST3 bundle and krv-render.exe, for manual installs
#   krv-limiter_<version>_amd64.deb         Debian and Ubuntu package
#   KRV-Limiter-<version>-linux-x86_64.tar.gz   other Linux distributions (install.sh, uninstall.sh)
#   SHA256SUMS
# The Linux tree is build/, the Windows cross build build-win64/ (as the tests use them); the
# packages themselves come from CPack (cmake/Packaging.cmake).
#
# Usage: scripts/package.sh [linux-build-dir] [win64-build-dir] [dist-dir]
# Environment: KRV_JOBS, KRV_BUILD_LOCK, KRV_WIN64_DEPS_CACHE as for win64-build.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
linux_dir=${1:-$root/build}
win_dir=${2:-$root/build-win64}
dist=${3:-$root/dist}
jobs=${KRV_JOBS:-$(nproc)}
lock=${KRV_BUILD_LOCK-/tmp/krv-build.lock}
locked() { if [ -n "$lock" ]; then flock "$lock" "$@"; else "$@"; fi; }

start=$(date +%s)
step() { echo; echo "== package: $* ($(( $(date +%s) - start )) s)"; }

step "dependencies"
# dpkg-dev gives dpkg-shlibdeps, which computes the Debian package's dependencies; nsis makes the
# Windows installer.
"$root/scripts/deps.sh" dpkg-dev nsis

step "Linux build"
cmake -S "$root" -B "$linux_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
locked cmake --build "$linux_dir" -j "$jobs" --target krv_limiter_VST3 krv_limiter_LV2 \
    krv_limiter_Standalone krv-render krv_package_docs

step "Windows cross build"
"$root/scripts/win64-build.sh" "$win_dir" >/dev/null

# CPack works in a staging folder; only the finished packages are moved to dist/.
step "packages"
staging=$linux_dir/cpack
rm -rf "$staging" "$dist"
mkdir -p "$dist"
(cd "$linux_dir" && cpack --config CPackConfig.cmake -B "$staging/linux" >"$staging.linux.log" 2>&1) ||
    { cat "$staging.linux.log"; exit 1; }
(cd "$win_dir" && cpack --config CPackConfig.cmake -B "$staging/win64" >"$staging.win64.log" 2>&1) ||
    { cat "$staging.win64.log"; exit 1; }
find "$staging" -maxdepth 2 -type f \( -name '*.deb' -o -name '*.tar.gz' -o -name '*.zip' -o -name '*.exe' \) \
    -exec mv -t "$dist" {} +

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$linux_dir/CPackConfig.cmake")
expected=("KRV-Limiter-$version-win64-setup.exe" "KRV-Limiter-$version-win64.zip"
          "krv-limiter_${version}_amd64.deb" "KRV-Limiter-$version-linux-x86_64.tar.gz")
for f in "${expected[@]}"; do
    [ -f "$dist/$f" ] || { echo "package: $f was not made" >&2; ls -l "$dist" >&2; exit 1; }
done
(cd "$dist" && sha256sum "${expected[@]}" >SHA256SUMS)

step "done"
(cd "$dist" && ls -l "${expected[@]}" SHA256SUMS)
