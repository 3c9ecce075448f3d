#!/usr/bin/env bash
# The Windows part of CI, end to end:
#   1. dependencies and the cross build of the module and of the host test (win64-build.sh);
#   2. the module checks (layout, exports, imports, version resource), after proving on small
#      bad fixtures that those checks fail;
#   3. the VST3 host test under wine64 against the Windows module, and the same test on Linux
#      against the Linux module; both dump the output of the same fixed input, and the dumps
#      must agree within 1e-5.
#
# Usage: scripts/win64-ci.sh [win64-build-dir] [linux-build-dir]   (default: build-win64/, build/)
# Environment: KRV_JOBS, KRV_BUILD_LOCK, KRV_WIN64_DEPS_CACHE as for win64-build.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
win_dir=${1:-$root/build-win64}
linux_dir=${2:-$root/build}
jobs=${KRV_JOBS:-2}
lock=${KRV_BUILD_LOCK-/tmp/krv-build.lock}
locked() { if [ -n "$lock" ]; then flock "$lock" "$@"; else "$@"; fi; }

start=$(date +%s)
step() { echo; echo "== win64: $* ($(( $(date +%s) - start )) s)"; }
failures=0
passes=0
result() { # name, exit code
    if [ "$2" -eq 0 ]; then passes=$((passes + 1)); echo "win64: $1 passed"
    else failures=$((failures + 1)); echo "win64: $1 FAILED"; fi
}

step "dependencies and cross build"
"$root/scripts/win64-build.sh" "$win_dir"
bundle="$win_dir/krv_limiter_artefacts/Release/VST3/KRV Limiter.vst3"

step "module checks fail on bad fixtures"
rc=0; "$root/scripts/win64-check.py" --self-test || rc=$?
result "module check self-test" "$rc"
rc=0; "$root/scripts/win64-compare-dumps.py" --self-test || rc=$?
result "dump comparison self-test" "$rc"

step "module check"
rc=0; "$root/scripts/win64-check.py" "$bundle" || rc=$?
result "module check" "$rc"

find_one() { find "$1" -type f -name "$2" -path '*krv_host_test_artefacts*' | head -1; }
out=$win_dir/host-test
mkdir -p "$out"
rm -f "$out/linux.f32" "$out/windows.f32"

step "Linux host test (reference output)"
if [ ! -f "$linux_dir/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$linux_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
locked cmake --build "$linux_dir" -j "$jobs" --target krv_limiter_VST3 krv_host_test
linux_host=$(find_one "$linux_dir/tests/host" krv_host_test)
rc=0; "$linux_host" "$linux_dir/krv_limiter_artefacts/Release/VST3/KRV Limiter.vst3" \
    --dump-output "$out/linux.f32" >"$out/linux.log" 2>&1 || rc=$?
tail -1 "$out/linux.log"
[ "$rc" -eq 0 ] || cat "$out/linux.log"
result "Linux host test" "$rc"

step "Windows host test under wine64"
win_host=$(find_one "$win_dir/tests/host" krv_host_test.exe)
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX=$win_dir/wine-prefix WINEARCH=win64 WINEDEBUG=-all
# Without these, the first start offers to download Mono and Gecko.
export WINEDLLOVERRIDES="mscoree,mshtml="
to_windows() { printf 'Z:%s' "$1" | tr / '\\'; }
rc=0
if [ -z "$win_host" ]; then
    echo "win64: no krv_host_test.exe was built"; rc=1
else
    # JUCE 7.0.5 hosts on Windows load the module file itself, not the bundle folder around it.
    "$wine" "$win_host" "$(to_windows "$bundle/Contents/x86_64-win/KRV Limiter.vst3")" \
        --dump-output "$(to_windows "$out/windows.f32")" \
        >"$out/windows.log" 2>&1 || rc=$?
    "$wineserver" -k 2>/dev/null || true
    tr -d '\r' <"$out/windows.log" >"$out/windows.txt"
    tail -1 "$out/windows.txt"
    [ "$rc" -eq 0 ] || cat "$out/windows.txt"
fi
result "Windows host test under wine" "$rc"

step "Linux and Windows output"
rc=0; "$root/scripts/win64-compare-dumps.py" "$out/linux.f32" "$out/windows.f32" || rc=$?
result "output comparison" "$rc"

step "done"
echo "win64: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
