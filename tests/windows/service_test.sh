#!/usr/bin/env bash
# The Windows service under Wine's service manager, installed by the MSI
# (scripts/package-windows.sh) in the prefix wine.sh runs it in:
#   1. msiexec /i /qn SERVICE=1: the service "Vellarix" is made to start at
#      boot as "vellarix.exe" --service under NT SERVICE\Vellarix, its event
#      log source is registered, and it is started. It runs in
#      C:\ProgramData\Vellarix with the Vellarix.Ini found there (the
#      installer keeps one that is there), frames a job with a read-only
#      header and writes the job log.
#   2. A change of parameters (sc control Vellarix paramchange) moves it to
#      the port Vellarix.Ini names now. sc stop: the service ends with exit
#      code 0, every line written: the line of a job still open at the
#      stop, then the stop line.
#   3. A start that cannot listen (the port taken) fails: the service stops
#      with its own exit code 1 and the job log tells why; net start runs it
#      again once the port is free.
#   4. The next version, msiexec /i /qn without SERVICE: the service is kept
#      and running, of the new version.
#   5. msiexec /x /qn: the service is stopped and removed, its event log
#      source goes; Vellarix.Ini and the job log stay. An install without
#      SERVICE makes no service; REMOVE=Service takes out a service that
#      was installed.
#
#   service_test.sh <vellarix.exe> <wintool.exe> <build-dir>    (inside wine.sh)
set -uo pipefail
EXE=$(realpath "${1:?usage: service_test.sh <vellarix.exe> <wintool.exe> <build-dir>}")
TOOL=${2:?}
BUILD=${3:?}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# wait_until, pick_port, listening, send_job
source "$ROOT/tests/support/desktop.sh"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-};winemenubuilder.exe=d"
# Wine ends its services with the last program of the prefix: the server
# stays up here, so the service runs between the commands of this test.
wineserver -p

T=$(mktemp -d "${TMPDIR:-/tmp}/vxsvctest.XXXXXX")
HELD=""
fail() {
  echo "FAIL: $*"
  echo "--- job log"; tail -n 8 "$CONFIG/vellarix-jobs.log" 2>/dev/null
  echo "--- sc query"; wine sc query Vellarix 2>&1 | tr -d '\r'
  exit 1
}
step() { echo "--- $*"; }

# VERSION, NEXT and the installers of both
source "$ROOT/tests/windows/packages.sh"
make_packages "$EXE" "$T"

C="$WINEPREFIX/drive_c"
PROGRAM="$C/Program Files/Vellarix"
CONFIG="$C/ProgramData/Vellarix"
LOG="$CONFIG/vellarix-jobs.log"
SERVICE_KEY='HKLM\System\CurrentControlSet\Services\Vellarix'
EVENT_KEY='HKLM\System\CurrentControlSet\Services\EventLog\Application\Vellarix'
registered() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    awk '/^HKEY/ { Key = $0; sub(/.*\\/, "", Key); Name = ""; Version = "" } /DisplayName/ && /Vellarix/ { Name = 1 }
         /DisplayVersion/ { Version = $NF } Name && Version { print Key, Version; Name = "" }'
}
products() { registered | awk '{ print $2 }'; }
msiexec_qn() { wine msiexec "$@" /qn; }
# The service's state (RUNNING, STOPPED, ...), or nothing when there is none.
state() { wine sc query Vellarix 2>/dev/null | tr -d '\r' | awk '/STATE/ { print $4 }'; }
state_is() { [[ $(state) == "$1" ]]; }
# "<win32 exit code> <service exit code>" of the service.
exit_codes() {
  wine sc query Vellarix 2>/dev/null | tr -d '\r' |
    awk '/WIN32_EXIT_CODE/ { W = $3 } /SERVICE_EXIT_CODE/ { S = $3 } END { print W, S }'
}
value_of() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v N="$2" '$1 == N { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'; }
not_listening() { ! listening; }
log_has() { grep -q -- "$1" "$LOG" 2>/dev/null; }
remove_ours() {
  local Code Version
  while read -r Code Version; do msiexec_qn /x "$Code" >/dev/null 2>&1; done < <(registered)
  wine sc stop Vellarix >/dev/null 2>&1
  wine sc delete Vellarix >/dev/null 2>&1
  rm -rf "$CONFIG"
}
cleanup() {
  [[ -n $HELD ]] && exec {HELD}>&-
  remove_ours
  rm -rf "$T"
}
remove_ours
trap cleanup EXIT

# The administrator's configuration, there before the installation, which
# keeps it: a free port, a file output, a header nobody may write.
pick_port
mkdir -p "$CONFIG"
sed "s/^Port=.*/Port=$PORT\r/; s/^FileName=.*/FileName=job.out\r/; s/^FileNameFirst=.*/FileNameFirst=head.txt\r/" \
  "$ROOT/data/windows/Vellarix.Ini" >"$CONFIG/Vellarix.Ini"
grep -q "^JobLog=vellarix-jobs.log" "$CONFIG/Vellarix.Ini" || fail "the shipped Vellarix.Ini keeps no job log"
printf 'HEAD\r\n' >"$CONFIG/head.txt"
wine attrib +r 'C:\ProgramData\Vellarix\head.txt' || fail "cannot make head.txt read-only"

step "install $VERSION with SERVICE=1"
msiexec_qn /i "$(winepath -w "$T/old.msi")" SERVICE=1 || fail "msiexec /i exit code $?"
# Windows Installer quotes the executable's path; Wine's does not.
[[ $(value_of "$SERVICE_KEY" ImagePath | tr -d '"') == 'C:\Program Files\Vellarix\vellarix.exe --service' ]] ||
  fail "the service runs '$(value_of "$SERVICE_KEY" ImagePath)'"
[[ $(value_of "$SERVICE_KEY" Start) == 0x2 ]] || fail "the service does not start at boot: $(value_of "$SERVICE_KEY" Start)"
[[ $(value_of "$SERVICE_KEY" ObjectName) == 'NT SERVICE\Vellarix' ]] ||
  fail "the service's account is '$(value_of "$SERVICE_KEY" ObjectName)'"
[[ $(value_of "$EVENT_KEY" EventMessageFile) == 'C:\Program Files\Vellarix\vellarix.exe' ]] ||
  fail "the event log source names '$(value_of "$EVENT_KEY" EventMessageFile)'"
wait_until 30 state_is RUNNING || fail "the service is not running after the installation"
wait_until 15 listening || fail "the service does not listen on $PORT"

step "a job through the service, framed by the read-only header"
printf 'service job' >"$T/job"
send_job "$T/job"
wait_until 10 cmp -s <(printf 'HEAD\r\nservice job') "$CONFIG/job.out" || fail "job.out: $(cat "$CONFIG/job.out" 2>&1)"
wait_until 5 log_has "job=1 .* bytes=11 end=closed output=job.out delivered=yes" || fail "no line for the job"
log_has 'event=start .* config="C:\\\\ProgramData\\\\Vellarix\\\\Vellarix.Ini"' ||
  fail "the service did not read C:\\ProgramData\\Vellarix\\Vellarix.Ini"

step "a change of parameters moves the listener"
OLD_PORT=$PORT
pick_port
sed -i "s/^Port=.*/Port=$PORT\r/" "$CONFIG/Vellarix.Ini"
wine "$TOOL" paramchange Vellarix || fail "the service refused the change of parameters"
wait_until 10 listening || fail "the service does not listen on the new port $PORT"
wait_until 5 log_has "event=reload .* listen=127.0.0.1:$PORT" || fail "no reload line"
bash -c "$(declare -f listening); PORT=$OLD_PORT; ! listening" || fail "the old port $OLD_PORT still listens"

step "sc stop ends it with every line written"
exec {HELD}<>"/dev/tcp/127.0.0.1/$PORT" || fail "cannot connect"
printf 'held' >&"$HELD"
sleep 1
wine sc stop Vellarix >/dev/null || fail "sc stop exit code $?"
wait_until 15 state_is STOPPED || fail "the service did not stop"
[[ $(exit_codes) == "0 0" ]] || fail "the service stopped with exit codes $(exit_codes)"
wait_until 5 not_listening || fail "the stopped service still listens"
exec {HELD}>&-
HELD=""
[[ $(tail -n 1 "$LOG") == *" event=stop jobs=2" ]] || fail "the last line is not the stop line: $(tail -n 1 "$LOG")"
[[ $(tail -n 2 "$LOG" | head -n 1) == *" job=2 "*" bytes=4 end=shutdown error=shutdown "* ]] ||
  fail "no shutdown line for the open job before the stop line"

step "a start that cannot listen fails with the service's own exit code"
nc -l 127.0.0.1 "$PORT" </dev/null >/dev/null 2>&1 &
TAKER=$!
wait_until 5 listening || fail "cannot take the port"
wine sc start Vellarix >/dev/null
wait_until 30 state_is STOPPED || fail "the service runs without a listener"
[[ $(exit_codes) == "1066 1" ]] || fail "the failed start has exit codes $(exit_codes)"
wait_until 5 log_has "event=error error=\"Windows socket error: .*(10048), on API 'bind'" ||
  fail "the job log does not tell why the start failed"
kill "$TAKER" 2>/dev/null; wait "$TAKER" 2>/dev/null
wait_until 5 not_listening || fail "the port stays taken"
wine net start Vellarix >/dev/null 2>&1
wait_until 30 state_is RUNNING || fail "net start did not run the service"
wait_until 15 listening || fail "the service does not listen after net start"

step "upgrade to $NEXT keeps the service"
msiexec_qn /i "$(winepath -w "$T/new.msi")" || fail "msiexec /i of $NEXT exit code $?"
[[ $(products) == "$NEXT" ]] || fail "registered after the upgrade: $(products | tr '\n' ' ')"
wait_until 30 state_is RUNNING || fail "the service is not running after the upgrade"
wait_until 15 listening || fail "the upgraded service does not listen"
printf 'after the upgrade' >"$T/job"
send_job "$T/job"
wait_until 10 cmp -s <(printf 'HEAD\r\nafter the upgrade') "$CONFIG/job.out" || fail "no job after the upgrade"

step "remove"
msiexec_qn /x "$(winepath -w "$T/new.msi")" || fail "msiexec /x exit code $?"
[[ -z $(state) ]] || fail "the service is left: $(state)"
wait_until 10 not_listening || fail "the service's process still listens"
! wine reg query "$EVENT_KEY" >/dev/null 2>&1 || fail "the event log source is left"
[[ ! -e $PROGRAM && -z $(products) ]] || fail "the removal left the program"
[[ -f $CONFIG/Vellarix.Ini && -f $LOG ]] || fail "the removal took Vellarix.Ini or the job log"

step "install $VERSION without SERVICE, then remove"
msiexec_qn /i "$(winepath -w "$T/old.msi")" || fail "msiexec /i exit code $?"
[[ -f $PROGRAM/vellarix.exe ]] || fail "no $PROGRAM/vellarix.exe"
[[ -z $(state) ]] || fail "a service without SERVICE=1"
! wine reg query 'HKLM\Software\Vellarix' /v Service >/dev/null 2>&1 || fail "the choice of a service is recorded"
msiexec_qn /x "$(winepath -w "$T/old.msi")" || fail "msiexec /x exit code $?"

step "install $VERSION with SERVICE=1, then REMOVE=Service"
msiexec_qn /i "$(winepath -w "$T/old.msi")" SERVICE=1 || fail "msiexec /i exit code $?"
wait_until 30 state_is RUNNING || fail "the service is not running after the installation"
msiexec_qn /i "$(winepath -w "$T/old.msi")" REMOVE=Service || fail "msiexec REMOVE=Service exit code $?"
[[ -z $(state) ]] || fail "REMOVE=Service left the service: $(state)"
wait_until 10 not_listening || fail "the removed service still listens"
[[ -f $PROGRAM/vellarix.exe ]] || fail "REMOVE=Service removed the program"
! wine reg query 'HKLM\Software\Vellarix' /v Service >/dev/null 2>&1 || fail "the choice of a service is still recorded"
msiexec_qn /x "$(winepath -w "$T/old.msi")" || fail "msiexec /x exit code $?"
echo "PASS: service"
