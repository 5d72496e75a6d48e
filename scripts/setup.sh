#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, then configures
# and builds the program. Usage: scripts/setup.sh [build-dir] [extra cmake args]
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(build-essential cmake ninja-build pkg-config libuv1-dev libgtest-dev netcat-openbsd
  libcups2-dev cups cups-client cups-daemon
  qt6-base-dev qt6-qpa-plugins libx11-dev libxcb1-dev fonts-dejavu-core
  xvfb trayer xdotool x11-utils imagemagick dbus-daemon
  clang-14 libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix googletest wine wine64 wixl msitools icoutils
  dpkg-dev debhelper fakeroot lintian man-db systemd strace)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

BUILD_DIR="${1:-build}"
shift || true
cmake -S . -B "$BUILD_DIR" -G Ninja "$@" >/dev/null
ninja -C "$BUILD_DIR"
