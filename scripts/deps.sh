#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Fast and harmless when they are there.
# Usage: scripts/deps.sh [extra-package ...]
set -euo pipefail
# shellcheck source=scripts/apt-wait.sh
source "$(dirname "${BASH_SOURCE[0]}")/apt-wait.sh"

packages=(
    build-essential cmake pkg-config git
    juce-modules-source juce-tools
    libasound2-dev libfreetype-dev libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev
    libgl-dev libjack-jackd2-dev libflac-dev libpng-dev libjpeg-dev zlib1g-dev
    libgtest-dev libgmock-dev libbenchmark-dev libebur128-dev
    clang libclang-rt-14-dev
    xvfb xauth x11-apps imagemagick fonts-dejavu-core
    python3 patch
    ffmpeg valgrind
    liblilv-dev lilv-utils sordi lv2-dev jackd2
    ardour
    "$@"
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_wait $sudo apt-get -o DPkg::Lock::Timeout=600 update -q
apt_wait $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends "${missing[@]}"
