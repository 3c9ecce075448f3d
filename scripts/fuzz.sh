#!/usr/bin/env bash
# Builds the saved-state fuzzer (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)
# in build-fuzz and runs it for a bounded time on a scratch copy of the seed corpus, so the
# committed seeds never grow. Exits non-zero on any crash, leak, sanitizer report or timeout.
#
# Usage: scripts/fuzz.sh [extra libFuzzer flags]
# Environment: FUZZ_SECONDS   run time in seconds (default 60)
#              FUZZ_BUILD_DIR build directory (default <repo>/build-fuzz)
#              FUZZ_JOBS      parallel compile jobs (default 2)
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$repo/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-2}"
lock=/tmp/krv-build.lock

# Release-like (NDEBUG, so JUCE's assertions stay out of the way) with symbols for the reports.
if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ flock "$lock" cmake -S "$repo" -B "$build" -G "Unix Makefiles" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRV_FUZZ=ON \
        -DKRV_BUILD_TESTS=OFF -DKRV_BUILD_BENCHMARKS=OFF -DKRV_BUILD_TOOLS=OFF
fi
flock "$lock" cmake --build "$build" --target krv_state_fuzzer -j"$jobs"

work="$(mktemp -d "${TMPDIR:-/tmp}/krv-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$build/fuzz-artifacts"
cp "$repo"/fuzz/corpus/* "$work/corpus/"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

status=0
"$build/fuzz/krv_state_fuzzer" "$work/corpus" \
    -dict="$repo/fuzz/state.dict" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/fuzz-artifacts/" -print_final_stats=1 "$@" \
    2>&1 | tee "$work/log" || status=$?

runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n1)"
rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -n1)"
if [ -n "$runs" ] && [ -n "$rate" ]; then
    echo "fuzz.sh: $runs executions, $rate per second ($((rate * 60)) per minute)"
fi
if [ "$status" -ne 0 ]; then
    echo "fuzz.sh: the fuzzer failed (exit $status); reproducer in $build/fuzz-artifacts/" >&2
fi
exit "$status"
