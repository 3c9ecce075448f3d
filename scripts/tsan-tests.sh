#!/usr/bin/env bash
# Builds the lock-free cross-thread tests with ThreadSanitizer in build-tsan and runs them: any
# data race fails the run. Only these targets are built, so the instrumented tree stays small.
#
# Usage: scripts/tsan-tests.sh
# Environment: TSAN_BUILD_DIR build directory (default <repo>/build-tsan)
#              TSAN_JOBS      parallel compile jobs (default 2)
#              TSAN_REPEAT    runs of each test executable (default 3; races need the timing)
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${TSAN_BUILD_DIR:-$repo/build-tsan}"
jobs="${TSAN_JOBS:-2}"
repeat="${TSAN_REPEAT:-3}"
lock=/tmp/krv-build.lock
targets=(test_loudness_concurrency)

flock "$lock" cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRV_TSAN=ON \
    -DKRV_BUILD_BENCHMARKS=OFF -DKRV_BUILD_TOOLS=OFF >/dev/null
for target in "${targets[@]}"; do
    flock "$lock" cmake --build "$build" --target "$target" -j"$jobs"
done

# halt_on_error turns the first report into a failing exit status; second_deadlock_stack makes
# lock-order reports readable should a lock ever appear on these paths.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
for target in "${targets[@]}"; do
    "$build/tests/tsan/$target" --gtest_repeat="$repeat" --gtest_brief=1
done
