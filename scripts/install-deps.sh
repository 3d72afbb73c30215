#!/usr/bin/env bash
# Installs every Debian package that building, running the demo and testing need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang clang-format
  # libraries
  nlohmann-json3-dev libspdlog-dev libfmt-dev libasio-dev libssl-dev
  libcurl4-openssl-dev libarchive-dev libsdbus-c++-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the backup program the agent drives
  restic
  # test servers and tools
  python3 python3-aiosmtpd openssl dbus faketime procps
  # TUF download benchmark: curl beside the client, GNU time for its peak memory
  curl time
  # tray end-to-end test
  xvfb xfce4-panel xdotool x11-apps x11-utils imagemagick libglib2.0-bin
  # Windows compile check
  g++-mingw-w64-x86-64-posix
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
