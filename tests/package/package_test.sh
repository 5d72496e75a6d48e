#!/usr/bin/env bash
# The Debian packages end to end, on the running system (as root):
#   1. build them (scripts/package.sh, without rerunning the test suite),
#      without a compiler warning under Debian's flags;
#   2. lintian: no error and no warning that debian/ does not justify;
#   3. apt-get install ./dist/vellarix_*.deb (and vellarix-desktop), then
#      every file where the manual page says it is, the system user, the
#      configuration a conffile;
#   4. systemd-analyze verify on the units, and the system units' exposure;
#      each reloads through the program and waits for its answer, and does
#      not restart a start that failed for a configuration value, whose exit
#      status the installed program gives;
#   5. the system unit's ExecStart, run as the unit gives it: as its user, in
#      its WorkingDirectory, with its umask and a bare environment, on a test
#      Vellarix.Ini (a free 127.0.0.1 port, a header and a trailer, output
#      in the service's writable directory); a job sent with nc comes back
#      framed, a second one goes to "prn" (the CUPS module), and SIGTERM ends
#      the program with exit code 0; under strace, every system call it made
#      is one the unit's SystemCallFilter allows; two instances of the
#      template unit vellarix@NAME, run as it gives them, side by side, each
#      in its own folder delivering to its own output;
#   6. installing started nothing with a desktop session: no autostart
#      entry of the packages, and an XDG autostart run (dex) finds none;
#      the README's step copies the shipped entry to ~/.config/autostart,
#      after which that user's autostart starts the program (in the entry's
#      Path= once set there, which serves a job), and removing it ends that;
#   7. the desktop module: found where the package put it, and without
#      vellarix-desktop the program runs as on a console even with DISPLAY;
#      apt-get remove keeps /etc/vellarix/Vellarix.Ini and the user; purge
#      leaves nothing: no file, no user or group, no directory, no unit state.
# Without systemd as PID 1 the units themselves are checked only by
# systemd-analyze; starting them is left to a real system.
set -euo pipefail
cd "$(dirname "$0")/../.."

SUDO=""
if [[ $(id -u) -ne 0 ]]; then
  if ! sudo -n true 2>/dev/null; then
    echo "package_test: SKIPPED (needs root to install packages)"
    exit 0
  fi
  SUDO="sudo"
fi

fail() { echo "package_test: FAIL: $*" >&2; exit 1; }
step() { echo "package_test: $*"; }

version=$(dpkg-parsechangelog -S Version 2>/dev/null || sed -n '1s/.*(\(.*\)).*/\1/p' debian/changelog)
start=$SECONDS

# 1. Build.
step "building the packages"
DEB_BUILD_OPTIONS=nocheck bash scripts/package.sh >/tmp/vellarix-package-build.log 2>&1 ||
  { tail -40 /tmp/vellarix-package-build.log; fail "package build (log: /tmp/vellarix-package-build.log)"; }
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
main_deb=dist/vellarix_${version}_${arch}.deb
desktop_deb=dist/vellarix-desktop_${version}_${arch}.deb
[[ -f $main_deb && -f $desktop_deb ]] || fail "missing $main_deb or $desktop_deb"
# Warnings are not errors in the package build (debian/rules), so they are
# looked for here: Debian's flags (-O2, _FORTIFY_SOURCE, ...) add warnings
# of their own.
! grep -E '\.(c|cc|cpp|h|hpp):[0-9]+(:[0-9]+)?: warning:|(cc1plus|ld): warning:' /tmp/vellarix-package-build.log \
  >/tmp/vellarix-package-warnings.log ||
  { cat /tmp/vellarix-package-warnings.log; fail "compiler warnings in the package build"; }
# A headless host needs no graphical toolkit: Qt is the desktop package's.
main_depends=$(dpkg-deb -f "$main_deb" Depends)
[[ $main_depends == *libcups2* ]] || fail "vellarix does not depend on libcups2: $main_depends"
[[ $main_depends != *qt* && $main_depends != *libx11* ]] || fail "vellarix depends on the desktop's libraries: $main_depends"
[[ $(dpkg-deb -f "$desktop_deb" Depends) == *"vellarix (= $version)"*libqt6widgets6* ]] || fail "vellarix-desktop's Depends"

# 2. Lintian.
step "lintian"
lintian --fail-on error,warning --display-info "dist/vellarix_${version}_${arch}.changes" >/tmp/vellarix-lintian.log 2>&1 ||
  { cat /tmp/vellarix-lintian.log; fail "lintian"; }
cat /tmp/vellarix-lintian.log

# 3. Install into the running system (a leftover of an earlier run goes first).
restore_ini() {
  $SUDO cp /tmp/vellarix-shipped.ini /etc/vellarix/Vellarix.Ini
  $SUDO rm -f /var/lib/vellarix/test-head.bin /var/lib/vellarix/test-trail.bin /var/lib/vellarix/test-job.prn \
    /var/lib/vellarix/test-jobs.log
}
instances=(pt-front pt-back)
remove_instances() {
  local name
  for name in "${instances[@]}"; do $SUDO rm -rf "/etc/vellarix/$name" "/var/lib/vellarix/$name"; done
}
cleanup() {
  [[ -n ${pid:-} ]] && kill -KILL "$pid" 2>/dev/null || true
  local p
  for p in ${instance_pids[@]+"${instance_pids[@]}"}; do kill -KILL "$p" 2>/dev/null || true; done
  [[ -d /etc/vellarix ]] && remove_instances
  if [[ -f /tmp/vellarix-shipped.ini && -d /etc/vellarix ]]; then restore_ini; fi
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq vellarix-desktop vellarix >/dev/null 2>&1 || true
}
trap cleanup EXIT
cleanup
$SUDO rm -f /tmp/vellarix-shipped.ini
step "installing"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$main_deb" "./$desktop_deb" >/tmp/vellarix-install.log 2>&1 ||
  { cat /tmp/vellarix-install.log; fail "apt-get install"; }

manpage=/usr/share/man/man1/vellarix.1.gz
if grep -qs '^path-exclude=*/usr/share/man/' /etc/dpkg/dpkg.cfg.d/*; then
  # A minimal system (a container image) keeps dpkg from installing manual
  # pages: the page is taken from the package and put on MANPATH, for man
  # and for systemd-analyze's check of the units' Documentation=.
  step "dpkg excludes manual pages here: using the page in the package"
  rm -rf /tmp/vellarix-man && mkdir -p /tmp/vellarix-man/man1
  dpkg-deb --fsys-tarfile "$main_deb" | tar -xO ".$manpage" >/tmp/vellarix-man/man1/vellarix.1.gz ||
    fail "no $manpage in $main_deb"
  export MANPATH=/tmp/vellarix-man
  manpage=""
else
  found=$(man -w vellarix) || fail "man -w vellarix finds no page"
  [[ $found == "$manpage" ]] || fail "manual page at $found"
fi
# The page renders without a roff warning and documents every key.
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings vellarix 2>&1 >/dev/null)
[[ -z $warnings ]] || fail "man vellarix warns: $warnings"
page=$(LC_ALL=C.UTF-8 MANWIDTH=200 man vellarix 2>/dev/null)  # not a terminal: plain text
for key in Port TimeOut FileName FileNameFirst FileNameLast Bind Allow JobDir JobLog DISPLAY PRINTER LPDEST CUPS_SERVER SIGTERM socket://; do
  grep -q -- "$key" <<<"$page" || fail "the manual page does not mention $key"
done
files=(/usr/bin/vellarix "/usr/lib/$triplet/vellarix/vellarix-printer.so" "/usr/lib/$triplet/vellarix/vellarix-desktop.so"
       /etc/vellarix/Vellarix.Ini /lib/systemd/system/vellarix.service /lib/systemd/system/vellarix@.service
       /usr/lib/systemd/user/vellarix.service
       /usr/share/vellarix/vellarix.desktop /usr/share/icons/hicolor/32x32/apps/vellarix.png
       /usr/share/icons/hicolor/256x256/apps/vellarix.png ${manpage:+"$manpage"})
for f in "${files[@]}"; do
  [[ -f $f ]] || fail "$f is not installed"
done
# The files the manual names are the installed ones.
for f in /etc/vellarix/Vellarix.Ini /var/lib/vellarix /lib/systemd/system/vellarix.service \
         /lib/systemd/system/vellarix@.service /usr/lib/systemd/user/vellarix.service /usr/share/vellarix/vellarix.desktop vellarix-printer.so vellarix-desktop.so; do
  grep -q -- "$f" <<<"$page" || fail "the manual page does not name $f"
done
[[ -x /usr/bin/vellarix ]] || fail "/usr/bin/vellarix is not executable"
[[ $(head -c 8 /usr/share/icons/hicolor/32x32/apps/vellarix.png | od -An -tx1 | tr -d ' ') == 89504e470d0a1a0a ]] || fail "the icon is no PNG"
dpkg-query -W -f='${Conffiles}\n' vellarix | grep -q " /etc/vellarix/Vellarix.Ini " || fail "Vellarix.Ini is not a conffile"
# The shipped configuration documents every key.
for key in Port TimeOut FileName FileNameFirst FileNameLast Bind Allow JobDir JobLog; do
  grep -q "^; $key:" /etc/vellarix/Vellarix.Ini || fail "Vellarix.Ini does not document $key"
done
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd vellarix) || fail "no user vellarix"
((uid < 1000)) || fail "vellarix is not a system user (uid $uid)"
[[ $home == /var/lib/vellarix && $shell == */nologin ]] || fail "vellarix: home $home, shell $shell"
[[ $(stat -c %U:%G /var/lib/vellarix) == vellarix:vellarix ]] || fail "/var/lib/vellarix is not the service's"
# Installed, not enabled.
[[ ! -e /etc/systemd/system/multi-user.target.wants/vellarix.service ]] || fail "the system service was enabled"
[[ ! -e /etc/systemd/user/default.target.wants/vellarix.service ]] || fail "the user service was enabled"

# 4. The units.
step "systemd-analyze"
# Each tells systemd when it is ready, and reloads through the program,
# which answers whether the reload was carried out. A crash starts it again;
# a start that failed for a configuration value does not, and one that keeps
# failing ends as "failed".
units=(/lib/systemd/system/vellarix.service /lib/systemd/system/vellarix@.service /usr/lib/systemd/user/vellarix.service)
for unit in "${units[@]}"; do
  grep -qx 'Type=notify' "$unit" || fail "$unit is not Type=notify"
  grep -qx 'ExecReload=/usr/bin/vellarix --reload $MAINPID' "$unit" || fail "$unit has no reload"
  for line in Restart=on-failure RestartPreventExitStatus=78 StartLimitIntervalSec=60 StartLimitBurst=5; do
    grep -qx "$line" "$unit" || fail "$unit lacks $line"
  done
done
# The exit status the units do not restart is the installed program's for a
# configuration value it cannot use under a service manager.
config_dir=$(mktemp -d)
printf '[Sock]\nPort=9\nBind=localhost\n' >"$config_dir/Vellarix.Ini"
code=0
(cd "$config_dir" && exec env -i PATH=/usr/bin:/bin NOTIFY_SOCKET=/nonexistent/notify /usr/bin/vellarix 2>/dev/null) ||
  code=$?
[[ $code -eq 78 ]] || fail "a bad Bind under a service manager: exit status $code, not 78"
rm -rf "$config_dir"
for unit in /lib/systemd/system/vellarix.service /lib/systemd/system/vellarix@.service; do
  out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify $unit: $out"
  [[ -z $out ]] || fail "systemd-analyze verify $unit: $out"
done
# The user manager's view needs a runtime directory, which no login gave.
runtime=$(mktemp -d)
out=$(XDG_RUNTIME_DIR=$runtime systemd-analyze --user verify /usr/lib/systemd/user/vellarix.service 2>&1) ||
  fail "systemd-analyze --user verify: $out"
[[ -z $out ]] || fail "systemd-analyze --user verify: $out"
rm -rf "$runtime"
for unit in vellarix.service vellarix@.service; do
  exposure=$(systemd-analyze security --offline=yes "/lib/systemd/system/$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [[ -n $exposure ]] || fail "no exposure figure for $unit"
  step "exposure of $unit: $exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure of $unit $exposure above 2.0"
done

# 5. The system unit's command line, as the unit gives it.
unit_value() { sed -n "s/^$1=//p" /lib/systemd/system/vellarix.service | tail -1; }
exec_start=$(unit_value ExecStart)
workdir=$(unit_value WorkingDirectory)
user=$(unit_value User)
group=$(unit_value Group)
umask_value=$(unit_value UMask)
[[ $exec_start == /usr/bin/vellarix && $workdir == /etc/vellarix && $user == vellarix ]] ||
  fail "unit: ExecStart=$exec_start WorkingDirectory=$workdir User=$user"
# A free port on 127.0.0.1: one nothing answers on.
port=""
for _ in $(seq 50); do
  p=$((20000 + RANDOM % 40000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[[ -n $port ]] || fail "no free port"
$SUDO cp /etc/vellarix/Vellarix.Ini /tmp/vellarix-shipped.ini
# Header and trailer are opened for writing too: they live in the service's
# own directory, owned by its user.
printf '[Sock]\nPort=%s\nBind=127.0.0.1\nTimeOut=30\nFileName=/var/lib/vellarix/test-job.prn\nFileNameFirst=/var/lib/vellarix/test-head.bin\nFileNameLast=/var/lib/vellarix/test-trail.bin\nJobLog=/var/lib/vellarix/test-jobs.log\n' "$port" |
  $SUDO tee /etc/vellarix/Vellarix.Ini >/dev/null
printf '\033E' | $SUDO setpriv --reuid="$user" --regid="${group:-$user}" --init-groups tee /var/lib/vellarix/test-head.bin >/dev/null
printf '\f' | $SUDO setpriv --reuid="$user" --regid="${group:-$user}" --init-groups tee /var/lib/vellarix/test-trail.bin >/dev/null
step "running '$exec_start' as $user in $workdir on 127.0.0.1:$port"
# Under strace where the system allows it, to check the system calls against
# the unit's filter. CUPS_SERVER names no server, so a job for "prn" loads
# the CUPS module and asks for a printer but never prints on this machine.
tracer=()
if strace -f -qq -o /dev/null true 2>/dev/null; then
  tracer=(strace -f -qq -o /tmp/vellarix-service.trace)
fi
$SUDO "${tracer[@]}" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/var/lib/vellarix USER="$user" \
  LOGNAME="$user" CUPS_SERVER=/nonexistent/cups.sock \
  setpriv --reuid="$user" --regid="${group:-$user}" --init-groups --no-new-privs \
  sh -c 'umask "$1"; cd "$2" && exec $3' sh "${umask_value:-0022}" "$workdir" "$exec_start" \
  2>/tmp/vellarix-service.err &
pid=$!
target=$pid
for _ in $(seq 100); do
  if ((${#tracer[@]})); then target=$(pgrep -P "$pid" | head -1 || true); fi
  [[ -n $target ]] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended at start: $(cat /tmp/vellarix-service.err)"
  sleep 0.1
done
printf 'Hello from the package test\r\n' | nc -N 127.0.0.1 "$port" || fail "nc could not send the job"
expected=$(printf '\033EHello from the package test\r\n\f' | od -An -c)
got=""
for _ in $(seq 50); do
  got=$($SUDO cat /var/lib/vellarix/test-job.prn 2>/dev/null | od -An -c) || true
  [[ $got == "$expected" ]] && break
  sleep 0.1
done
[[ $got == "$expected" ]] || fail "job read back as [$got], expected [$expected]"
[[ $($SUDO stat -c %U /var/lib/vellarix/test-job.prn) == vellarix ]] || fail "the output is not the service user's"
# The next connection reads the output's name anew: the system printer.
$SUDO sed -i 's/^FileName=.*/FileName=prn/' /etc/vellarix/Vellarix.Ini
printf 'For the printer\r\n' | nc -N 127.0.0.1 "$port" || fail "nc could not send the second job"
sleep 1
kill -TERM "$target"
code=0
wait "$pid" || code=$?
pid=""
[[ $code -eq 0 ]] || fail "exit code $code after SIGTERM"
[[ ! -s /tmp/vellarix-service.err ]] || fail "the program wrote to standard error: $(cat /tmp/vellarix-service.err)"
# The job log, in the service's directory: both jobs (besides the probes
# that waited for the listener), the one to prn undelivered for want of a
# server.
log=$($SUDO cat /var/lib/vellarix/test-jobs.log)
grep -q ' bytes=29 end=closed output=/var/lib/vellarix/test-job.prn delivered=yes wait=[0-9.]* write=[0-9.]*$' <<<"$log" ||
  fail "job log: $log"
grep -q ' bytes=17 end=closed error=.* output=prn delivered=no' <<<"$log" || fail "job log: $log"
if ((${#tracer[@]})); then
  # Every system call the program made (from its own start on) is one the
  # unit's SystemCallFilter allows, and no mapping was writable and
  # executable at once (MemoryDenyWriteExecute).
  expand_set() {
    systemd-analyze syscall-filter "$1" | tail -n +2 | sed 's/^ *//' | grep -v '^#' | while read -r name; do
      case $name in @*) expand_set "$name" ;; [a-z]*) echo "$name" ;; esac
    done
  }
  trace=$(sed -n '\|execve("/usr/bin/vellarix"|,$p' /tmp/vellarix-service.trace)
  [[ -n $trace ]] || fail "no trace of the program"
  grep -q 'vellarix-printer.so' <<<"$trace" || fail "the CUPS module was not loaded for prn"
  used=$(sed -E 's/^[0-9]+ +//; s/\(.*//' <<<"$trace" | grep -E '^[a-z_0-9]+$' | sort -u)
  allowed=$(expand_set @system-service | sort -u)
  privileged=$(expand_set @privileged | sort -u)
  outside=$(comm -23 <(echo "$used") <(echo "$allowed"))
  [[ -z $outside ]] || fail "system calls outside @system-service: $outside"
  denied=$(comm -12 <(echo "$used") <(echo "$privileged"))
  [[ -z $denied ]] || fail "system calls in @privileged: $denied"
  ! grep -q 'PROT_WRITE|PROT_EXEC\|PROT_EXEC|PROT_WRITE' <<<"$trace" || fail "a writable and executable mapping"
  step "$(wc -l <<<"$used") system calls, all allowed by the unit's filter"
  $SUDO rm -f /tmp/vellarix-service.trace
else
  step "strace unavailable: system calls not checked"
fi
restore_ini
cmp -s /tmp/vellarix-shipped.ini /etc/vellarix/Vellarix.Ini || fail "Vellarix.Ini not restored"

# Two printers on one host: two instances of vellarix@NAME side by side,
# each run as the template gives it (its folder /etc/vellarix/NAME, its
# state directory, which systemd would make, and PRINTER=NAME), on a port of
# its own, each delivering to its own output.
template=/lib/systemd/system/vellarix@.service
template_value() { sed -n "s/^$1=//p" "$template" | tail -1 | sed "s/%i/$2/g"; }
instance_pids=()
ports=()
for name in "${instances[@]}"; do
  p=""
  for _ in $(seq 50); do
    c=$((20000 + RANDOM % 40000))
    if [[ $c != "$port" && ! " ${ports[*]} " == *" $c "* ]] && ! (exec 3<>"/dev/tcp/127.0.0.1/$c") 2>/dev/null; then
      p=$c
      break
    fi
  done
  [[ -n $p ]] || fail "no free port for $name"
  ports+=("$p")
  dir=$(template_value WorkingDirectory "$name")
  state=/var/lib/$(template_value StateDirectory "$name")
  [[ $dir == /etc/vellarix/$name && $state == /var/lib/vellarix/$name ]] ||
    fail "vellarix@$name: WorkingDirectory=$dir StateDirectory=$state"
  $SUDO install -d -m 0755 "$dir"
  $SUDO install -d -m 0750 -o "$user" -g "${group:-$user}" "$state"
  printf '[Sock]\nPort=%s\nBind=127.0.0.1\nFileName=%s/job.prn\nJobLog=%s/jobs.log\n' "$p" "$state" "$state" |
    $SUDO tee "$dir/Vellarix.Ini" >/dev/null
  environment=$(template_value Environment "$name")
  [[ $environment == "PRINTER=$name" ]] || fail "vellarix@$name: Environment=$environment"
  $SUDO env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/var/lib/vellarix USER="$user" LOGNAME="$user" \
    CUPS_SERVER=/nonexistent/cups.sock "$environment" \
    setpriv --reuid="$user" --regid="${group:-$user}" --init-groups --no-new-privs \
    sh -c 'umask "$1"; cd "$2" && exec $3' sh "$(template_value UMask "$name")" "$dir" \
    "$(template_value ExecStart "$name")" 2>"/tmp/vellarix-$name.err" &
  instance_pids+=($!)
done
for i in "${!instances[@]}"; do
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/${ports[$i]}") 2>/dev/null && break
    kill -0 "${instance_pids[$i]}" 2>/dev/null || fail "vellarix@${instances[$i]} ended: $(cat "/tmp/vellarix-${instances[$i]}.err")"
    sleep 0.1
  done
done
for i in "${!instances[@]}"; do
  printf 'for %s' "${instances[$i]}" | nc -N 127.0.0.1 "${ports[$i]}" || fail "nc to vellarix@${instances[$i]}"
done
for i in "${!instances[@]}"; do
  name=${instances[$i]}
  got=""
  for _ in $(seq 50); do
    got=$($SUDO cat "/var/lib/vellarix/$name/job.prn" 2>/dev/null) || true
    [[ $got == "for $name" ]] && break
    sleep 0.1
  done
  [[ $got == "for $name" ]] || fail "vellarix@$name delivered [$got]"
  grep -q " delivered=yes " <($SUDO cat "/var/lib/vellarix/$name/jobs.log") || fail "vellarix@$name: no job in its log"
  kill -TERM "${instance_pids[$i]}"
  code=0
  wait "${instance_pids[$i]}" || code=$?
  [[ $code -eq 0 ]] || fail "vellarix@$name: exit code $code after SIGTERM"
  [[ ! -s /tmp/vellarix-$name.err ]] || fail "vellarix@$name wrote to standard error: $(cat "/tmp/vellarix-$name.err")"
  rm -f "/tmp/vellarix-$name.err"
done
instance_pids=()
remove_instances
step "two instances of vellarix@NAME delivered side by side"

# 6. The desktop entry. Installing switched on no print endpoint: neither
# package has a file in an autostart directory, and the XDG autostart of a
# user's session (dex, for each desktop) starts no vellarix.
step "autostart"
desktop-file-validate /usr/share/vellarix/vellarix.desktop || fail "desktop-file-validate"
! dpkg -L vellarix vellarix-desktop | grep -q '/autostart' || fail "a package ships an autostart entry"
home=$(mktemp -d)
autostart() {  # what the session of a user with home $home would start
  local d
  for d in GNOME KDE XFCE LXQt MATE; do
    HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CONFIG_DIRS=/etc/xdg dex --autostart --dry-run --verbose -e "$d" 2>&1
  done | grep -A2 vellarix || true
}
[[ -z $(autostart) ]] || fail "installed, the session starts: $(autostart)"
# The README's step turns it on for this user only ...
HOME=$home bash -c 'mkdir -p ~/.config/autostart && cp /usr/share/vellarix/vellarix.desktop ~/.config/autostart/'
grep -q '^Executing command: vellarix$' <<<"$(autostart)" || fail "after the README's step: [$(autostart)]"
! grep -q 'Changing directory' <<<"$(autostart)" || fail "the shipped entry sets a directory: $(autostart)"
# ... and the entry, run as the session runs it (dex, waiting for it: the
# program is its child), starts the program from PATH in the directory its
# Path= names, where it reads Vellarix.Ini and serves a job ...
mkdir -p "$home/printing"
printf '[Sock]\nPort=%s\nBind=127.0.0.1\nFileName=job.prn\n' "$port" >"$home/printing/Vellarix.Ini"
sed -i "s|^#Path=.*|Path=$home/printing|" "$home/.config/autostart/vellarix.desktop"
grep -q "^Changing directory to: $home/printing\$" <<<"$(autostart)" || fail "Path= not taken: $(autostart)"
(HOME=$home PATH=/usr/bin:/bin exec env -u DISPLAY -u WAYLAND_DISPLAY \
   dex --wait "$home/.config/autostart/vellarix.desktop") &
session=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$session" 2>/dev/null || fail "the autostarted program ended"
  sleep 0.1
done
pid=$(pgrep -P "$session" || true)  # ended by cleanup should a check fail
[[ -n $pid ]] || { kill -TERM "$session"; fail "dex started no program"; }
printf 'autostarted\n' | nc -N 127.0.0.1 "$port" || fail "nc could not send to the autostarted program"
for _ in $(seq 50); do
  [[ $(cat "$home/printing/job.prn" 2>/dev/null) == autostarted ]] && break
  sleep 0.1
done
kill -TERM "$pid"
wait "$session" || true
pid=""
[[ $(cat "$home/printing/job.prn" 2>/dev/null) == autostarted ]] || fail "no job in $home/printing/job.prn"
# ... and removing the copy turns it off.
rm "$home/.config/autostart/vellarix.desktop"
[[ -z $(autostart) ]] || fail "after removing the copy, the session starts: $(autostart)"
rm -rf "$home"

# 7. Remove, then purge.
# The desktop module is found where the package put it: with a display
# that cannot be opened the program says so (the module's own message) and
# runs on; without vellarix-desktop it runs as on a console, silently.
display_run() {
  local dir out p
  dir=$(mktemp -d)
  p=$port
  printf '[Sock]\nPort=%s\nBind=127.0.0.1\n' "$p" >"$dir/Vellarix.Ini"
  (cd "$dir" && exec env -i PATH=/usr/bin:/bin DISPLAY=:87 /usr/bin/vellarix 2>"$dir/err") &
  local runner=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && break
    kill -0 "$runner" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$runner" 2>/dev/null || true
  wait "$runner" || echo "exit code $?" >>"$dir/err"
  cat "$dir/err"
  rm -rf "$dir"
}
out=$(display_run)
[[ $out == "vellarix: cannot open display :87; running without an icon" ]] || fail "with vellarix-desktop: [$out]"
step "removing"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq vellarix-desktop >/dev/null
[[ ! -e /usr/lib/$triplet/vellarix/vellarix-desktop.so ]] || fail "vellarix-desktop.so is left"
out=$(display_run)
[[ -z $out ]] || fail "without vellarix-desktop: [$out]"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq vellarix >/dev/null
for f in "${files[@]}"; do
  [[ $f == /etc/* || ! -e $f ]] || fail "$f is left after remove"
done
[[ -f /etc/vellarix/Vellarix.Ini ]] || fail "remove took the configuration away"
getent passwd vellarix >/dev/null || fail "remove took the user away"
step "purging"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq vellarix-desktop vellarix >/dev/null
for f in "${files[@]}" /etc/vellarix /var/lib/vellarix "/usr/lib/$triplet/vellarix" /usr/share/doc/vellarix \
         /usr/share/doc/vellarix-desktop; do
  [[ ! -e $f ]] || fail "$f is left after purge"
done
! getent passwd vellarix >/dev/null || fail "purge left the user vellarix"
! getent group vellarix >/dev/null || fail "purge left the group vellarix"
for p in vellarix vellarix-desktop; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ -z $status || $status == *not-installed* ]] || fail "dpkg still knows $p: $status"
done
left=$(find /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-user-helper-enabled \
  /var/lib/systemd/deb-systemd-helper-masked /var/lib/systemd/deb-systemd-user-helper-masked -name '*vellarix*' 2>/dev/null || true)
[[ -z $left ]] || fail "unit state left: $left"
$SUDO rm -rf /tmp/vellarix-shipped.ini /tmp/vellarix-man
trap - EXIT
step "PASSED in $((SECONDS - start)) s"
