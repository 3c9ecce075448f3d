#!/usr/bin/env bash
# Builds a fuzzer (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer) in build-fuzz,
# replays its regression inputs (<corpus>/regress_*) whole, then fuzzes. Two targets: the saved
# state (default; fuzz/corpus) and, with --reader, krv-render's reading path (fuzz/reader-corpus:
# WAV, AIFF, AIFF-C and FLAC). Exits non-zero on any crash, leak, sanitizer report or timeout.
#
# Usage: scripts/fuzz.sh [--reader] [--minutes N] [extra libFuzzer flags]
#
#   Without --minutes: the short CI run, FUZZ_SECONDS (default 60) on a scratch copy of the seed
#   corpus, so the committed corpus never changes; the state run is followed by a reader run of
#   FUZZ_READER_SECONDS (default 30).
#
#   With --minutes N: a campaign of N minutes on one core. Its working corpus lives on in
#   <build>/fuzz-campaign, so campaigns carry on from each other. Afterwards the corpus is merged
#   and minimised back into fuzz/corpus: the hand-named seeds stay as they are, and the generated
#   inputs (named by their SHA-1) become the smallest set that adds coverage beyond them. Commit
#   fuzz/corpus when it changed. On a shared machine run it as `nice -n 19 scripts/fuzz.sh ...`.
#
# Environment: FUZZ_SECONDS   run time of the CI run in seconds (default 60)
#              FUZZ_BUILD_DIR build directory (default <repo>/build-fuzz)
#              FUZZ_JOBS      parallel compile jobs (default 2)
#              FUZZ_READER_SECONDS run time of the reader's CI run (default 30)
#              FUZZ_TIMEOUT   seconds one input may take (default 10; 120 for a campaign, whose
#                             low-priority process can be starved that long on a busy machine
#                             without anything being wrong)
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$repo/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-2}"
lock=/tmp/krv-build.lock
minutes=""
target=state
if [ "${1:-}" = "--reader" ]; then
    target=reader
    shift
fi
if [ "${1:-}" = "--minutes" ]; then
    minutes="${2:-}"
    case "$minutes" in
        '' | *[!0-9]*) echo "fuzz.sh: --minutes needs a whole number" >&2; exit 2 ;;
    esac
    shift 2
    seconds=$((minutes * 60))
fi
timeout="${FUZZ_TIMEOUT:-$([ -n "$minutes" ] && echo 120 || echo 10)}"

# Release-like (NDEBUG, so JUCE's assertions stay out of the way) with symbols for the reports.
if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ flock "$lock" cmake -S "$repo" -B "$build" -G "Unix Makefiles" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRV_FUZZ=ON \
        -DKRV_BUILD_TESTS=OFF -DKRV_BUILD_BENCHMARKS=OFF -DKRV_BUILD_TOOLS=OFF
fi
if [ "$target" = reader ]; then
    seeds="$repo/fuzz/reader-corpus"
    fuzz_flags=(-max_len=16384)
    campaign_dir="$build/fuzz-reader-campaign"
else
    seeds="$repo/fuzz/corpus"
    fuzz_flags=(-dict="$repo/fuzz/state.dict" -max_len=4096)
    campaign_dir="$build/fuzz-campaign"
fi
flock "$lock" cmake --build "$build" --target "krv_${target}_fuzzer" -j"$jobs"
fuzzer="$build/fuzz/krv_${target}_fuzzer"

work="$(mktemp -d "${TMPDIR:-/tmp}/krv-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/fuzz-artifacts"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

# Generated inputs are named by the SHA-1 of their contents; everything else is a named seed.
is_generated() { [[ "$(basename "$1")" =~ ^[0-9a-f]{40}$ ]]; }

# The regressions run whole: a campaign's length limit would cut the large ones short.
regressions=("$seeds"/regress_*)
if [ -e "${regressions[0]}" ]; then
    "$fuzzer" "${regressions[@]}" -artifact_prefix="$build/fuzz-artifacts/" >"$work/regressions.log" 2>&1 || {
        cat "$work/regressions.log"
        echo "fuzz.sh: a regression input fails again; reproducer in $build/fuzz-artifacts/" >&2
        exit 1
    }
fi

if [ -n "$minutes" ]; then
    corpus="$campaign_dir"
    mkdir -p "$corpus"
    cp -n "$seeds"/* "$corpus/"
else
    corpus="$work/corpus"
    mkdir -p "$corpus"
    cp "$seeds"/* "$corpus/"
fi

status=0
"$fuzzer" "$corpus" \
    "${fuzz_flags[@]}" \
    -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 \
    -artifact_prefix="$build/fuzz-artifacts/" -print_final_stats=1 "$@" \
    2>&1 | tee "$work/log" || status=$?

runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n1)"
rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -n1)"
coverage="$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/log" | tail -n1 || true)"
if [ -n "$runs" ] && [ -n "$rate" ]; then
    echo "fuzz.sh: $runs executions, $rate per second ($((rate * 60)) per minute); final $coverage"
fi
if [ "$status" -ne 0 ]; then
    echo "fuzz.sh: the fuzzer failed (exit $status); reproducer in $build/fuzz-artifacts/" >&2
    exit "$status"
fi

if [ -n "$minutes" ]; then
    # Minimise: start from the named seeds and add, from the committed generated inputs and the
    # campaign's, only what reaches coverage the set does not have yet.
    mkdir -p "$work/seeds" "$work/generated" "$work/minimised"
    for f in "$seeds"/*; do
        if is_generated "$f"; then cp "$f" "$work/generated/"; else cp "$f" "$work/seeds/"; fi
    done
    cp "$work/seeds"/* "$work/minimised/"
    "$fuzzer" -merge=1 -timeout="$timeout" -rss_limit_mb=2048 "$work/minimised" "$work/generated" "$corpus" \
        >"$work/merge.log" 2>&1 || { cat "$work/merge.log"; exit 1; }
    before=$(find "$seeds" -type f | wc -l)
    for f in "$seeds"/*; do
        if is_generated "$f"; then rm -f "$f"; fi
    done
    for f in "$work/minimised"/*; do
        [ -e "$work/seeds/$(basename "$f")" ] || cp "$f" "$seeds/"
    done
    after=$(find "$seeds" -type f | wc -l)
    echo "fuzz.sh: $(basename "$seeds") minimised: $before -> $after inputs" \
         "(campaign corpus: $(find "$corpus" -type f | wc -l) inputs in $corpus)"
fi

# The CI run goes on to the reader, briefly.
if [ -z "$minutes" ] && [ "$target" = state ]; then
    FUZZ_SECONDS="${FUZZ_READER_SECONDS:-30}" "$0" --reader "$@"
fi
