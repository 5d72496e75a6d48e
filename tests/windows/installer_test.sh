#!/usr/bin/env bash
# The Windows installer under Wine, in the prefix wine.sh runs it in. Two
# packages of the built vellarix.exe are made with scripts/package-windows.sh:
# the project's version and the next one.
#   1. msiexec /i /qn AUTOSTART=1: vellarix.exe and the Windows guide
#      README-Windows.txt (doc/WINDOWS.md) under Program Files, Vellarix.Ini
#      (the project's Windows file) in ProgramData\Vellarix, the Start menu
#      and Startup shortcuts to the exe starting in that folder, and the
#      Start menu shortcut "Vellarix documentation" to the guide.
#   2. The Start menu shortcut, opened as Explorer opens it, starts the
#      program there: with the user's edited Vellarix.Ini (a free port,
#      FileName=job.out, a read-only header) a job on 127.0.0.1 lands in
#      ProgramData\Vellarix framed by the header, and the job log that the
#      installed Vellarix.Ini keeps (vellarix-jobs.log) tells of the start,
#      the job and the stop.
#   3. The next version, msiexec /i /qn: one product registered, of the new
#      version; the edited Vellarix.Ini and the job kept; the logon shortcut
#      kept without asking again.
#   4. msiexec /x /qn: the program, its folder, both shortcuts and the
#      registry key gone, no product registered; Vellarix.Ini and job.out
#      left. An install without AUTOSTART makes no logon shortcut.
#
#   installer_test.sh <vellarix.exe> <wintool.exe> <build-dir>    (inside wine.sh)
set -uo pipefail
EXE=$(realpath "${1:?usage: installer_test.sh <vellarix.exe> <wintool.exe> <build-dir>}")
TOOL=${2:?}
BUILD=${3:?}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# wait_until, pick_port, listening, send_job
source "$ROOT/tests/support/desktop.sh"
# Shortcuts make no menu entries of the machine's own desktop.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-};winemenubuilder.exe=d"

T=$(mktemp -d "${TMPDIR:-/tmp}/vxmsitest.XXXXXX")
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
step() { echo "--- $*"; }

# VERSION, NEXT and the installers of both
source "$ROOT/tests/windows/packages.sh"
make_packages "$EXE" "$T"

C="$WINEPREFIX/drive_c"
PROGRAM="$C/Program Files/Vellarix"
CONFIG="$C/ProgramData/Vellarix"
# Windows puts a package's shortcuts for all users in the common Start menu;
# Wine 8 puts them in the installing user's, so either is taken.
MENUS=("$C/ProgramData/Microsoft/Windows/Start Menu/Programs" "$C/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs")
menu_link() { local M; for M in "${MENUS[@]}"; do [[ -f $M/$1 ]] && { echo "$M/$1"; return 0; }; done; return 1; }
# The products registered under our name: "<product code> <version>" lines.
registered() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    awk '/^HKEY/ { Key = $0; sub(/.*\\/, "", Key); Name = ""; Version = "" } /DisplayName/ && /Vellarix/ { Name = 1 }
         /DisplayVersion/ { Version = $NF } Name && Version { print Key, Version; Name = "" }'
}
products() { registered | awk '{ print $2 }'; }
msiexec_qn() { wine msiexec "$@" /qn; }
# Whatever a run left installed goes, before and after: the prefix is shared.
remove_ours() {
  local Code Version
  while read -r Code Version; do msiexec_qn /x "$Code" >/dev/null 2>&1; done < <(registered)
  rm -rf "$CONFIG"
}
remove_ours
trap 'remove_ours; rm -rf "$T"' EXIT

step "install $VERSION with AUTOSTART=1"
msiexec_qn /i "$(winepath -w "$T/old.msi")" AUTOSTART=1 || fail "msiexec /i exit code $?"
[[ -f $PROGRAM/vellarix.exe ]] || fail "no $PROGRAM/vellarix.exe"
cmp -s "$ROOT/data/windows/Vellarix.Ini" "$CONFIG/Vellarix.Ini" || fail "$CONFIG/Vellarix.Ini is not data/windows/Vellarix.Ini"
cmp -s <(sed 's/$/\r/' "$ROOT/doc/WINDOWS.md") "$PROGRAM/README-Windows.txt" ||
  fail "$PROGRAM/README-Windows.txt is not doc/WINDOWS.md"
GUIDE=$(menu_link "Vellarix documentation.lnk") || fail "no Start menu shortcut to the guide"
Fields=$(wine "$TOOL" shortcut "$(winepath -w "$GUIDE")" | tr -d '\r')
grep -qxF 'target C:\Program Files\Vellarix\README-Windows.txt' <<<"$Fields" || fail "shortcut $GUIDE: $Fields"
MENU=$(menu_link Vellarix.lnk) || fail "no Start menu shortcut Vellarix.lnk"
LOGON=$(menu_link StartUp/Vellarix.lnk) || fail "no shortcut in the Startup folder"
for Link in "$MENU" "$LOGON"; do
  Fields=$(wine "$TOOL" shortcut "$(winepath -w "$Link")" | tr -d '\r')
  grep -qxF 'target C:\Program Files\Vellarix\vellarix.exe' <<<"$Fields" || fail "shortcut $Link: $Fields"
  grep -qxE 'start-in C:\\ProgramData\\Vellarix\\?' <<<"$Fields" || fail "shortcut $Link: $Fields"
done
[[ $(products) == "$VERSION" ]] || fail "registered: $(products | tr '\n' ' ')"

step "the Start menu shortcut starts the program in $CONFIG"
pick_port
sed -i "s/^Port=.*/Port=$PORT\r/; s/^FileName=.*/FileName=job.out\r/; s/^FileNameFirst=.*/FileNameFirst=head.txt\r/" \
  "$CONFIG/Vellarix.Ini"
cp "$CONFIG/Vellarix.Ini" "$T/edited.ini"
# The administrator's header: the program only reads it.
printf 'HEAD\r\n' >"$CONFIG/head.txt"
wine attrib +r 'C:\ProgramData\Vellarix\head.txt' || fail "cannot make head.txt read-only"
wine start "$(winepath -w "$MENU")" || fail "wine start exit code $?"
wait_until 30 listening || fail "the program does not listen on $PORT"
head -c 3000 /dev/urandom >"$T/job"
send_job "$T/job"
wait_until 10 cmp -s <(printf 'HEAD\r\n'; cat "$T/job") "$CONFIG/job.out" || fail "the job did not land in $CONFIG/job.out"
cp "$CONFIG/job.out" "$T/job.out"
wine "$TOOL" close "$PORT" || fail "no window titled $PORT"
wait_until 15 bash -c "! $(declare -f listening); PORT=$PORT; listening" || fail "the program did not end"
LOG="$CONFIG/vellarix-jobs.log"
grep -q " event=start .* listen=127.0.0.1:$PORT" "$LOG" 2>/dev/null || fail "no start line in $LOG"
grep -q " job=1 .* bytes=3000 end=closed output=job.out delivered=yes" "$LOG" || fail "no job line in $LOG"
[[ $(tail -n 1 "$LOG") == *" event=stop jobs=1"* ]] || fail "no stop line in $LOG"

step "upgrade to $NEXT"
msiexec_qn /i "$(winepath -w "$T/new.msi")" || fail "msiexec /i of $NEXT exit code $?"
[[ $(products) == "$NEXT" ]] || fail "registered after the upgrade: $(products | tr '\n' ' ')"
[[ -f $PROGRAM/vellarix.exe ]] || fail "the upgrade removed vellarix.exe"
cmp -s "$T/edited.ini" "$CONFIG/Vellarix.Ini" || fail "the upgrade changed the user's Vellarix.Ini"
cmp -s "$T/job.out" "$CONFIG/job.out" || fail "the upgrade changed job.out"
menu_link Vellarix.lnk >/dev/null || fail "the upgrade removed the Start menu shortcut"
menu_link StartUp/Vellarix.lnk >/dev/null || fail "the upgrade dropped the start at logon"

step "remove"
msiexec_qn /x "$(winepath -w "$T/new.msi")" || fail "msiexec /x exit code $?"
[[ ! -e $PROGRAM ]] || fail "$PROGRAM is left: $(ls -A "$PROGRAM")"
! menu_link Vellarix.lnk >/dev/null || fail "the Start menu shortcut is left"
! menu_link "Vellarix documentation.lnk" >/dev/null || fail "the guide's shortcut is left"
! menu_link StartUp/Vellarix.lnk >/dev/null || fail "the logon shortcut is left"
! wine reg query 'HKLM\Software\Vellarix' >/dev/null 2>&1 || fail "HKLM\\Software\\Vellarix is left"
[[ -z $(products) ]] || fail "still registered: $(products | tr '\n' ' ')"
cmp -s "$T/edited.ini" "$CONFIG/Vellarix.Ini" || fail "the user's Vellarix.Ini was not kept"
cmp -s "$T/job.out" "$CONFIG/job.out" || fail "the user's job.out was not kept"

step "install $VERSION without AUTOSTART, then remove"
msiexec_qn /i "$(winepath -w "$T/old.msi")" || fail "msiexec /i exit code $?"
menu_link Vellarix.lnk >/dev/null || fail "no Start menu shortcut"
! menu_link StartUp/Vellarix.lnk >/dev/null || fail "a logon shortcut without AUTOSTART"
cmp -s "$T/edited.ini" "$CONFIG/Vellarix.Ini" || fail "the install replaced the user's Vellarix.Ini"
msiexec_qn /x "$(winepath -w "$T/old.msi")" || fail "msiexec /x exit code $?"
[[ ! -e $PROGRAM && -z $(products) ]] || fail "the second removal left the program"
echo "PASS: installer"
