#!/bin/sh
# Installs KRV Limiter for the current user, from the folder this script is in:
#   VST3 -> ~/.vst3, LV2 -> ~/.lv2, krv-limiter and krv-render -> ~/.local/bin,
#   manual pages, the desktop entry and the icon -> ~/.local/share.
# Re-running it replaces an earlier install. uninstall.sh removes what it put there.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
: "${HOME:?HOME is not set}"
data=${XDG_DATA_HOME:-$HOME/.local/share}

# A bundle is copied beside its final place and then swapped in, so a host scanning meanwhile
# never sees half of it.
put_bundle() { # source-bundle target-folder
    name=$(basename "$1")
    mkdir -p "$2"
    rm -rf "$2/$name.new"
    cp -R "$1" "$2/$name.new"
    rm -rf "$2/$name"
    mv "$2/$name.new" "$2/$name"
    echo "installed $2/$name"
}
put_file() { # source target-folder mode
    mkdir -p "$2"
    cp "$1" "$2/$(basename "$1").new"
    chmod "$3" "$2/$(basename "$1").new"
    mv "$2/$(basename "$1").new" "$2/$(basename "$1")"
    echo "installed $2/$(basename "$1")"
}

put_bundle "$here/KRV Limiter.vst3" "$HOME/.vst3"
put_bundle "$here/KRV Limiter.lv2" "$HOME/.lv2"
put_file "$here/krv-limiter" "$HOME/.local/bin" 755
put_file "$here/krv-render" "$HOME/.local/bin" 755
put_file "$here/krv-limiter.1.gz" "$data/man/man1" 644
put_file "$here/krv-render.1.gz" "$data/man/man1" 644
put_file "$here/krv-limiter.desktop" "$data/applications" 644
put_file "$here/krv-limiter.svg" "$data/icons/hicolor/scalable/apps" 644

case ":${PATH:-}:" in
    *":$HOME/.local/bin:"*) ;;
    *) echo "note: $HOME/.local/bin is not on your PATH; add it to run krv-limiter and krv-render by name" ;;
esac
