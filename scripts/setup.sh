#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, then configures
# and builds the program with warnings as errors, as every build of the
# project's own scripts and CI does.
#
# Usage: scripts/setup.sh [--packages=all|program] [--target=NAME]... [build-dir] [extra cmake args]
#   --packages=all      (the default) every package: the build, every test, the
#                       Windows build under Wine, the fuzzers, the Debian packages
#   --packages=program  only what configuring the tree and building and running
#                       the program and its modules needs (scripts/demo.sh)
#   --target=NAME       build NAME and what it needs instead of everything;
#                       may be given more than once
set -euo pipefail
cd "$(dirname "$0")/.."

# What configuring the whole tree needs (the tests' GoogleTest included, so
# that the same build directory serves the tests later), the program's
# desktop module at run time, and nc to send it a job.
PROGRAM_PACKAGES=(build-essential cmake ninja-build pkg-config libuv1-dev libgtest-dev netcat-openbsd
  libcups2-dev qt6-base-dev qt6-qpa-plugins libx11-dev libxcb1-dev fonts-dejavu-core)
# The rest: CUPS's daemon for the printer tests, the desktop tests' X server
# and tray, the fuzzers' clang, the Windows build and Wine, the packaging.
TEST_PACKAGES=(cups cups-client cups-daemon
  xvfb trayer xdotool x11-utils imagemagick dbus-daemon
  clang-14 libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix googletest wine wine64 wixl msitools icoutils
  dpkg-dev debhelper fakeroot lintian man-db systemd strace desktop-file-utils dex)

PACKAGE_SET=all
TARGETS=()
while (($#)); do
  case "$1" in
    --packages=all | --packages=program) PACKAGE_SET="${1#--packages=}" ;;
    --packages=*) echo "setup.sh: unknown package set ${1#--packages=} (all or program)" >&2; exit 2 ;;
    --target=?*) TARGETS+=("${1#--target=}") ;;
    --*) echo "setup.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done

PACKAGES=("${PROGRAM_PACKAGES[@]}")
[[ $PACKAGE_SET == all ]] && PACKAGES+=("${TEST_PACKAGES[@]}")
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
cmake -S . -B "$BUILD_DIR" -G Ninja -DVELLARIX_WERROR=ON "$@" >/dev/null
ninja -C "$BUILD_DIR" "${TARGETS[@]}"
