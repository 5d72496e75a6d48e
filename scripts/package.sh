#!/usr/bin/env bash
# Builds the Debian packages vellarix and vellarix-desktop from this checkout
# into dist/, after installing what the build needs (debian/control's
# Build-Depends and Debian's packaging tools).
#   bash scripts/package.sh                       build, run the test suite
#   DEB_BUILD_OPTIONS=nocheck bash scripts/package.sh   build only
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
TOOLS=(dpkg-dev debhelper fakeroot lintian man-db systemd)
missing=()
for p in "${TOOLS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Build-Depends not yet satisfied: apt resolves them from debian/control.
if ((${#missing[@]})) || ! dpkg-checkbuilddeps >/dev/null 2>&1; then
  echo "Installing the packaging tools and build dependencies"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${TOOLS[@]}" >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get build-dep -y -qq ./ >/dev/null
fi

version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$(nproc)"
# dpkg-buildpackage leaves its results beside the source tree; they are
# moved into dist/.
dpkg-buildpackage -us -uc -b
mkdir -p dist
for f in ../vellarix_"${version}"_"${arch}".{deb,buildinfo,changes} ../vellarix-desktop_"${version}"_"${arch}".deb \
         ../vellarix-dbgsym_"${version}"_"${arch}".deb ../vellarix-desktop-dbgsym_"${version}"_"${arch}".deb; do
  [[ -e $f ]] && mv -f "$f" dist/
done
ls -l dist/
