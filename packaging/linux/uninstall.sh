#!/bin/sh
# Removes what install.sh put in this user's folders, and nothing else.
set -eu
: "${HOME:?HOME is not set}"
data=${XDG_DATA_HOME:-$HOME/.local/share}

for path in \
    "$HOME/.vst3/KRV Limiter.vst3" \
    "$HOME/.lv2/KRV Limiter.lv2" \
    "$HOME/.local/bin/krv-limiter" \
    "$HOME/.local/bin/krv-render" \
    "$data/man/man1/krv-limiter.1.gz" \
    "$data/man/man1/krv-render.1.gz" \
    "$data/applications/krv-limiter.desktop" \
    "$data/icons/hicolor/scalable/apps/krv-limiter.svg"
do
    if [ -e "$path" ]; then
        rm -rf "$path"
        echo "removed $path"
    fi
done
