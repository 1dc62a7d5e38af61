#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Varnolde need; with the argument
# "perf", also what only the performance script runs: the peers (qv4l2, guvcview) and perf.
# Idempotent: installs only what is missing, and succeeds when everything is already there.
set -euo pipefail

packages=(
    build-essential cmake pkg-config ccache
    qt6-base-dev qt6-qpa-plugins libopencv-dev libxkbcommon-dev libxcb-shm0-dev
    libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
    libgtest-dev libgmock-dev libbenchmark-dev libjpeg62-turbo-dev libturbojpeg0-dev
    xvfb xauth xdotool x11-utils ffmpeg dbus dbus-x11 at-spi2-core python3 python3-pyatspi python3-gi python3-pytest
    clang libclang-rt-14-dev
    lintian desktop-file-utils imagemagick file man-db
    v4l-utils
    icewm weston qt6-wayland
)
if [ "${1:-}" = perf ]; then
    packages+=(qv4l2 guvcview linux-perf)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
