#!/usr/bin/env bash
# The README's pictures of the editor (docs/editor.png and docs/editor@2x.png), made the way the
# main job makes its picture: krv-render plays the demonstration programme through "Demo loud" and
# pictures the editor during the closing drum fill, so the readouts are those of real programme.
# The same render's --plot picture goes beside them (docs/render-plot.png and docs/render-plot@2x.png).
#
#   scripts/readme-pictures.sh [BUILD_DIR]     (default: build; krv-render must be built)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tool="${1:-$root/build}/tools/krv-render"
if [[ ! -x "$tool" ]]; then
    echo "readme-pictures: $tool not found; build the krv-render target first" >&2
    exit 1
fi
scratch="$(mktemp -d)"
trap 'rm -rf -- "$scratch"' EXIT
for scale in 1 2; do
    suffix=""
    [[ $scale -eq 2 ]] && suffix="@2x"
    "$tool" --quiet --preset "Demo loud" --demo "$scratch/demo.wav" \
        --screenshot "$root/docs/editor$suffix.png" --plot "$root/docs/render-plot$suffix.png" \
        --screenshot-scale "$scale" >/dev/null
    echo "docs/editor$suffix.png docs/render-plot$suffix.png"
done
