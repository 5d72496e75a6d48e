#!/usr/bin/env bash
# The desktop realisation end to end, in a private X server (Xvfb) with a
# standalone tray host (trayer): the notification-area icon, its tip, the
# exit confirmation on a double click with either button, jobs going on while
# a box is open, and start-up without any tray.
#
#   tray_test.sh <vellarix> <build-dir> <case> <desktop_wm_delete> <desktop_fake_tray> <tray_race.so>
#                <desktop_sni_host> <lost_display.so>
#
# Cases:
#   tray       the icon docks and shows its tip; a left double click asks
#              "Terminate program ?", Escape keeps the program running and
#              jobs go on meanwhile; a right double click asks again; Return
#              ends the program with exit code 0 and takes the icon away.
#   late-tray  a tray that appears a few seconds after the program still gets
#              the icon; a tray that restarts gets it again; a tray host that
#              closes the icon's window does not take the icon away; the
#              window system closing the hidden main window ends the program
#              with exit code 0.
#   sigterm    SIGTERM while the exit confirmation is open ends the program
#              with exit code 0.
#   race       a tray that appears while the program is choosing between its
#              own XEmbed icon and Qt's tray icon gets our icon (the one that
#              sees a right double click), whatever Qt says about the tray:
#              the program is held right after its first look found no tray,
#              the tray starts, and the program goes on.
#   no-tray    without any tray the program gives up after its wait, shows the
#              "Application Error" box naming "Add tray icon failure" with no
#              listener open, and ends with exit code 1 once it is dismissed.
#   hung-tray  the same with a tray that owns the tray selection but never
#              takes the icon in (a hung panel).
#   dbus-tray  with a tray host on D-Bus instead of an XEmbed tray (Qt's tray
#              icon): two right clicks ask "Terminate program ?", and so do
#              two left clicks; the host's calls are answered at once, while
#              the box is open; Return ends the program with exit code 0.
#   bad-display DISPLAY names a display that cannot be opened: the program says
#              so once on standard error and runs on as a console program,
#              taking and delivering jobs; SIGTERM ends it with exit code 0.
#   alpha-tray a tray that asks for icons with an alpha channel gets one: the
#              icon's pixels are the picture's black and white, transparent
#              around it.
#   boxes      one box at a time: a storm of connections that all fail (the
#              header is a directory) opens one error box, every error still
#              on standard error; dismissing it opens one box telling of the
#              rest, then none; a second double click while "Terminate
#              program ?" is open opens no second box, and OK ends the program.
#   reset-display an X server that resets whenever its last client leaves
#              (a bare Xvfb, without -noreset) and a tray that appears half a
#              second after the program: ten start-ups in a row each come up
#              (listening, with the icon docked or, when the display could
#              not be used, the line saying it runs without an icon) and end
#              with exit code 0 on SIGTERM, never by a signal.
#   lost-display the display passes the program's test and is gone when Qt
#              connects: the program says once that it runs without an icon,
#              runs on as a console program delivering jobs, and SIGTERM ends
#              it with exit code 0.
#
# Screenshots go to <build-dir>/artifacts/. Every process started here is
# ended by its PID on exit.
set -uo pipefail

USAGE="usage: tray_test.sh <vellarix> <build-dir> <case> <desktop_wm_delete> <desktop_fake_tray> <tray_race.so> <desktop_sni_host> <lost_display.so>"
EXE=${1:?$USAGE}
BUILD=${2:?$USAGE}
CASE=${3:?$USAGE}
WM_DELETE=${4:?$USAGE}
FAKE_TRAY=${5:?$USAGE}
RACE_LIB=${6:?$USAGE}
SNI_HOST=${7:?$USAGE}
LOST_LIB=${8:?$USAGE}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ARTIFACTS="$BUILD/artifacts"
# wait_until, pick_port, listening, send_job
source "$HERE/../support/desktop.sh"

for Tool in Xvfb trayer xdotool xwininfo xprop import compare convert dbus-daemon; do
  command -v "$Tool" >/dev/null || { echo "FAIL: $Tool is not installed (scripts/setup.sh installs it)"; exit 1; }
done
for Built in "$EXE" "$WM_DELETE" "$FAKE_TRAY" "$RACE_LIB" "$SNI_HOST" "$LOST_LIB"; do
  [[ -e $Built ]] || { echo "FAIL: $Built is not built"; exit 1; }
done

T=$(mktemp -d "${TMPDIR:-/tmp}/vxdesk.XXXXXX")
mkdir -p "$ARTIFACTS"
XVFB_PID="" TRAY_PID="" HELPER_PID="" BUS_PID="" PROG_PID="" PROG_RC=""
EXTRA_ENV=()  # more environment for the program
EXTRA_INI=""  # more lines for the program's configuration

cleanup() {
  local Pid
  for Pid in "$PROG_PID" "$TRAY_PID" "$HELPER_PID" "$BUS_PID" "$XVFB_PID"; do
    [[ -n $Pid ]] && kill -TERM "$Pid" 2>/dev/null
  done
  for Pid in "$PROG_PID" "$TRAY_PID" "$HELPER_PID" "$BUS_PID" "$XVFB_PID"; do
    [[ -n $Pid ]] || continue
    for _ in $(seq 30); do kill -0 "$Pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$Pid" 2>/dev/null
    wait "$Pid" 2>/dev/null
  done
  rm -rf "$T"
}
trap cleanup EXIT

fail() {
  echo "FAIL [$CASE]: $*"
  echo "--- program stderr ---"; cat "$T/prog.err" 2>/dev/null
  echo "--- windows ---"; [[ -n ${DISPLAY:-} ]] && xwininfo -root -tree 2>/dev/null | sed -n '1,40p'
  echo "--- trayer log ---"; cat "$T/trayer.log" 2>/dev/null
  exit 1
}

# ---- the X server, the tray and the program -------------------------------

# start_x [reset]: with "reset" the server resets when its last client leaves,
# as X servers do by default.
start_x() {
  local Reset=(-noreset)
  [[ ${1:-} == reset ]] && Reset=()
  : >"$T/display"
  Xvfb -displayfd 3 "${Reset[@]}" -nolisten tcp -screen 0 800x600x24 3>"$T/display" >"$T/xvfb.log" 2>&1 &
  XVFB_PID=$!
  wait_until 10 grep -q . "$T/display" || { cat "$T/xvfb.log"; fail "Xvfb did not start"; }
  export DISPLAY=":$(head -n1 "$T/display")"
  # Nothing of the caller's session may leak in: no Wayland, no session bus
  # (a D-Bus tray host would stand in for the missing tray), no theme.
  unset WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DESKTOP_SESSION QT_QPA_PLATFORMTHEME
  export QT_QPA_PLATFORM=xcb
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$T/no-session-bus"
  export XDG_RUNTIME_DIR="$T/runtime"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
}

# A dark panel: trayer's tint over an empty root window.
start_tray() {
  trayer --edge top --align right --widthtype pixel --width 120 --height 30 \
    --SetDockType false --transparent true --alpha 0 --tint 0x203a5c --expand false >>"$T/trayer.log" 2>&1 &
  TRAY_PID=$!
}

stop_tray() {
  kill -TERM "$TRAY_PID" 2>/dev/null
  wait "$TRAY_PID" 2>/dev/null
  TRAY_PID=""
}

start_program() {
  mkdir -p "$T/work"
  OUT="$T/work/job.out"
  printf '[Sock]\nPort=%s\nTimeOut=%s\nFileName=%s\n%s' "$PORT" "${1:-600}" "$OUT" "$EXTRA_INI" >"$T/work/Vellarix.Ini"
  # The libraries of the desktop leave some memory behind at exit; the
  # program's own allocations stay checked.
  (cd "$T/work" && exec env LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$HERE/lsan.supp:print_suppressions=0" \
    "${EXTRA_ENV[@]}" "$EXE" >"$T/prog.out" 2>"$T/prog.err") &
  PROG_PID=$!
}

running() {
  local State
  State=$(awk '{ print $3 }' "/proc/$PROG_PID/stat" 2>/dev/null) || return 1
  [[ $State != Z ]]
}

ended() { ! running; }

# Waits for the program to end and keeps its exit status in PROG_RC.
wait_exit() {
  wait_until "$1" ended || fail "the program did not end within $1 s"
  wait "$PROG_PID"
  PROG_RC=$?
  PROG_PID=""
}

check_stderr() {
  local Marker
  for Marker in "ERROR: AddressSanitizer" "LeakSanitizer" "runtime error:"; do
    grep -qF "$Marker" "$T/prog.err" && fail "sanitizer report on the program's standard error"
  done
}

# ---- windows ----------------------------------------------------------------

# The docked icon's window: ours by its class.
dock_window() { DOCK=$(xdotool search --classname '^vellarix-tray$' 2>/dev/null | head -n1); [[ -n $DOCK ]]; }

# The colours in the rectangle WxH+X+Y of the screen, one "#RRGGBB" a line,
# sorted; the crop is kept in $T/crop.png.
screen_colours() {
  import -window root -crop "$1" +repage "$T/crop.png" || fail "cannot take a picture of the screen"
  convert "$T/crop.png" -format %c histogram:info:- | grep -o '#[0-9A-F]\{6\}' | sort -u
}

window_field() { xwininfo -id "$1" 2>/dev/null | awk -F': *' -v K="$2" '$1 ~ "^ *" K "$" { print $2 }'; }

# The icon window sits in the tray (not on the root window), is mapped and
# has the size of a tray icon.
docked() {
  dock_window || return 1
  xwininfo -children -id "$DOCK" 2>/dev/null | grep -q 'Parent window id: .*the root window' && return 1
  [[ $(window_field "$DOCK" "Map State") == IsViewable ]] || return 1
  local W H
  W=$(window_field "$DOCK" Width) H=$(window_field "$DOCK" Height)
  (( W >= 16 && W <= 32 && H >= 16 && H <= 48 ))
}

no_dock() { ! dock_window; }

# The program, asked to end by WHAT, ends with exit code 0, its icon gone from
# the tray and no error reported.
ended_cleanly() {
  wait_exit 10
  check_stderr
  [[ $PROG_RC == 0 ]] || fail "$1 ended the program with exit code $PROG_RC, not 0"
  no_dock || fail "the icon is still in the tray after the end"
  grep -q '^vellarix:' "$T/prog.err" && fail "the program reported an error"
  return 0
}


# On the screen, the icon's square holds the picture's black and white and,
# around it, the panel: no tile of another colour, no shades of grey. What
# is wrong goes to $WHY.
icon_shows_panel() {
  local X Y Panel Colours
  X=$(window_field "$DOCK" 'Absolute upper-left X') Y=$(window_field "$DOCK" 'Absolute upper-left Y')
  Panel=$(screen_colours "1x1+$(( X - 1 ))+$Y")
  WHY="the panel beside the icon is black or white: $Panel"
  [[ $Panel != "#000000" && $Panel != "#FFFFFF" ]] || return 1
  Colours=$(screen_colours "$(window_field "$DOCK" Width)x$(window_field "$DOCK" Height)+$X+$Y")
  cp "$T/crop.png" "$ARTIFACTS/$CASE-icon.png"
  WHY="the icon's square shows $(wc -l <<<"$Colours") colours ($(head -n 8 <<<"$Colours" | tr '\n' ' ')...), not the picture's black and white on the panel ($Panel)"
  [[ $Colours == "$(printf '%s\n' "#000000" "#FFFFFF" "$Panel" | sort)" ]]
}

# Mapped top-level windows of the program.
our_visible_windows() {
  local W
  for W in $(xdotool search --onlyvisible --classname '.*' 2>/dev/null); do
    [[ $(xprop -id "$W" _NET_WM_PID 2>/dev/null) == *"= $PROG_PID" ]] && echo "$W"
  done
}

# A mapped tooltip window of the program that belongs to the icon.
tooltip_shown() {
  local W
  for W in $(our_visible_windows); do
    xprop -id "$W" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_TOOLTIP || continue
    [[ $(xprop -id "$W" WM_TRANSIENT_FOR 2>/dev/null) == *"$(printf '0x%x' "$DOCK")" ]] && { TIP=$W; return 0; }
  done
  return 1
}

# A mapped window of the program titled $1.
box_shown() {
  local W
  BOX=""
  for W in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
    [[ $(xprop -id "$W" _NET_WM_PID 2>/dev/null) == *"= $PROG_PID" ]] && BOX=$W
  done
  [[ -n $BOX ]]
}

box_gone() { ! box_shown "$1"; }

# Double click on the icon: the real pointer goes onto it first, so that the
# events carry real timestamps (a click sent to a window carries time 0).
double_click_icon() {
  xdotool mousemove --window "$DOCK" 11 11 || fail "cannot move the pointer onto the icon"
  sleep 0.2
  xdotool click --repeat 2 --delay 80 "$1"
}

# There is no window manager: give the box the keyboard focus, then type.
key_to_box() {
  timeout 5 xdotool windowfocus --sync "$BOX" 2>/dev/null || xdotool windowfocus "$BOX"
  sleep 0.2
  xdotool key "$1" 2>/dev/null
}

output_is() { cmp -s "$OUT" "$1"; }

# ---- the cases ----------------------------------------------------------------

case_tray() {
  start_x
  start_tray
  pick_port
  start_program 2
  wait_until 15 docked || fail "the icon did not dock in the tray at the size of a tray icon"
  wait_until 10 listening || fail "the program does not listen on port $PORT"
  # The hidden main form is never shown: the icon is the only window.
  [[ $(our_visible_windows) == "$DOCK" ]] || fail "windows other than the icon are shown: $(our_visible_windows)"
  wait_until 5 icon_shows_panel || fail "$WHY"

  # The tip.
  xdotool mousemove --window "$DOCK" 11 11
  wait_until 5 tooltip_shown || fail "hovering over the icon shows no tooltip"
  import -window root "$ARTIFACTS/tray-tooltip.png"

  # Left double click: the question, Escape keeps everything running.
  double_click_icon 1
  wait_until 5 box_shown Tolvane || fail "a left double click opened no box titled Tolvane"
  sleep 0.3 # let it paint
  import -window "$BOX" "$ARTIFACTS/exit-box.png" || fail "cannot take a picture of the box"
  # While the box is open, a job is taken and delivered...
  printf 'desktop job\r\n\000\377 while the box is open\n' >"$T/job1"
  send_job "$T/job1"
  wait_until 5 output_is "$T/job1" || fail "a job sent while the box was open was not delivered"
  # ...and one that is left open is ended by its time limit (2 s) and delivered.
  exec {Held}<>"/dev/tcp/127.0.0.1/$PORT" || fail "cannot connect to port $PORT"
  printf 'held open' >&"$Held"
  printf 'held open' >"$T/job2"
  wait_until 10 output_is "$T/job2" || fail "a job left open while the box was open did not time out"
  exec {Held}>&-
  box_shown Tolvane || fail "the box closed by itself"
  key_to_box Escape
  wait_until 5 box_gone Tolvane || fail "Escape did not close the box"
  sleep 0.5
  running || fail "Escape ended the program"
  docked || fail "the icon left the tray after Escape"
  listening || fail "the listener closed after Escape"

  # Right double click: the same question; Return (OK is the default) ends it.
  double_click_icon 3
  wait_until 5 box_shown Tolvane || fail "a right double click opened no box titled Tolvane"
  sleep 0.3
  import -window "$BOX" "$T/exit-box-right.png"
  compare -metric AE "$ARTIFACTS/exit-box.png" "$T/exit-box-right.png" null: 2>/dev/null ||
    { cp "$T/exit-box-right.png" "$ARTIFACTS/exit-box-right.png"; fail "the right double click shows a different box"; }
  key_to_box Return
  ended_cleanly "Return on the box"
}

case_late_tray() {
  start_x
  pick_port
  start_program
  # The program waits for a tray instead of giving up at once.
  sleep 2
  running || fail "the program ended while waiting for a tray"
  box_shown "Application Error" && fail "the program gave up before its wait was over"
  start_tray
  wait_until 10 docked || fail "the icon did not dock in a tray that appeared late"
  wait_until 10 listening || fail "the program does not listen on port $PORT"

  # The tray restarts: the icon goes back into the new one.
  stop_tray
  start_tray
  wait_until 10 docked || fail "the icon did not dock again in a restarted tray"
  wait_until 5 icon_shows_panel || fail "$WHY"
  import -window root "$ARTIFACTS/tray-redocked.png"

  # A tray host that closes the icon's window (GTK does so to every window
  # it still holds when it drops one of its sockets) does not end the icon.
  "$WM_DELETE" "$DOCK" || fail "cannot send WM_DELETE_WINDOW to the icon"
  sleep 1
  running || fail "closing the icon's window ended the program"
  docked || fail "closing the icon's window took the icon out of the tray"

  # The window system closing the hidden main window (titled with the port)
  # is a close request.
  local Main
  Main=$(xdotool search --name "^$PORT\$" 2>/dev/null | head -n1)
  [[ -n $Main ]] || fail "no hidden main window titled $PORT"
  [[ $(window_field "$Main" "Map State") == IsUnMapped ]] || fail "the main window is shown"
  "$WM_DELETE" "$Main" || fail "cannot send WM_DELETE_WINDOW to the main window"
  ended_cleanly "closing the main window"
}

case_sigterm() {
  start_x
  start_tray
  pick_port
  start_program
  wait_until 15 docked || fail "the icon did not dock in the tray at the size of a tray icon"
  wait_until 10 listening || fail "the program does not listen on port $PORT"
  double_click_icon 1
  wait_until 5 box_shown Tolvane || fail "a left double click opened no box titled Tolvane"
  kill -TERM "$PROG_PID"
  ended_cleanly "SIGTERM with the box open"
}

# The icon's pixels, counted by the helper, are black, white and transparent,
# some of each.
alpha_pixels() {
  PIXELS=$("$FAKE_TRAY" pixels "$DOCK")
  [[ $PIXELS =~ ^transparent=([0-9]+)\ black=([0-9]+)\ white=([0-9]+)\ other=0$ ]] &&
    (( BASH_REMATCH[1] > 0 && BASH_REMATCH[2] > 0 && BASH_REMATCH[3] > 0 ))
}

case_alpha_tray() {
  start_x
  "$FAKE_TRAY" alpha 2>>"$T/trayer.log" &
  HELPER_PID=$!
  wait_until 10 "$FAKE_TRAY" owned || fail "the tray did not take the tray selection"
  pick_port
  start_program
  wait_until 15 docked || fail "the icon did not dock in the tray at the size of a tray icon"
  [[ $(window_field "$DOCK" Depth) == 32 ]] ||
    fail "the icon's window has depth $(window_field "$DOCK" Depth), not 32, in a tray that asks for an alpha channel"
  wait_until 5 alpha_pixels || fail "the icon's pixels are not the picture's black and white on transparent: $PIXELS"
  kill -TERM "$PROG_PID"
  ended_cleanly "SIGTERM"
}

# A private session bus with a tray host on it: the program's item registers
# there, its service name lands in $T/items.
start_dbus_host() {
  cat >"$T/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:path=$T/bus</listen>
  <policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy>
</busconfig>
CONF
  dbus-daemon --config-file="$T/bus.conf" --nofork >>"$T/trayer.log" 2>&1 &
  BUS_PID=$!
  wait_until 10 test -S "$T/bus" || fail "the session bus did not start"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$T/bus"
  "$SNI_HOST" watcher >"$T/items" 2>>"$T/trayer.log" &
  HELPER_PID=$!
  wait_until 10 grep -qx ready "$T/items" || fail "the tray host did not start"
}

item_registered() { ITEM=$(grep -m1 -vx ready "$T/items"); [[ -n $ITEM ]]; }

case_dbus_tray() {
  start_x
  start_dbus_host
  pick_port
  start_program
  wait_until 15 item_registered || fail "the program put no icon on the D-Bus tray host"
  wait_until 10 listening || fail "the program does not listen on port $PORT"
  # Two right clicks in quick succession, each call answered before the next
  # is made: the second one while the box opens.
  "$SNI_HOST" call "$ITEM" ContextMenu ContextMenu 2>>"$T/trayer.log" ||
    fail "the host's right clicks were not answered: $(tail -n1 "$T/trayer.log")"
  wait_until 5 box_shown Tolvane || fail "two right clicks opened no box titled Tolvane"
  key_to_box Escape
  wait_until 5 box_gone Tolvane || fail "Escape did not close the box"
  sleep 0.5
  running || fail "Escape ended the program"
  "$SNI_HOST" call "$ITEM" Activate Activate 2>>"$T/trayer.log" ||
    fail "the host's left clicks were not answered while the box was open: $(tail -n1 "$T/trayer.log")"
  wait_until 5 box_shown Tolvane || fail "two left clicks opened no box titled Tolvane"
  # Calls are answered while the box is open.
  "$SNI_HOST" call "$ITEM" Activate 2>>"$T/trayer.log" || fail "a click was not answered while the box was open"
  key_to_box Return
  ended_cleanly "Return on the box"
}

# Starts the program, which must serve as a console program: listening, a
# job delivered, SIGTERM ending it with 0, and standard error saying once,
# and only, that display $1 cannot be used.
serves_as_console() {
  start_program
  wait_until 15 listening || { running || wait_exit 1; fail "the program does not listen (exit status ${PROG_RC:-none})"; }
  printf 'a job without an icon\n' >"$T/job1"
  send_job "$T/job1"
  wait_until 5 output_is "$T/job1" || fail "a job was not delivered"
  kill -TERM "$PROG_PID"
  wait_exit 10
  check_stderr
  [[ $PROG_RC == 0 ]] || fail "SIGTERM ended the program with exit code $PROG_RC, not 0"
  [[ $(cat "$T/prog.err") == "vellarix: cannot open display $1; running without an icon" ]] ||
    fail "standard error does not say once, and only, that the display cannot be used"
  return 0
}

case_bad_display() {
  local N=987
  while [[ -e /tmp/.X11-unix/X$N ]]; do N=$(( N + 1 )); done
  unset WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DESKTOP_SESSION QT_QPA_PLATFORMTHEME
  export DISPLAY=":$N"
  pick_port
  serves_as_console ":$N"
}

# The program of start-up $ROUND is up: listening, with its icon docked or
# without a display. One that ended fails the test at once.
came_up() {
  if ! running; then
    wait_exit 1
    (( PROG_RC > 128 )) && fail "start-up $ROUND: the program died by signal $(( PROG_RC - 128 ))"
    fail "start-up $ROUND: the program ended with exit code $PROG_RC"
  fi
  listening || return 1
  grep -q '^vellarix: cannot open display .*; running without an icon$' "$T/prog.err" || docked
}

case_reset_display() {
  start_x reset
  for ROUND in $(seq 10); do
    pick_port
    start_program
    # Until the tray comes, the program is the server's only client.
    sleep 0.5
    start_tray
    wait_until 15 came_up || fail "start-up $ROUND: the program did not come up"
    kill -TERM "$PROG_PID"
    wait_exit 10
    check_stderr
    (( PROG_RC > 128 )) && fail "start-up $ROUND: the program died by signal $(( PROG_RC - 128 ))"
    [[ $PROG_RC == 0 ]] || fail "start-up $ROUND: SIGTERM ended the program with exit code $PROG_RC, not 0"
    # The server is left without clients, and resets, before the next start.
    stop_tray
  done
}

case_lost_display() {
  start_x
  local Lib
  # A sanitizer runtime must come first among the preloaded libraries.
  Lib=$(ldd "$EXE" | awk '$1 ~ /^libasan/ { print $3 }')
  EXTRA_ENV=(LD_PRELOAD="${Lib:+$Lib:}$LOST_LIB")
  pick_port
  serves_as_console "$DISPLAY"
}

case_race() {
  start_x
  local Asked Go Lib
  mkdir "$T/race"
  mkfifo "$T/race/asked" "$T/race/go"
  # Opened both ways, neither blocks the test.
  exec {Asked}<>"$T/race/asked" {Go}<>"$T/race/go"
  # A sanitizer runtime must come first among the preloaded libraries.
  Lib=$(ldd "$EXE" | awk '$1 ~ /^libasan/ { print $3 }')
  EXTRA_ENV=(VX_TRAY_RACE_DIR="$T/race" LD_PRELOAD="${Lib:+$Lib:}$RACE_LIB")
  pick_port
  start_program
  read -r -t 20 -u "$Asked" _ || fail "the program never looked for a tray"
  start_tray
  wait_until 10 "$FAKE_TRAY" owned || fail "trayer did not take the tray selection"
  echo go >&"$Go"
  if ! wait_until 15 docked; then
    local W
    for W in $(xdotool search --classname '^vellarix$' 2>/dev/null); do
      xwininfo -children -id "$W" 2>/dev/null | grep -q 'Parent window id: .*the root window' ||
        fail "the icon docked as Qt's tray icon (window $W), not as ours"
    done
    fail "the icon did not dock in the tray at the size of a tray icon"
  fi
  wait_until 10 listening || fail "the program does not listen on port $PORT"
  # Our icon sees the right double click.
  double_click_icon 3
  wait_until 5 box_shown Tolvane || fail "a right double click opened no box titled Tolvane"
  key_to_box Return
  ended_cleanly "Return on the box"
}

# The add is refused: the error display, no listener, exit code 1.
add_refused() {
  pick_port
  start_program
  # Up to 10 s of waiting for a tray, then the error display.
  wait_until 30 box_shown "Application Error" || fail "no Application Error box appeared"
  sleep 0.3
  import -window "$BOX" "$ARTIFACTS/$CASE-error.png"
  grep -Eq '^Application Error: Exception ETrayIconException in module vellarix at [0-9A-F]{8}\.$' "$T/prog.err" &&
    grep -qx 'Add tray icon failure\.' "$T/prog.err" || fail "standard error does not name the tray failure"
  # The form was never built: nothing listens.
  listening && fail "the program listens although its form could not be built"
  running || fail "the program ended before the box was dismissed"
  key_to_box Return
  wait_exit 10
  check_stderr
  [[ $PROG_RC == 1 ]] || fail "the program ended with exit code $PROG_RC, not 1"
  [[ $(grep -c '^Application Error:' "$T/prog.err") == 1 ]] || fail "the error was reported more than once"
  return 0
}

case_no_tray() {
  start_x
  add_refused
}

case_hung_tray() {
  start_x
  "$FAKE_TRAY" hung 2>>"$T/trayer.log" &
  HELPER_PID=$!
  wait_until 10 "$FAKE_TRAY" owned || fail "the hung tray did not take the tray selection"
  add_refused
}

# The mapped windows of the program titled $1, the icon's aside.
boxes_titled() {
  local W
  for W in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
    [[ $W != "${DOCK:-}" && $(xprop -id "$W" _NET_WM_PID 2>/dev/null) == *"= $PROG_PID" ]] && echo "$W"
  done
}

error_lines() { grep -c '^vellarix: File access denied\.$' "$T/prog.err"; }

case_boxes() {
  local Storm=300 First Boxes
  start_x
  start_tray
  pick_port
  mkdir -p "$T/header.dir"
  EXTRA_INI="FileNameFirst=$T/header.dir"$'\n'
  start_program
  wait_until 15 docked || fail "the icon did not dock in the tray at the size of a tray icon"
  wait_until 10 listening || fail "the program does not listen on port $PORT"
  for _ in $(seq "$Storm"); do
    exec {Conn}<>"/dev/tcp/127.0.0.1/$PORT" || fail "cannot connect to port $PORT"
    exec {Conn}>&-
  done
  wait_until 30 eval '(( $(error_lines) == Storm ))' ||
    fail "$(error_lines) of $Storm failing connections reached standard error"
  wait_until 5 box_shown vellarix || fail "no error box opened"
  sleep 0.5
  Boxes=$(boxes_titled vellarix | wc -l)
  [[ $Boxes == 1 ]] || fail "$Boxes error boxes are open at once"
  running || fail "the error storm ended the program"
  import -window "$BOX" "$ARTIFACTS/boxes-first.png"
  First=$BOX
  key_to_box Return
  # One box tells of the others, then no more.
  wait_until 5 eval 'box_shown vellarix && [[ $BOX != "$First" ]]' || fail "no box told of the errors that came meanwhile"
  sleep 0.5
  Boxes=$(boxes_titled vellarix | wc -l)
  [[ $Boxes == 1 ]] || fail "$Boxes boxes are open after the first was dismissed"
  import -window "$BOX" "$ARTIFACTS/boxes-summary.png"
  key_to_box Return
  wait_until 5 box_gone vellarix || fail "the box telling of the other errors did not close"
  sleep 1
  box_gone vellarix || fail "more boxes followed the one telling of the other errors"
  (( $(error_lines) == Storm )) || fail "standard error has $(error_lines) lines for $Storm failing connections"

  # Two double clicks: one question; its OK ends the program.
  double_click_icon 1
  wait_until 5 box_shown Tolvane || fail "a double click opened no box titled Tolvane"
  double_click_icon 1
  sleep 1
  Boxes=$(boxes_titled Tolvane | wc -l)
  [[ $Boxes == 1 ]] || fail "$Boxes boxes titled Tolvane are open at once"
  key_to_box Return
  wait_exit 10
  check_stderr
  [[ $PROG_RC == 0 ]] || fail "OK ended the program with exit code $PROG_RC, not 0"
}

case $CASE in
  boxes) case_boxes ;;
  tray) case_tray ;;
  late-tray) case_late_tray ;;
  sigterm) case_sigterm ;;
  race) case_race ;;
  no-tray) case_no_tray ;;
  hung-tray) case_hung_tray ;;
  alpha-tray) case_alpha_tray ;;
  bad-display) case_bad_display ;;
  dbus-tray) case_dbus_tray ;;
  reset-display) case_reset_display ;;
  lost-display) case_lost_display ;;
  *) echo "unknown case $CASE"; exit 2 ;;
esac
echo "PASS [$CASE]"
