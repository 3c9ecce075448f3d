#!/usr/bin/env bash
# The main job: installs what it needs, builds the plug-in formats and krv-render (the tests are
# built by scripts/test.sh), installs the plug-in for this user, renders the demonstration
# programme through it and writes the editor's picture.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
out="$root/out"

"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$build" krv_limiter_VST3 krv_limiter_LV2 krv_limiter_Standalone krv-render

artefacts="$build/krv_limiter_artefacts/Release"
install_bundle() {
    local from="$1" to_dir="$2"
    mkdir -p "$to_dir"
    local name
    name="$(basename "$from")"
    rm -rf "${to_dir:?}/$name.tmp"
    cp -R "$from" "$to_dir/$name.tmp"
    rm -rf "${to_dir:?}/$name"
    mv "$to_dir/$name.tmp" "$to_dir/$name"
    echo "installed $name -> $to_dir/$name"
}
install_bundle "$artefacts/VST3/KRV Limiter.vst3" "$HOME/.vst3"
install_bundle "$artefacts/LV2/KRV Limiter.lv2" "$HOME/.lv2"
echo "standalone app: $artefacts/Standalone/KRV Limiter"

mkdir -p "$out"
"$root/scripts/render-demo.sh" "$build" "$out"
