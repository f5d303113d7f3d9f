#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Idempotent; run as root.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl curl python3
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev libarchive-dev zlib1g-dev libisal-dev libicu-dev
  libfmt-dev libstb-dev libimgui-dev libglfw3-dev libx11-dev libgl-dev libgl1-mesa-dri
  libegl1 libegl-mesa0
  fonts-noto-core
  nginx-light tinyproxy-bin minisign zip unzip libarchive-tools tar pigz gzip
  xvfb xdotool imagemagick x11-utils desktop-file-utils procps openbox strace
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
