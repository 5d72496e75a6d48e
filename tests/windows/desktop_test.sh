#!/usr/bin/env bash
# The notification-area icon of vellarix.exe under Wine, driven with xdotool
# on the private X server that wine.sh started (no window manager): the icon
# shows in Wine's system tray with the tip "Tolvane"; a left double click
# asks "Terminate program ?", Escape keeps the program and its icon, and jobs
# go on while the box is open; a right double click asks again, Return (OK)
# ends the program with exit code 0 and the icon leaves the tray.
#
# One box at a time: a storm of connections that all fail (the header is a
# directory) leaves one error box open and the program running; dismissing
# it shows one box telling of the rest, then none. A second double click
# while "Terminate program ?" is open opens no second box, and OK ends the
# program.
#
# The tip is checked by its picture: the tooltip that the tray shows for the
# program's icon must be the one it shows for a helper's icon with the tip
# "Tolvane", and not the one for "Tolvanx".
#
# The shell's events: an icon the tray lost comes back when "TaskbarCreated"
# is broadcast; the end of the logon while "Terminate program ?" is open
# writes the open job's log line before it is answered and ends the program
# with 0; a notification area that comes up 3 s after the program (a
# stand-in shell32.dll, since Wine's tray is always there) gets the icon
# without an error, and the end of the logon takes it out.
#
#   desktop_test.sh <vellarix.exe> <wintool.exe> <build-dir> <late shell32.dll>    (inside wine.sh)
set -uo pipefail
EXE=${1:?usage: desktop_test.sh <vellarix.exe> <wintool.exe> <build-dir>}
TOOL=${2:?}
BUILD=${3:?}
LATE_SHELL=${4:?}
ARTIFACTS="$BUILD/artifacts"
# wait_until, pick_port, listening, send_job
source "$(dirname "${BASH_SOURCE[0]}")/../support/desktop.sh"
mkdir -p "$ARTIFACTS"
for Tool in xdotool xwininfo import compare; do
  command -v "$Tool" >/dev/null || { echo "FAIL: $Tool is not installed (scripts/setup.sh installs it)"; exit 1; }
done

T=$(mktemp -d "${TMPDIR:-/tmp}/vxwindesk.XXXXXX")
PROG_PID="" HELPER_PIDS=()
cleanup() {
  local Pid
  for Pid in $PROG_PID "${HELPER_PIDS[@]}"; do kill -TERM "$Pid" 2>/dev/null; done
  for Pid in $PROG_PID "${HELPER_PIDS[@]}"; do wait "$Pid" 2>/dev/null; done
  rm -rf "$T"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"; for E in "$T"/*.err; do [[ -s $E ]] && { echo "--- $E"; tail -n 5 "$E"; }; done
  echo "--- windows ---"; xwininfo -root -tree 2>/dev/null | grep -v 'has no name.*()' | sed -n '1,30p'
  import -window root "$ARTIFACTS/windows-desktop-failure.png" 2>/dev/null
  exit 1
}

running() { kill -0 "$PROG_PID" 2>/dev/null && [[ $(awk '{ print $3 }' "/proc/$PROG_PID/stat" 2>/dev/null) != Z ]]; }

# Wine's own tray window, shown while it holds at least one icon.
tray_shown() { TRAY=$(xdotool search --onlyvisible --name '^Wine System Tray$' 2>/dev/null | head -n1); [[ -n $TRAY ]]; }
tray_gone() { ! tray_shown; }

# A visible window of the program titled $1.
box_shown() { BOX=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1); [[ -n $BOX ]]; }
box_gone() { ! box_shown "$1"; }

# The tooltip: a visible, nameless window of the tray's process (explorer).
tooltip_shown() {
  local W
  TIP=""
  for W in $(xwininfo -root -tree 2>/dev/null | awk '/\(has no name\): \("explorer.exe"/ { print $1 }'); do
    xwininfo -id "$W" 2>/dev/null | grep -q 'IsViewable' || continue
    [[ $(xwininfo -id "$W" | awk '/Width:/ { print $2 }') -gt 4 ]] && TIP=$W && return 0
  done
  return 1
}
tooltip_gone() { ! tooltip_shown; }

# The picture of the tooltip for the tray's icon in slot $1 (0, 1, ...),
# into file $2.
tooltip_of_slot() {
  local X=$(( 10 + 20 * $1 ))
  xdotool mousemove 400 400; wait_until 5 tooltip_gone || fail "a tooltip stays shown"
  xdotool mousemove --window "$TRAY" "$X" 10; sleep 0.1; xdotool mousemove --window "$TRAY" $(( X + 1 )) 11
  wait_until 5 tooltip_shown || fail "hovering over icon $1 shows no tooltip"
  sleep 0.3
  import -window "$TIP" "$2" || fail "cannot take a picture of the tooltip"
  xdotool mousemove 400 400
}

double_click_icon() {
  xdotool mousemove --window "$TRAY" 10 10; sleep 0.2
  xdotool click --repeat 2 --delay 80 "$1"
}

key_to_box() {
  timeout 5 xdotool windowfocus --sync "$BOX" 2>/dev/null || xdotool windowfocus "$BOX"
  sleep 0.2
  xdotool key "$1"
}

# start_program DIR KEYS: the program in $T/DIR (made if missing) with an INI
# of the port, a long time limit and KEYS ("Key=value\r\n" each), its output
# in $T/DIR.out and .err; it must show its icon and listen.
start_program() {
  mkdir -p "$T/$1"
  printf '[Sock]\r\nPort=%s\r\nTimeOut=600\r\n%b' "$PORT" "$2" >"$T/$1/Vellarix.Ini"
  (cd "$T/$1" && exec wine "$EXE" >"$T/$1.out" 2>"$T/$1.err") &
  PROG_PID=$!
  wait_until 30 tray_shown || fail "no icon appeared in the tray"
  wait_until 10 listening || fail "the program does not listen on port $PORT"
}

# Return on the open question: the program must end with 0 and its icon go.
ok_ends_program() {
  key_to_box Return
  wait_until 15 eval '! running' || fail "OK did not end the program"
  local RC=0
  wait "$PROG_PID" || RC=$?
  PROG_PID=""
  [[ $RC == 0 ]] || fail "OK ended the program with exit code $RC, not 0"
  wait_until 10 tray_gone || fail "the icon is still in the tray after the end"
}

# ---- the program's icon and its exit command ----------------------------------
pick_port
start_program work 'FileName=job.out\r\n'
import -window "$TRAY" "$ARTIFACTS/windows-tray.png"
tooltip_of_slot 0 "$T/tip-program.png"
cp "$T/tip-program.png" "$ARTIFACTS/windows-tooltip.png"

double_click_icon 1
wait_until 5 box_shown Tolvane || fail "a left double click opened no box titled Tolvane"
[[ $(wine "$TOOL" text Tolvane | tr -d '\r') == "Terminate program ?" ]] || fail "the box does not ask 'Terminate program ?'"
sleep 0.3
import -window "$BOX" "$ARTIFACTS/windows-exit-box.png"
printf 'job while the box is open\r\n\000\377' >"$T/job"
send_job "$T/job"
wait_until 5 cmp -s "$T/work/job.out" "$T/job" || fail "a job sent while the box was open was not delivered"
key_to_box Escape
wait_until 10 box_gone Tolvane || fail "Escape did not close the box"
sleep 0.5
running || fail "Escape (Cancel) ended the program"
tray_shown || fail "the icon left the tray after Cancel"
listening || fail "the listener closed after Cancel"

double_click_icon 3
wait_until 5 box_shown Tolvane || fail "a right double click opened no box titled Tolvane"
ok_ends_program

# ---- the shell's restart and the end of the logon ------------------------------
pick_port
start_program restart 'FileName=job.out\r\nJobLog=jobs.log\r\n'
wine "$TOOL" forget || fail "wintool found no window of the program"
wait_until 10 tray_gone || fail "the icon did not leave the tray"
sleep 1
running || fail "the program ended when its icon was lost"
wine "$TOOL" broadcast TaskbarCreated || fail "the broadcast failed"
wait_until 10 tray_shown || fail "the icon did not come back after TaskbarCreated"
double_click_icon 1
wait_until 5 box_shown Tolvane || fail "the icon that came back does not answer a double click"
exec {Held}<>"/dev/tcp/127.0.0.1/$PORT" || fail "cannot connect to port $PORT"
printf 'open job' >&"$Held"
sleep 0.5
ANSWER=$(timeout 60 wine "$TOOL" endsession | tr -d '\r')
[[ -f $T/restart/jobs.log ]] && LOGGED=$(cat "$T/restart/jobs.log") || LOGGED=""
[[ $ANSWER == answered ]] || fail "the end of the logon was not answered"
[[ $LOGGED == *" bytes=8 end=shutdown error=shutdown output=job.out delivered=no"* ]] ||
  fail "the open job's line was not in the log when the end of the logon was answered: '$LOGGED'"
wait_until 15 eval '! running' || fail "the end of the logon did not end the program"
RC=0
wait "$PROG_PID" || RC=$?
PROG_PID=""
[[ $RC == 0 ]] || fail "the end of the logon ended the program with exit code $RC, not 0"
exec {Held}>&-
wait_until 10 tray_gone || fail "the icon is still in the tray after the end of the logon"

# ---- a notification area that comes up late ----------------------------------
pick_port
mkdir -p "$T/late"
# Under a name of its own, for which the prefix takes shell32 from beside the
# program: Wine's own programs keep the system's.
cp "$EXE" "$T/late/vellarix-late.exe"
cp "$LATE_SHELL" "$T/late/"
wine reg add 'HKCU\Software\Wine\AppDefaults\vellarix-late.exe\DllOverrides' /v shell32 /d native /f >/dev/null 2>&1 ||
  fail "cannot set the stand-in shell32 for vellarix-late.exe"
printf '[Sock]\r\nPort=%s\r\nFileName=job.out\r\n' "$PORT" >"$T/late/Vellarix.Ini"
(cd "$T/late" && VX_LATE_TRAY_MS=3000 VX_LATE_TRAY_LOG="$(winepath -w "$T/late/tray.log")" \
   exec wine vellarix-late.exe >"$T/late.out" 2>"$T/late.err") &
PROG_PID=$!
wait_until 30 listening || fail "the program with a late notification area does not listen on port $PORT"
[[ $(head -n1 "$T/late/tray.log" 2>/dev/null) == "add refused" ]] ||
  fail "the stand-in shell refused no add: $(cat "$T/late/tray.log" 2>/dev/null)"
grep -qx "add Tolvane" "$T/late/tray.log" || fail "the icon was not added once the shell took it: $(cat "$T/late/tray.log")"
box_gone vellarix-late || fail "an error box opened: $(wine "$TOOL" text vellarix-late)"
running || fail "the program ended"
printf 'late tray job' >"$T/job"
send_job "$T/job"
wait_until 5 cmp -s "$T/late/job.out" "$T/job" || fail "a job was not delivered after the late add"
ANSWER=$(timeout 60 wine "$TOOL" endsession | tr -d '\r')
[[ $ANSWER == answered ]] || fail "the end of the logon was not answered"
[[ $(tail -n1 "$T/late/tray.log") == delete ]] || fail "the icon was not taken out at the end of the logon"
wait_until 15 eval '! running' || fail "the end of the logon did not end the program"
wait "$PROG_PID" || fail "the program ended with a code other than 0"
PROG_PID=""

# ---- one box at a time ---------------------------------------------------------
boxes() { timeout 20 wine "$TOOL" count "$1" 2>/dev/null | tr -d '\r'; }
box_text() { timeout 20 wine "$TOOL" text "$1" 2>/dev/null | tr -d '\r'; }
STORM=300
pick_port
mkdir -p "$T/storm/header.dir"
start_program storm 'FileName=job.out\r\nFileNameFirst=header.dir\r\n'
# Bounded: a program that stops accepting fails the test.
timeout 120 bash -c 'for _ in $(seq "$1"); do exec 3<>"/dev/tcp/127.0.0.1/$2" || exit 1; exec 3>&-; done' _ "$STORM" "$PORT" ||
  fail "the program stopped taking connections during the error storm"
wait_until 10 box_shown vellarix || fail "the failing connections opened no error box"
sleep 2
running || fail "the error storm ended the program"
COUNT=$(boxes vellarix)
[[ $COUNT == 1 ]] || fail "$COUNT error boxes are open at once"
[[ $(box_text vellarix) == "File access denied." ]] || fail "the first box reads '$(box_text vellarix)'"
listening || fail "the listener closed during the error storm"
key_to_box Return
wait_until 10 eval '[[ $(box_text vellarix) == *"more errors came while the previous message was open. The last one:"* ]]' ||
  fail "no box told of the errors that came meanwhile; the box reads '$(box_text vellarix)'"
COUNT=$(boxes vellarix)
[[ $COUNT == 1 ]] || fail "$COUNT boxes are open after the first was dismissed"
box_shown vellarix && key_to_box Return
wait_until 10 box_gone vellarix || fail "the box telling of the other errors did not close"
sleep 1
box_gone vellarix || fail "more boxes followed the one telling of the other errors"

double_click_icon 1
wait_until 5 box_shown Tolvane || fail "a double click opened no box titled Tolvane"
double_click_icon 1
sleep 1
COUNT=$(boxes Tolvane)
[[ $COUNT == 1 ]] || fail "$COUNT boxes titled Tolvane are open at once"
box_shown Tolvane
ok_ends_program

# ---- the tip, by its picture --------------------------------------------------
for Tip in Tolvane Tolvanx; do
  wine "$TOOL" icon "$Tip" >/dev/null 2>&1 &
  HELPER_PIDS+=($!)
  wait_until 15 tray_shown || fail "the helper's icon did not appear"
  sleep 0.5
done
tooltip_of_slot 0 "$T/tip-same.png"
tooltip_of_slot 1 "$T/tip-other.png"
compare -metric AE "$T/tip-program.png" "$T/tip-same.png" null: 2>/dev/null ||
  { cp "$T/tip-same.png" "$ARTIFACTS/windows-tooltip-expected.png"; fail "the icon's tip is not \"Tolvane\""; }
compare -metric AE "$T/tip-program.png" "$T/tip-other.png" null: 2>/dev/null &&
  fail "tooltips of different tips cannot be told apart"
echo "PASS: windows desktop"
