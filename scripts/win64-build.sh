#!/usr/bin/env bash
# Cross-builds the 64-bit Windows VST3 module, krv-render.exe and the Windows build of the VST3
# host test, from the same CMakeLists as the Linux build.
#
# Usage: scripts/win64-build.sh [build-dir]        (default: build-win64/)
# Result: <build-dir>/krv_limiter_artefacts/Release/VST3/KRV Limiter.vst3/Contents/x86_64-win/KRV Limiter.vst3
#         <build-dir>/tools/krv-render.exe
# Environment: KRV_JOBS (default 2), KRV_BUILD_LOCK (default /tmp/krv-build.lock; empty: no lock),
#              KRV_WIN64_DEPS_CACHE (see win64-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-$root/build-win64}
jobs=${KRV_JOBS:-2}
lock=${KRV_BUILD_LOCK-/tmp/krv-build.lock}
locked() { if [ -n "$lock" ]; then flock "$lock" "$@"; else "$@"; fi; }

prefix=$("$root/scripts/win64-deps.sh")

cmake -S "$root" -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DKRV_WIN64_DEPS_PREFIX="$prefix" >/dev/null

targets=(krv_limiter_VST3)
if [ -d "$dir/tools" ]; then
    targets+=(krv-render)
fi
if [ -d "$dir/tests/host" ]; then
    targets+=(krv_host_test)
fi
locked cmake --build "$dir" -j "$jobs" --target "${targets[@]}"

module="$dir/krv_limiter_artefacts/Release/VST3/KRV Limiter.vst3/Contents/x86_64-win/KRV Limiter.vst3"
[ -f "$module" ] || { echo "win64-build: no module at $module" >&2; exit 1; }
echo "win64-build: $module"
if [ -d "$dir/tools" ]; then
    [ -f "$dir/tools/krv-render.exe" ] || { echo "win64-build: no krv-render.exe in $dir/tools" >&2; exit 1; }
    echo "win64-build: $dir/tools/krv-render.exe"
fi
