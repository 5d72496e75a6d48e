# Shell helpers shared by the desktop tests (tests/desktop/tray_test.sh and
# tests/windows/desktop_test.sh); sourced, never run. send_job calls the
# sourcing script's fail().

# wait_until SECONDS COMMAND...: polls COMMAND every 0.1 s until it succeeds.
wait_until() {
  local Deadline=$(( ${EPOCHREALTIME/./} + $1 * 1000000 )); shift
  until "$@"; do
    (( ${EPOCHREALTIME/./} < Deadline )) || return 1
    sleep 0.1
  done
}

# A TCP port nobody on this machine is bound to; sets PORT. It lies below
# the system's range of ephemeral ports, so that no client socket of another
# test takes it before the program binds it.
pick_port() {
  local Used Port Low=32768 High
  read -r Low High </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  (( Low > 12000 )) || Low=32768
  Used=$(awk 'NR > 1 { split($2, A, ":"); print A[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  while :; do
    Port=$(( 10000 + RANDOM % (Low - 10000) ))
    grep -qx "$(printf '%04X' "$Port")" <<<"$Used" || break
  done
  PORT=$Port
}

# Whether something listens on $PORT.
listening() {
  awk -v P="$(printf ':%04X' "$PORT")" '$4 == "0A" && substr($2, length($2) - 4) == P { Found = 1 }
    END { exit !Found }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# Sends the file $1 as one job to 127.0.0.1:$PORT and closes the connection.
send_job() {
  exec {Conn}<>"/dev/tcp/127.0.0.1/$PORT" || fail "cannot connect to port $PORT"
  cat "$1" >&"$Conn"
  exec {Conn}>&-
}
