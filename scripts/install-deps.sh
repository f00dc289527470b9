#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and run Quorvel Desktop.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-svg-dev libxcb1-dev
  libsqlite3-dev
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev
  libcpp-httplib-dev
  libgtest-dev libgmock-dev
  clang-format
  g++-mingw-w64-x86-64-posix
  fonts-noto-color-emoji
  curl
  # The real window without a desktop: a display, keys and clicks, and pictures of the screen
  # (xwd, then xwdtopnm and pnmtopng).
  xvfb xdotool x11-apps netpbm
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
