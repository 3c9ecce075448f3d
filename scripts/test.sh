#!/usr/bin/env bash
# The test job: installs what it needs, builds, runs every ctest suite, then the instrumented
# suites (sanitizers, fuzzing), the Windows module checks and the release packages, each installed
# and removed again. `--quick` stops after ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
quick=0
[ "${1:-}" = "--quick" ] && quick=1

start=$(date +%s)
step() { echo; echo "== $* ($(( $(date +%s) - start )) s)"; }

step "dependencies"
"$root/scripts/deps.sh"

step "build (Release)"
"$root/scripts/build.sh" "$build"

step "ctest"
ctest --test-dir "$build" --output-on-failure -j2

if [ "$quick" -eq 0 ]; then
    # The packages come last: they are made from the Release and Windows trees built above.
    for suite in sanitize-tests tsan-tests fuzz win64-ci package package-tests; do
        if [ -x "$root/scripts/$suite.sh" ]; then
            step "$suite"
            "$root/scripts/$suite.sh"
        fi
    done
fi
step "all tests passed"
