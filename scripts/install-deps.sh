#!/usr/bin/env bash
# Installs every Debian package that building, running the demo and testing need.
# With --runtime only what the installed agent needs to run: restic and the
# shared libraries of the release's main (scripts/install.sh uses it);
# --runtime --list only prints those packages.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

runtime=(
  # the backup program the agent drives
  restic
  libspdlog1.10 libfmt9 libsdbus-c++1 libarchive13 libcurl4 libssl3 libsystemd0 zlib1g
  ca-certificates
)

packages=(
  "${runtime[@]}"
  # toolchain
  build-essential cmake ninja-build pkg-config clang clang-format
  # libraries
  nlohmann-json3-dev libspdlog-dev libfmt-dev libasio-dev libssl-dev
  libcurl4-openssl-dev libarchive-dev zlib1g-dev libsdbus-c++-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # test servers and tools
  python3 python3-aiosmtpd openssl dbus faketime procps
  # TUF client conformance suite (scripts/check-tuf-conformance.sh)
  python3-pytest
  # TUF download benchmark: curl beside the client, GNU time for its peak memory
  curl time
  # metrics file and alert rules: promtool and the Python client's parser;
  # strace shows that --check-config starts no child
  prometheus python3-prometheus-client strace
  # tar.gz reader test: archives written by bsdtar beside GNU tar
  libarchive-tools
  # tray end-to-end test
  xvfb xfce4-panel xdotool x11-apps x11-utils imagemagick libglib2.0-bin
  # checks of the systemd unit and the desktop autostart entry
  systemd desktop-file-utils
  # Windows cross-build (64-bit, posix threads) and its run under wine:
  # zlib and libgcrypt (ed25519) built for Windows, GoogleTest from source
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev libgcrypt-mingw-w64-dev googletest
  wine wine64
  # the Windows installer package (MSI), its checks, and Authenticode signing
  wixl msitools osslsigncode
)
[ "${1:-}" = --runtime ] && packages=("${runtime[@]}")
if [ "${2:-}" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
