#!/usr/bin/env bash
# The demonstration step of the main job: renders the built-in programme through the "Demo loud"
# factory preset to OUT/krv-demo.wav, prints krv-render's report and writes the editor's picture
# to OUT/krv-limiter.png (skipped, with a note, in a build without the editor renderer).
#
#   scripts/render-demo.sh BUILD_DIR OUT_DIR
# or, from another script:
#   source scripts/render-demo.sh && krv_render_demo BUILD_DIR OUT_DIR

krv_render_demo() {
    if [[ $# -ne 2 ]]; then
        echo "usage: krv_render_demo BUILD_DIR OUT_DIR" >&2
        return 2
    fi
    local tool="$1/tools/krv-render" out="$2"
    if [[ ! -x "$tool" ]]; then
        echo "render-demo: $tool not found; build the krv-render target first" >&2
        return 1
    fi
    mkdir -p -- "$out" || return 1

    # One run for both, so the picture shows the meters as the demo left them.
    local status=0
    "$tool" --preset "Demo loud" --demo "$out/krv-demo.wav" --screenshot "$out/krv-limiter.png" || status=$?
    if [[ $status -eq 3 ]]; then
        echo "render-demo: this build cannot draw the editor; skipping krv-limiter.png" >&2
        "$tool" --preset "Demo loud" --demo "$out/krv-demo.wav" || return
    elif [[ $status -ne 0 ]]; then
        return "$status"
    fi
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    krv_render_demo "$@"
fi
