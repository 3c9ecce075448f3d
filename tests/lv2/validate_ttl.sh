#!/bin/sh
# Validates every Turtle file of a bundle folder against the LV2 vocabularies (lv2-dev).
# Usage: validate_ttl.sh SORD_VALIDATE SPECS_FOLDER BUNDLE_FOLDER   (exit status 0: no error)
set -eu
validator=$1 specs=$2 bundle=$3
set -- "$bundle"/*.ttl
[ -f "$1" ] || { echo "no .ttl files in $bundle" >&2; exit 1; }
# Only the vocabularies: plug-ins installed beside them, with their own findings, are not ours
# to judge.
vocabularies=""
for manifest in "$specs"/*.lv2/manifest.ttl; do
    if ! grep -q 'Plugin' "$manifest"; then
        vocabularies="$vocabularies $(dirname "$manifest")"
    fi
done
# shellcheck disable=SC2086 # the folder names from lv2-dev hold no spaces
output=$("$validator" $(for v in $vocabularies; do echo "$v"/*.ttl; done) "$@" 2>&1) || status=$?
echo "$output"
# Older versions only print their findings; a line starting with "error" is a failure too.
if [ "${status:-0}" -ne 0 ] || echo "$output" | grep -q '^error'; then
    exit 1
fi
