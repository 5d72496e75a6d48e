#!/usr/bin/env bash
# The resources of vellarix.exe as Windows reads them (wintool resources,
# under Wine): an icon group of 16, 20, 24, 32, 48 and 256 pixels, each size
# answered by its own image; the version of debian/changelog's first line;
# the event log's message table; a manifest with per-monitor DPI awareness,
# common controls 6 and the supported Windows versions. The images themselves are compared with the
# program's drawing by icotool (icoutils) against the build's vellarix.ico.
#
#   resources_test.sh <vellarix.exe> <wintool.exe> <build-dir>    (inside wine.sh)
set -uo pipefail
EXE=${1:?usage: resources_test.sh <vellarix.exe> <wintool.exe> <build-dir>}
TOOL=${2:?}
BUILD=${3:?}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "FAIL: $*"; exit 1; }
T=$(mktemp -d "${TMPDIR:-/tmp}/vxres.XXXXXX")
trap 'rm -rf "$T"' EXIT

wine "$TOOL" resources "$EXE" | tr -d '\r' >"$T/out" || fail "wintool resources exit code $?"
Icons=$(awk '$1 == "icon" { printf "%s:%s ", $2, $3 }' "$T/out")
[[ $Icons == "16:16 20:20 24:24 32:32 48:48 256:256 " ]] || fail "icon sizes (group:loaded): $Icons"

VERSION=$(sed -n '1s/^vellarix (\([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' "$ROOT/debian/changelog")
grep -qxF "version $VERSION.0" "$T/out" || fail "file version $(grep ^version "$T/out"), package $VERSION"
grep -qxF "product-version $VERSION" "$T/out" || fail "product version $(grep ^product-version "$T/out")"
# The event log's message 1 is the entry's own text.
grep -qxF "event-message probe" "$T/out" || fail "event log message: $(grep ^event-message "$T/out")"

for Wanted in 'PerMonitorV2' 'true/pm' 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' \
              '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}' '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}' \
              "version=\"$VERSION.0\""; do
  tr -s ' \n' ' ' <"$T/out" | grep -qF "$Wanted" || fail "the manifest has no $Wanted"
done

# The icon resources are the build's icon file, image for image.
wrestool -x -t 14 -o "$T/exe.ico" "$EXE" 2>/dev/null || fail "wrestool cannot read the icon group"
for Size in 16 20 24 32 48 256; do
  icotool -x -w "$Size" -o "$T/exe-$Size.png" "$T/exe.ico" && icotool -x -w "$Size" -o "$T/ico-$Size.png" "$BUILD/vellarix.ico" ||
    fail "no $Size-pixel image"
  cmp -s "$T/exe-$Size.png" "$T/ico-$Size.png" || fail "the $Size-pixel image differs from vellarix.ico"
done
echo "PASS: resources"
