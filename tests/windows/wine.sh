#!/usr/bin/env bash
# Runs a Windows test under Wine: in the prefix <build-dir>/wineprefix (made
# on first use), on a private X server (Xvfb) of its own, quiet, without the
# Mono and Gecko installers. The Wine processes of the prefix and the X
# server are ended afterwards, by the prefix and by PID.
#
#   wine.sh <build-dir> <program.exe | command> [arguments...]
#
# A program ending in .exe runs under wine; any other command runs as it is,
# with the same environment (WINEPREFIX, DISPLAY).
set -uo pipefail
BUILD=$(cd "${1:?usage: wine.sh <build-dir> <program> [arguments...]}" && pwd)
shift
for Tool in wine wineserver wineboot Xvfb; do
  command -v "$Tool" >/dev/null || { echo "FAIL: $Tool is not installed (scripts/setup.sh installs it)"; exit 1; }
done

export WINEPREFIX="$BUILD/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY

T=$(mktemp -d "${TMPDIR:-/tmp}/vxwine.XXXXXX")
: >"$T/display"
XVFB_PID=""
cleanup() {
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  if [[ -n $XVFB_PID ]]; then
    kill -TERM "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
  fi
  rm -rf "$T"
}
trap cleanup EXIT

Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 800x600x24 3>"$T/display" >"$T/xvfb.log" 2>&1 &
XVFB_PID=$!
for _ in $(seq 100); do grep -q . "$T/display" && break; sleep 0.1; done
grep -q . "$T/display" || { cat "$T/xvfb.log"; echo "FAIL: Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n1 "$T/display")"

# The prefix: made once, the first time ~10 s; one test at a time makes it.
(
  flock 9
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    wineboot --init >/dev/null 2>&1
    wineserver -w
  fi
) 9>"$BUILD/wineprefix.lock"

if [[ $1 == *.exe ]]; then
  wine "$@"
else
  "$@"
fi
