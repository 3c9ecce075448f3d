#!/usr/bin/env bash
# Builds the unit-test executables with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# them: memory errors, leaks and undefined behaviour fail the run.
#
# They are built in the fuzzer's tree (clang; scripts/fuzz.sh), whose library is already compiled
# with both sanitizers, so CI compiles the JUCE modules once for the two suites rather than twice.
# The coverage hooks that the fuzzer build adds are served by the sanitizer runtime's defaults.
#
# Environment: FUZZ_BUILD_DIR build directory (default <repo>/build-fuzz), FUZZ_JOBS (default 2)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${FUZZ_JOBS:-2}"
lock=/tmp/krv-build.lock
CC=clang CXX=clang++ flock "$lock" cmake -S "$root" -B "$dir" -G "Unix Makefiles" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRV_FUZZ=ON -DKRV_BUILD_TESTS=ON \
    -DKRV_BUILD_BENCHMARKS=OFF -DKRV_BUILD_TOOLS=OFF >/dev/null
flock "$lock" cmake --build "$dir" -j"$jobs" --target krv_unit_tests
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Only the unit-test executables are built here; suites that need the plug-in formats or other
# programs (hosts, the real-time probe, krv-render) run in the Release tree.
ctest --test-dir "$dir" --output-on-failure -j2 -E '^(vst3_host|lv2_|standalone|render|realtime|ardour)'
