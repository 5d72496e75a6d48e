#!/usr/bin/env bash
# vellarix.exe started at the same moment as the shell, as at a logon, on a
# busy machine: ROUNDS fresh Wine sessions (the shell, explorer.exe, starts
# with the session) with a notification area of the X server's (trayer, into
# which Wine docks its icons) coming up beside them and two busy loops
# running. Once the shell has settled, the icon must be docked with its
# picture (not a blank slot) and a double click must open "Terminate
# program ?", every time; Escape keeps the program, which then ends on a
# close request with exit code 0.
#
# A shell that is still coming up can take an icon and show it blank and
# deaf (Wine's does, now and then, under load); the program adds its icon
# afresh once the shell has been up for 10 s.
#
#   logon_race_test.sh <vellarix.exe> <wintool.exe> <build-dir> [ROUNDS]    (inside wine.sh)
set -uo pipefail
EXE=$(realpath "${1:?usage: logon_race_test.sh <vellarix.exe> <wintool.exe> <build-dir> [ROUNDS]}")
TOOL=${2:?}
BUILD=${3:?}
ROUNDS=${4:-5}
ARTIFACTS="$BUILD/artifacts"
# wait_until, pick_port, listening
source "$(dirname "${BASH_SOURCE[0]}")/../support/desktop.sh"
mkdir -p "$ARTIFACTS"
for Tool in trayer xdotool xwininfo import convert; do
  command -v "$Tool" >/dev/null || { echo "FAIL: $Tool is not installed (scripts/setup.sh installs it)"; exit 1; }
done
# The shell's settling time (TShell::kSettleMillis) and a margin.
SETTLED=13

T=$(mktemp -d "${TMPDIR:-/tmp}/vxlogon.XXXXXX")
PROG_PID="" TRAYER_PID="" BUSY=()
stop_busy() {
  local Pid
  for Pid in "${BUSY[@]}"; do kill "$Pid" 2>/dev/null; done
  for Pid in "${BUSY[@]}"; do wait "$Pid" 2>/dev/null; done
  BUSY=()
}
cleanup() {
  stop_busy
  local Pid
  for Pid in $PROG_PID $TRAYER_PID; do kill -TERM "$Pid" 2>/dev/null; done
  for Pid in $PROG_PID $TRAYER_PID; do wait "$Pid" 2>/dev/null; done
  rm -rf "$T"
}
trap cleanup EXIT
fail() {
  echo "FAIL: round $ROUND: $*"
  import -window root "$ARTIFACTS/windows-logon-race-failure.png" 2>/dev/null
  xwininfo -root -tree 2>/dev/null | grep -v 'has no name.*()' | sed -n '1,30p'
  exit 1
}

running() { kill -0 "$PROG_PID" 2>/dev/null && [[ $(awk '{ print $3 }' "/proc/$PROG_PID/stat" 2>/dev/null) != Z ]]; }
# The icon docked into trayer's panel: a window of explorer.exe in it.
docked() {
  local Panel
  Panel=$(xwininfo -root -tree 2>/dev/null | awk '/"panel": \("panel" "trayer"\)/ { print $1; exit }')
  [[ -n $Panel ]] || return 1
  ICON=$(xwininfo -id "$Panel" -tree 2>/dev/null | awk '/"explorer.exe"/ { print $1; exit }')
  [[ -n $ICON ]]
}
box_shown() { BOX=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1); [[ -n $BOX ]]; }
box_gone() { ! box_shown "$1"; }

for ROUND in $(seq "$ROUNDS"); do
  # A fresh session: the shell comes up with the program.
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  pick_port
  mkdir -p "$T/$ROUND"
  printf '[Sock]\r\nPort=%s\r\nFileName=job.out\r\n' "$PORT" >"$T/$ROUND/Vellarix.Ini"
  for _ in 1 2; do (while :; do :; done) & BUSY+=($!); done
  trayer --edge top --align right --widthtype request --height 30 --SetDockType false --expand true \
    >"$T/trayer.log" 2>&1 &
  TRAYER_PID=$!
  (cd "$T/$ROUND" && exec wine "$EXE" >"$T/$ROUND.out" 2>&1) &
  PROG_PID=$!
  wait_until 60 docked || fail "the icon is not in the notification area"
  FIRST=$ICON
  DOCKED=${EPOCHREALTIME/./}
  wait_until 60 listening || fail "the program does not listen on $PORT"
  # Busy until the shell, which came up at most as long ago as the icon, has
  # settled and the program has added its icon afresh (a new window docks).
  AFRESH=no
  while (( ${EPOCHREALTIME/./} - DOCKED < SETTLED * 1000000 )); do
    docked && [[ $ICON != "$FIRST" ]] && AFRESH=yes
    sleep 0.2
  done
  stop_busy
  wait_until 10 docked || fail "the icon is not in the notification area"
  sleep 0.5
  import -window "$ICON" "$T/icon.png" 2>/dev/null || fail "cannot take a picture of the icon"
  COLOURS=$(convert "$T/icon.png" -format %k info: 2>/dev/null)
  (( COLOURS > 1 )) || { cp "$T/icon.png" "$ARTIFACTS/windows-logon-race-icon.png"; fail "the icon is blank"; }
  xdotool mousemove --window "$ICON" 10 10
  sleep 0.2
  xdotool click --repeat 2 --delay 80 1
  wait_until 5 box_shown Tolvane || fail "a double click on the icon is not answered"
  timeout 5 xdotool windowfocus --sync "$BOX" 2>/dev/null || xdotool windowfocus "$BOX"
  sleep 0.2
  xdotool key Escape
  wait_until 5 box_gone Tolvane || fail "Escape did not close the box"
  running || fail "Escape ended the program"
  wine "$TOOL" close "$PORT" || fail "no window titled $PORT"
  wait_until 15 eval '! running' || fail "a close request did not end the program"
  RC=0
  wait "$PROG_PID" || RC=$?
  PROG_PID=""
  [[ $RC == 0 ]] || fail "the program ended with exit code $RC"
  kill -TERM "$TRAYER_PID" 2>/dev/null
  wait "$TRAYER_PID" 2>/dev/null
  TRAYER_PID=""
  echo "round $ROUND: shown and answered (added afresh: $AFRESH)"
done
echo "PASS: logon race"
