#!/usr/bin/env bash
# Builds the unit-test executables with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# them: memory errors, leaks and undefined behaviour fail the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build-asan"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRV_SANITIZE=ON \
      -DKRV_BUILD_BENCHMARKS=OFF -DKRV_BUILD_TOOLS=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target krv_unit_tests
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Only the unit-test executables are built here; suites that need other binaries run in the Release tree.
ctest --test-dir "$dir" --output-on-failure -j2 -E '^(vst3_host|lv2_|standalone|render)'
