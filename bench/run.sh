#!/usr/bin/env bash
# The endpoint's benchmark: throughput, job rate and peak memory of vellarix,
# side by side with references fed by the same sender (vxload):
#
#   floor       vxload hold: a minimal receiver doing the same hold-then-write
#               work as vellarix and nothing else (one growing anonymous
#               mapping, recv with all the free space, one write appended to
#               the file at the end). What this design can reach at best: the
#               target for the 1 GiB job is measured against it.
#   plain copy  vxload copy: streams each job through one reused 1 MiB buffer
#               to the file. It never holds a job, so it fills no fresh memory:
#               a different design, shown for scale, not a floor.
#   p910nd      the Debian raw-port daemon (apt-get install p910nd), for the
#               small jobs: one connection at a time, each read in 8 KiB
#               pieces and written on at once to its device, which it opens
#               per job for writing, without creating or truncating it: a
#               regular file is overwritten from offset 0 and keeps any longer
#               tail (all the jobs here are the same size, so none is left).
#               It runs in the foreground (-d), unidirectional, bound to
#               127.0.0.1, on port 9100+n for the first n (0-9) whose port is
#               free; it needs /var/lock/p910nd. Without it, that comparison
#               is skipped with a note.
#
#   bash bench/run.sh [big|small|stuck|idle|flood|disk]
#
# A scenario's name runs only that scenario: "big" the 1 GiB comparison,
# "small" the small jobs against p910nd, "stuck" the concurrent jobs beside a
# stuck output, "idle" the idle jobs, "flood" a flood of senders to a stuck
# output, "disk" jobs larger than memory should hold (it runs only when
# named). Uses an already built program:
# $VELLARIX (default build/vellarix) and $VXLOAD (default build/bench/vxload).
# $BENCH_TMP picks where the temporary directory, and so the output files, go
# (default /tmp). $REPS sets how many timed runs each figure takes (default
# 5, at least 3 for the 1 GiB job); the median is shown. Each server first
# takes one untimed run of the scenario: freshly touched memory can be far
# slower than reused memory (a virtual machine that hands freed pages back to
# its host, for one), so that first run is printed on its own as "cold".
#
# The 1 GiB job runs in alternating rounds: the three servers stay up, and
# each round sends one job to each of them in turn, in one of two orders that
# alternate, so a slow stretch of the machine falls on all of them and each
# follows each of the others equally often. Each job goes to a file removed
# (and the disk settled) just before it, so every server appends to an empty
# file. The verdict takes the median of the round-by-round ratios.
#
# The small jobs (3,000 x 4 KiB, one after another; each is half-closed and
# the sender waits for the server to close the connection before the next)
# run the same way against vellarix, p910nd and the floor, once with
# /dev/null as the output and once with a regular file (emptied before each
# round): jobs/s and vellarix/p910nd, the median of the round ratios.
#
# The stuck output: vellarix takes one 1 MiB job for a FIFO whose reader (this
# script) never reads, so the pipe takes 64 KiB and the rest waits; then the
# configuration (read for every connection) sends the next jobs to a regular
# file, and 200 concurrent 1 MiB jobs go out, then 200 more to /dev/null. The
# job log must show all 200 delivered whole, and the file the last of them
# intact. At the end the script reads the FIFO, which must yield the stuck
# job whole. A program whose writes hold up its loop takes none of the 200:
# that run stops after $STUCK_TIMEOUT s (default 20) and is reported stalled.
#
# The flood: $FLOOD_SENDERS senders at once (default 64), each sending
# $FLOOD_PER jobs of 256 KiB (default 32) one after another, to an output
# that is stuck: a FIFO whose reader (this script) reads nothing for
# $FLOOD_HOLD s (default 15). With the default queue limits (QueueJobs,
# QueueSize) the program stops accepting once they are reached and the rest
# wait in the system's queue. Its peak memory and the most descriptors it
# held are read; then the FIFO is read to the end, and every job must
# arrive whole, each sender's jobs in the order it sent them, each logged
# delivered.
#
# The disk scenario: jobs that go to disk as they arrive. Each vellarix runs
# in a directory of its own under the temporary directory, its spool files
# in $BENCH_TMP too. $VELLARIX_BEFORE names an earlier build of the program
# to compare with, round by round (it is copied like the others); without
# it the before/after figures are left out. In turn:
#   - one 1 GiB job to JobDir, against p910nd streaming the same job into a
#     file, in alternating rounds (one cold, then $BIG_ROUNDS timed), and the
#     earlier build to JobDir when given: MiB/s from the connect until the
#     server closed the half-closed connection, which each does only once
#     the job is on its output; vellarix's peak RSS (target < 64 MiB);
#   - one 1 GiB job to a regular file (FileName), after and before in
#     alternating rounds: MiB/s and peak RSS (target < 64 MiB);
#   - one 3 GiB job under an address-space limit of 1 GiB (ulimit -v) to
#     JobDir and to a regular file: whole or not (the earlier build too,
#     when given);
#   - 200 concurrent 20 MiB jobs to JobDir, all fully received before any
#     is closed (vxload conc --drain): seconds, peak RSS (target < 256 MiB)
#     and every job whole;
#   - first of all, 3,000 sequential 4 KiB jobs to a regular file and to
#     /dev/null, after and before in alternating rounds: jobs/s and the
#     median of the round ratios.
# It writes about 8 GiB; each file goes as soon as it has been checked. The
# sizes may be set for a quick try: $DISK_BIG (1G), $DISK_HUGE (3G) under
# $DISK_LIMIT KiB (1048576), $DISK_CONC jobs (200) of $DISK_CONC_SIZE (20M).
#
# The idle jobs: 10,000 connections each send one byte and then fall silent
# under a time limit of an hour; the program's CPU time (utime + stime from
# /proc/PID/stat, every thread) is read over $IDLE_SECONDS s (default 20) of
# that silence, as a share of one core, with its resident memory. The program
# keeps a socket and an open output per job, so the descriptor limit is
# raised for it (and the sender) when it is too low.
#
# For the other scenarios vellarix is started afresh, so each peak RSS
# (VmHWM) is that scenario's own, and stopped by its PID with SIGTERM. Only
# one vellarix runs at a time: they share the configuration in the temporary
# directory.
#
# The file system counts: ext4 (without noauto_da_alloc) writes a file back
# to disk as soon as it is closed after being truncated to zero, which both
# vellarix and the copier do for every job, so there the small-job rate
# measures the disk. BENCH_TMP=/dev/shm measures the programs alone.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VELLARIX=${VELLARIX:-$ROOT/build/vellarix}
VXLOAD=${VXLOAD:-$ROOT/build/bench/vxload}
REPS=${REPS:-5}
[[ $REPS =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: REPS must be a positive number" >&2; exit 1; }
ONLY=${1:-all}
[[ $ONLY =~ ^(all|big|small|stuck|idle|flood|disk)$ ]] ||
  { echo "usage: bash bench/run.sh [big|small|stuck|idle|flood|disk]" >&2; exit 1; }
# runs NAME: true when scenario NAME is part of this run; the disk scenario
# runs only when named.
runs() { [[ ($ONLY == all && $1 != disk) || $ONLY == "$1" ]]; }
BIG_ROUNDS=$((REPS < 3 ? 3 : REPS))
TIMEOUT=120
SMALL_JOBS=3000
STUCK_JOBS=200
STUCK_TIMEOUT=${STUCK_TIMEOUT:-20}
FLOOD_SENDERS=${FLOOD_SENDERS:-64}
FLOOD_PER=${FLOOD_PER:-32}
FLOOD_HOLD=${FLOOD_HOLD:-15}
DISK_BIG=${DISK_BIG:-1G}
DISK_HUGE=${DISK_HUGE:-3G}
DISK_LIMIT=${DISK_LIMIT:-1048576}
DISK_CONC=${DISK_CONC:-200}
DISK_CONC_SIZE=${DISK_CONC_SIZE:-20M}
IDLE_JOBS=10000
IDLE_SECONDS=${IDLE_SECONDS:-20}
[[ $STUCK_TIMEOUT =~ ^[1-9][0-9]*$ && $IDLE_SECONDS =~ ^[1-9][0-9]*$ ]] ||
  { echo "run.sh: STUCK_TIMEOUT and IDLE_SECONDS must be positive numbers" >&2; exit 1; }

VELLARIX_BEFORE=${VELLARIX_BEFORE:-}
for Exe in "$VELLARIX" "$VXLOAD" ${VELLARIX_BEFORE:+"$VELLARIX_BEFORE"}; do
  [[ -x $Exe ]] || { echo "run.sh: $Exe is not built" >&2; exit 1; }
done

# p910nd, when it is installed and can take its lock; otherwise a note.
P910ND=$(PATH=$PATH:/usr/sbin:/sbin command -v p910nd || true)
P910ND_NOTE=""
if [[ -z $P910ND ]]; then
  P910ND_NOTE="p910nd is not installed (apt-get install p910nd): small jobs compared with the floor only"
elif ! { [[ -d /var/lock/p910nd ]] || mkdir -p /var/lock/p910nd 2>/dev/null; } || [[ ! -w /var/lock/p910nd ]]; then
  P910ND_NOTE="p910nd needs a writable /var/lock/p910nd: small jobs compared with the floor only"
  P910ND=""
fi

WORK=$(mktemp -d "${BENCH_TMP:-/tmp}/vxbench.XXXXXX")
SERVER_PID=""
# Servers (and senders) left running while another one is started.
OTHER_PIDS=()
# The exit status that is a normal end on SIGTERM, by PID, where it is not 0:
# p910nd does not catch the signal.
declare -A END_STATUS=()

# alive PID: true while the process runs (a zombie does not).
alive() {
  local State
  State=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $State != Z* ]]
}
# stop_pid PID: ends one of our processes with SIGTERM; one that is still
# there after 15 s (a program whose loop is stuck) gets SIGKILL.
stop_pid() {
  kill -TERM "$1" 2>/dev/null || true
  local Tries=0 Rc=0
  while alive "$1" && ((Tries++ < 150)); do sleep 0.1; done
  if alive "$1"; then
    echo "run.sh: process $1 did not end on SIGTERM; killed" >&2
    kill -KILL "$1" 2>/dev/null || true
  fi
  wait "$1" 2>/dev/null || Rc=$?
  [[ $Rc -eq ${END_STATUS[$1]:-0} ]] || echo "run.sh: server $1 ended with status $Rc" >&2
  unset "END_STATUS[$1]"
}
stop_server() {
  if [[ -n $SERVER_PID ]]; then
    stop_pid "$SERVER_PID"
    SERVER_PID=""
  fi
}
cleanup() {
  stop_server
  local Pid
  for Pid in "${OTHER_PIDS[@]}"; do stop_pid "$Pid"; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Private copies, so that a rebuild while the run goes on cannot mix versions.
cp "$VELLARIX" "$WORK/vellarix"
cp "$VXLOAD" "$WORK/vxload"
VELLARIX=$WORK/vellarix
VXLOAD=$WORK/vxload
if [[ -n $VELLARIX_BEFORE ]]; then
  cp "$VELLARIX_BEFORE" "$WORK/vellarix-before"
  VELLARIX_BEFORE=$WORK/vellarix-before
fi

# field LINE KEY: the value of KEY=value in LINE.
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# write_ini PORT OUTPUT [TIMEOUT [JOBLOG [JOBDIR]]]: the configuration of
# the vellarix in $WORK. FileName (OUTPUT) and JobDir are read for every
# connection, the rest at start-up.
write_ini() {
  printf '[Sock]\nPort=%s\nFileName=%s\nTimeOut=%s\nJobLog=%s\nJobDir=%s\n' "$1" "$2" "${3:-600}" "${4:-}" "${5:-}" \
    >"$WORK/Vellarix.Ini"
}

# start_vellarix [OUTPUT [TIMEOUT [JOBLOG [JOBDIR]]]]: a fresh vellarix in
# $WORK on a free port, writing to OUTPUT (default $WORK/out.bin); sets
# PORT, OUT.
start_vellarix() {
  PORT=$("$VXLOAD" port)
  OUT=${1:-$WORK/out.bin}
  write_ini "$PORT" "$OUT" "${2:-600}" "${3:-}" "${4:-}"
  (cd "$WORK" && exec "$VELLARIX") 2>>"$WORK/vellarix.err" &
  SERVER_PID=$!
  "$VXLOAD" listening "$PORT" --timeout 10
}

# start_copy: the plain copier writing to $WORK/copy.bin; sets PORT, OUT.
start_copy() {
  PORT=$("$VXLOAD" port)
  OUT=$WORK/copy.bin
  "$VXLOAD" copy "$PORT" "$OUT" >"$WORK/copy.port" 2>>"$WORK/copy.err" &
  SERVER_PID=$!
  "$VXLOAD" listening "$PORT" --timeout 10
}

# start_floor [OUTPUT]: the minimal hold-then-write receiver appending to
# OUTPUT (default $WORK/floor.bin); sets PORT, OUT.
start_floor() {
  PORT=$("$VXLOAD" port)
  OUT=${1:-$WORK/floor.bin}
  "$VXLOAD" hold "$PORT" "$OUT" >"$WORK/floor.port" 2>>"$WORK/floor.err" &
  SERVER_PID=$!
  "$VXLOAD" listening "$PORT" --timeout 10
}

# start_p910nd OUTPUT: p910nd in the foreground, copying to OUTPUT, which
# must exist; sets PORT, OUT. Its per-connection log lines (stdout, with -d)
# are dropped.
start_p910nd() {
  local N
  for N in 0 1 2 3 4 5 6 7 8 9 none; do
    [[ $N != none ]] || { echo "run.sh: ports 9100-9109 are all taken" >&2; exit 1; }
    # Nothing listens there: the check fails at once.
    "$VXLOAD" listening $((9100 + N)) --timeout 0 2>/dev/null || break
  done
  PORT=$((9100 + N))
  OUT=$1
  "$P910ND" -d -f "$OUT" -i 127.0.0.1 "$N" >/dev/null 2>>"$WORK/p910nd.err" &
  SERVER_PID=$!
  END_STATUS[$SERVER_PID]=143
  "$VXLOAD" listening "$PORT" --timeout 10
}

peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$SERVER_PID/status"; }

# scenario NAME SERVER KEY CHECK-ARGS -- SENDER-ARGS...
# Runs the sender once cold and $REPS times timed against a fresh server.
# Each run uses its own job ids (the sender's --id), so a run never mistakes
# the previous run's output for its own. Sets RESULT_<NAME>_<SERVER>,
# COLD_<NAME>_<SERVER> (the figure KEY) and PEAK_<NAME>_<SERVER> (KiB).
scenario() {
  local Name=$1 Server=$2 Key=$3 CheckArgs=$4
  shift 5
  "start_$Server"
  local Values=() Line Run
  for ((Run = 0; Run <= REPS; Run++)); do
    Line=$("$VXLOAD" "${@//@PORT@/$PORT}" --id $((Run * 100000)) --wait "$OUT" --timeout "$TIMEOUT")
    if ((Run == 0)); then
      printf -v "COLD_${Name}_$Server" '%s' "$(field "$Line" "$Key")"
    else
      Values+=("$(field "$Line" "$Key")")
    fi
  done
  # The last run's output must be one whole, intact job.
  local CheckId=${CheckArgs//@LAST@/$((REPS * 100000))}
  # shellcheck disable=SC2086
  "$VXLOAD" check "$OUT" $CheckId >/dev/null || echo "run.sh: $Name: $Server delivered a damaged job" >&2
  printf -v "RESULT_${Name}_$Server" '%s' "$(median "${Values[@]}")"
  printf -v "PEAK_${Name}_$Server" '%s' "$(peak_kib)"
  stop_server
  # Dropped before it is written back, so the next scenario does not share
  # the disk with this one's writeback.
  rm -f "$OUT"
  sync -f "$WORK"
}

# keep_round COLD VALUE: in the caller's round loop, the cold round's (0)
# VALUE goes to the variable COLD, a timed round's joins Values[$Server].
keep_round() {
  if ((Round == 0)); then
    printf -v "$1" '%s' "$2"
  else
    Values[$Server]+=" $2"
  fi
}

# keep_median MEDIAN RUNS: the median of the caller's Values[$Server] into
# the variable MEDIAN, every timed round into RUNS.
keep_median() {
  # shellcheck disable=SC2086
  printf -v "$1" '%s' "$(median ${Values[$Server]})"
  printf -v "$2" '%s' "${Values[$Server]# }"
}

# start_kept SERVER [ARG...]: starts SERVER (start_SERVER ARG...) and keeps
# its port, output and PID in the caller's associative arrays Port, Out and
# Pid, among the servers left running while others start.
start_kept() {
  local Server=$1
  shift
  "start_$Server" "$@"
  Port[$Server]=$PORT Out[$Server]=$OUT Pid[$Server]=$SERVER_PID
  OTHER_PIDS+=("$SERVER_PID")
  SERVER_PID=""
}

# big_rounds: the 1 GiB job against vellarix, the floor and the plain copy
# in alternating rounds (one cold, then $BIG_ROUNDS timed). Sets
# BIG_<SERVER> (median MiB/s), BIGCOLD_<SERVER>, BIGRUNS_<SERVER> (every
# timed round) and PEAK_big_<SERVER>.
big_rounds() {
  local Servers=(vellarix floor copy) Server Round Line Id
  local -A Port Out Pid Values
  for Server in "${Servers[@]}"; do start_kept "$Server"; done
  # Rounds alternate between two orders, so that over two rounds every server
  # follows each of the others once: what ran just before (memory freed, a
  # file written back) weighs on each alike.
  local Orders=("vellarix floor copy" "floor vellarix copy")
  for ((Round = 0; Round <= BIG_ROUNDS; Round++)); do
    for Server in ${Orders[$((Round % 2))]}; do
      # A fresh, empty file and a disk done with the previous job's writeback.
      rm -f "${Out[$Server]}"
      sync -f "$WORK"
      Id=$((Round * 100000))
      Line=$("$VXLOAD" send "${Port[$Server]}" 1G --id "$Id" --wait "${Out[$Server]}" --timeout "$TIMEOUT")
      keep_round "BIGCOLD_$Server" "$(field "$Line" mib_per_s)"
    done
  done
  for Server in "${Servers[@]}"; do
    # The last round's output must be one whole, intact job.
    "$VXLOAD" check "${Out[$Server]}" --size 1G --id $((BIG_ROUNDS * 100000)) >/dev/null ||
      echo "run.sh: big: $Server delivered a damaged job" >&2
    keep_median "BIG_$Server" "BIGRUNS_$Server"
    SERVER_PID=${Pid[$Server]}
    printf -v "PEAK_big_$Server" '%s' "$(peak_kib)"
    rm -f "${Out[$Server]}"
  done
  SERVER_PID=""
  for Server in "${Servers[@]}"; do stop_pid "${Pid[$Server]}"; done
  OTHER_PIDS=()
  sync -f "$WORK"
}

# small_rounds KIND: $SMALL_JOBS sequential 4 KiB jobs, each half-closed and
# waited for until the server closes it, to /dev/null (KIND null) or to a
# regular file (KIND file), against vellarix, p910nd (when there is one) and
# the floor in alternating rounds (one cold, then $REPS timed). Sets
# SMALL_<KIND>_<SERVER> (median jobs/s), SMALLCOLD_<KIND>_<SERVER> and
# SMALLRUNS_<KIND>_<SERVER> (every timed round).
small_rounds() {
  local Kind=$1 Servers=(vellarix floor) Server Round Line Id File Size
  [[ -z $P910ND ]] || Servers=(vellarix p910nd floor)
  local -A Port Out Pid Values
  for Server in "${Servers[@]}"; do
    File=/dev/null
    if [[ $Kind == file ]]; then
      File=$WORK/small-$Server.bin
      : >"$File"
    fi
    start_kept "$Server" "$File"
  done
  # As for the 1 GiB job, two orders alternate: vellarix and p910nd swap
  # places, so each follows the other equally often.
  local Orders=("vellarix p910nd floor" "p910nd vellarix floor")
  for ((Round = 0; Round <= REPS; Round++)); do
    for Server in ${Orders[$((Round % 2))]}; do
      [[ -n ${Port[$Server]:-} ]] || continue
      # Each round starts from an empty file (which p910nd needs to exist).
      if [[ $Kind == file ]]; then
        rm -f "${Out[$Server]}"
        : >"${Out[$Server]}"
      fi
      Id=$((Round * 100000))
      Line=$("$VXLOAD" seq "${Port[$Server]}" "$SMALL_JOBS" 4K --half-close --id "$Id" --timeout "$TIMEOUT")
      keep_round "SMALLCOLD_${Kind}_$Server" "$(field "$Line" jobs_per_s)"
    done
  done
  for Server in "${Servers[@]}"; do
    if [[ $Kind == file ]]; then
      # The last round's last job must be the file's last 4 KiB, intact: the
      # floor appends every job, the others leave only that one.
      Size=4096
      [[ $Server != floor ]] || Size=$((SMALL_JOBS * 4096))
      if [[ $(stat -c %s "${Out[$Server]}") != "$Size" ]] ||
        ! tail -c 4096 "${Out[$Server]}" >"$WORK/last.bin" ||
        ! "$VXLOAD" check "$WORK/last.bin" --size 4K --id $((REPS * 100000 + SMALL_JOBS - 1)) >/dev/null; then
        echo "run.sh: small jobs: $Server delivered a damaged job" >&2
      fi
      rm -f "${Out[$Server]}" "$WORK/last.bin"
    fi
    keep_median "SMALL_${Kind}_$Server" "SMALLRUNS_${Kind}_$Server"
  done
  for Server in "${Servers[@]}"; do stop_pid "${Pid[$Server]}"; done
  OTHER_PIDS=()
}

# delivered_lines LOG FROM OUTPUT: the job log's lines after line FROM that
# tell of a delivered job of 1 MiB to OUTPUT.
delivered_lines() {
  tail -n +$(($2 + 1)) "$1" |
    awk -v out="$3" 'index($0, " bytes=1048576 ") && index($0, " output=" out " ") && / delivered=yes/' | wc -l
}

# stuck_scenario: $STUCK_JOBS concurrent 1 MiB jobs to a regular file, then
# to /dev/null, while another output is stuck (see the top). Sets
# STUCK_<KIND> (median seconds, or why there is none), STUCKCOLD_<KIND>,
# STUCKOK_<KIND> (what the checks found), STUCK_RELEASED and PEAK_stuck.
stuck_scenario() {
  local Fifo=$WORK/stuck.fifo Log=$WORK/stuck.log Kind Run Line Before Got Tries Stalled="" Times Args
  local -A Output=([file]=$WORK/out.bin [null]=/dev/null)
  mkfifo "$Fifo"
  start_vellarix "$Fifo" 600 "$Log"
  # The FIFO's reader, which never reads: this script. Opened for writing
  # too, so that the open does not wait for a writer.
  exec {STUCK_FD}<>"$Fifo"
  "$VXLOAD" send "$PORT" 1M --id 999999 --timeout "$TIMEOUT" >/dev/null
  # A moment for the program to end that job and start its write, which
  # fills the pipe (64 KiB) and then waits for room.
  sleep 1
  for Kind in file null; do
    if [[ -n $Stalled ]]; then
      printf -v "STUCK_$Kind" '%s' "not run"
      printf -v "STUCKOK_$Kind" '%s' "-: the program was still stalled"
      continue
    fi
    # Port, time limit and log were read at start-up; FileName is read for
    # every connection.
    write_ini "$PORT" "${Output[$Kind]}" 600 "$Log"
    Times=()
    printf -v "STUCKOK_$Kind" '%s' "yes"
    for ((Run = 0; Run <= REPS; Run++)); do
      Before=$(wc -l <"$Log")
      Args=(conc "$PORT" "$STUCK_JOBS" 1M --drain --id $((Run * 100000)) --timeout "$STUCK_TIMEOUT")
      [[ $Kind == null ]] || Args+=(--wait "${Output[$Kind]}")
      if ! Line=$("$VXLOAD" "${Args[@]}" 2>>"$WORK/stuck-sender.err"); then
        Stalled=yes
        printf -v "STUCK_$Kind" '%s' "stalled"
        printf -v "STUCKOK_$Kind" '%s' "no: not taken within $STUCK_TIMEOUT s"
        break
      fi
      # Every job's line says it was delivered whole. Blocks for /dev/null
      # may still be on their way when the connections have closed.
      Tries=0
      while Got=$(delivered_lines "$Log" "$Before" "${Output[$Kind]}") && ((Got < STUCK_JOBS && Tries++ < 200)); do
        sleep 0.05
      done
      if ((Got != STUCK_JOBS)); then
        echo "run.sh: stuck: $Got of $STUCK_JOBS jobs to ${Output[$Kind]} delivered whole" >&2
        printf -v "STUCKOK_$Kind" '%s' "no: $Got of $STUCK_JOBS delivered"
      fi
      if ((Run == 0)); then
        printf -v "STUCKCOLD_$Kind" '%s' "$(field "$Line" seconds)"
      else
        Times+=("$(field "$Line" seconds)")
      fi
    done
    [[ -n $Stalled ]] || printf -v "STUCK_$Kind" '%s' "$(median "${Times[@]}")"
  done
  if [[ -z $Stalled ]] && ! "$VXLOAD" check "${Output[file]}" --size 1M >/dev/null; then
    echo "run.sh: stuck: the file does not hold one whole job" >&2
    STUCKOK_file="no: the file does not hold one whole job"
  fi
  # Release the stuck output: read the job that waited in it; it must come whole.
  STUCK_RELEASED="whole"
  if ! timeout 30 head -c $((1 << 20)) <&"$STUCK_FD" >"$WORK/stuck.bin" ||
    ! "$VXLOAD" check "$WORK/stuck.bin" --size 1M --id 999999 >/dev/null 2>&1; then
    echo "run.sh: stuck: the job in the FIFO did not come whole" >&2
    STUCK_RELEASED="not whole"
  fi
  exec {STUCK_FD}<&-
  PEAK_stuck=$(peak_kib)
  stop_server
  rm -f "$Fifo" "$WORK/stuck.bin" "${Output[file]}"
}

# flood_scenario: see the top. Sets FLOOD_REPORT.
flood_scenario() {
  local Fifo=$WORK/flood.fifo Log=$WORK/flood.log S T Fds MaxFds=0 Pids=() Total Check Logged Drain HeldPeak Held
  Total=$((FLOOD_SENDERS * FLOOD_PER))
  mkfifo "$Fifo"
  start_vellarix "$Fifo" 600 "$Log"
  # The FIFO's reader, which reads nothing yet: this script. Opened for
  # writing too, so that the open does not wait for a writer.
  exec {FLOOD_FD}<>"$Fifo"
  for ((S = 1; S <= FLOOD_SENDERS; S++)); do
    "$VXLOAD" seq "$PORT" "$FLOOD_PER" 256K --id $((S * 1000)) --timeout 600 >/dev/null 2>>"$WORK/flood-sender.err" &
    Pids+=($!)
  done
  for ((T = 0; T < FLOOD_HOLD * 10; T++)); do
    Fds=$(find "/proc/$SERVER_PID/fd" -mindepth 1 -maxdepth 1 | wc -l)
    ((Fds > MaxFds)) && MaxFds=$Fds
    sleep 0.1
  done
  HeldPeak=$(peak_kib)
  Held=$(grep -c 'event=accept-held' "$Log" || true)
  # Release the output: read every job from the FIFO.
  Drain=$(date +%s.%N)
  if ! timeout 600 head -c $((Total * 256 * 1024)) <&"$FLOOD_FD" >"$WORK/flood.bin"; then
    echo "run.sh: flood: the FIFO did not yield every job" >&2
  fi
  Drain=$(awk -v a="$Drain" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  exec {FLOOD_FD}<&-
  for S in "${Pids[@]}"; do wait "$S" || echo "run.sh: flood: a sender failed" >&2; done
  Check=$("$VXLOAD" jobs "$WORK/flood.bin" 256K 2>&1 || true)
  T=0
  while Logged=$(grep -c ' bytes=262144 .* delivered=yes' "$Log" || true) && ((Logged < Total && T++ < 100)); do
    sleep 0.1
  done
  printf -v FLOOD_REPORT '%s\n' \
    "flood: $FLOOD_SENDERS senders x $FLOOD_PER jobs of 256 KiB ($Total jobs) to a FIFO read by nobody for $FLOOD_HOLD s" \
    "  peak RSS while stuck $((HeldPeak / 1024)) MiB (target < 200), peak over the run $(($(peak_kib) / 1024)) MiB" \
    "  most descriptors while stuck $MaxFds (target < 1000); accept held $Held time(s)" \
    "  after the reader came: $Drain s to read every job; check: $Check; logged delivered: $Logged of $Total"
  stop_server
  rm -f "$Fifo" "$WORK/flood.bin"
}

# start_in NAME EXE LIMIT [KEY=VALUE...]: the program EXE in a fresh
# directory $WORK/NAME on a free port, with a time limit of 600 s, its spool
# files in that directory and the keys given, under an address-space limit
# of LIMIT KiB (0: none); sets PORT and SERVER_PID.
start_in() {
  local Dir=$WORK/$1 Exe=$2 Limit=$3
  shift 3
  rm -rf "$Dir"
  mkdir -p "$Dir/jobs"
  PORT=$("$VXLOAD" port)
  { printf '[Sock]\nPort=%s\nTimeOut=600\nSpoolDir=%s\n' "$PORT" "$Dir"; printf '%s\n' "$@"; } >"$Dir/Vellarix.Ini"
  (cd "$Dir" && if [[ $Limit != 0 ]]; then ulimit -v "$Limit"; fi && exec "$Exe") 2>>"$WORK/vellarix.err" &
  SERVER_PID=$!
  "$VXLOAD" listening "$PORT" --timeout 10
}

# job_file DIR: the one job file in DIR (empty when there is none).
job_file() { find "$1" -maxdepth 1 -type f ! -name '.*' | head -n 1; }

# disk_rounds NAME LINE-KEY SIZE COUNT SERVER...: one cold round and
# $BIG_ROUNDS timed ones (for 4 KiB jobs $REPS) of COUNT sequential
# half-closed jobs of SIZE against each SERVER, already started, whose
# Port, Out (the file or job directory) and Pid are in the caller's arrays;
# the order reverses every round. Every output is emptied (and the disk
# settled) before each job. Fills the caller's Values; checks the last
# round's last job (not for /dev/null).
disk_rounds() {
  local Name=$1 Key=$2 Size=$3 Count=$4 Rounds=$BIG_ROUNDS Round Server Line Id Order File
  shift 4
  local Servers=("$@") I
  ((Count == 1)) || Rounds=$REPS
  for Server in "${Servers[@]}"; do Values[$Server]=""; done
  for ((Round = 0; Round <= Rounds; Round++)); do
    Order=("${Servers[@]}")
    if ((Round % 2)); then
      Order=()
      for ((I = ${#Servers[@]} - 1; I >= 0; I--)); do Order+=("${Servers[$I]}"); done
    fi
    for Server in "${Order[@]}"; do
      if [[ -d ${Out[$Server]} ]]; then
        find "${Out[$Server]}" -mindepth 1 -delete
      elif [[ ${Out[$Server]} != /dev/null ]]; then
        rm -f "${Out[$Server]}"
        # p910nd opens its output without creating it.
        [[ $Server != p910nd ]] || : >"${Out[$Server]}"
      fi
      sync -f "$WORK"
      Id=$((Round * 100000))
      Line=$("$VXLOAD" seq "${Port[$Server]}" "$Count" "$Size" --half-close --id "$Id" --timeout 600)
      keep_round "DISKCOLD_${Name}_$Server" "$(field "$Line" "$Key")"
    done
  done
  for Server in "${Servers[@]}"; do
    keep_median "DISK_${Name}_$Server" "DISKRUNS_${Name}_$Server"
    printf -v "DISKPEAK_${Name}_$Server" '%s' "$(awk '/^VmHWM:/ { print $2 }' "/proc/${Pid[$Server]}/status")"
    File=${Out[$Server]}
    [[ ! -d $File ]] || File=$(job_file "$File")
    if [[ $File != /dev/null ]]; then
      if ((Count == 1)); then
        "$VXLOAD" check "$File" --size "$Size" --id $((Rounds * 100000)) >/dev/null ||
          echo "run.sh: disk: $Name: $Server delivered a damaged job" >&2
      elif [[ $(stat -c %s "$File") != 4096 ]] || ! "$VXLOAD" check "$File" --size 4K \
        --id $((Rounds * 100000 + Count - 1)) >/dev/null; then
        echo "run.sh: disk: $Name: $Server delivered a damaged job" >&2
      fi
      rm -f "$File"
    fi
  done
}

# disk_huge SERVER EXE KIND: one 3 GiB job under an address-space limit of
# 1 GiB to JobDir (KIND jobdir) or a regular file (KIND file). Sets
# DISKHUGE_<SERVER>_<KIND> (what became of it).
disk_huge() {
  local Server=$1 Exe=$2 Kind=$3 Line File Result
  if [[ $Kind == jobdir ]]; then
    start_in "huge-$Server" "$Exe" "$DISK_LIMIT" "JobDir=jobs"
  else
    start_in "huge-$Server" "$Exe" "$DISK_LIMIT" "FileName=out.bin"
  fi
  if Line=$("$VXLOAD" seq "$PORT" 1 "$DISK_HUGE" --half-close --id 7 --timeout 600 2>"$WORK/huge.err"); then
    File=$WORK/huge-$Server/out.bin
    [[ $Kind == file ]] || File=$(job_file "$WORK/huge-$Server/jobs")
    if [[ -n $File ]] && "$VXLOAD" check "$File" --size "$DISK_HUGE" --id 7 >/dev/null 2>&1; then
      Result="whole, $(field "$Line" mib_per_s) MiB/s"
    else
      Result="NOT WHOLE"
    fi
  else
    Result="not delivered ($(sed 's/^vxload: //' "$WORK/huge.err" | head -n 1))"
  fi
  printf -v "DISKHUGE_${Server}_$Kind" '%s, peak RSS %s MiB' "$Result" "$(($(peak_kib) / 1024))"
  stop_server
  rm -rf "$WORK/huge-$Server"
}

# disk_conc SERVER EXE: 200 concurrent 20 MiB jobs to JobDir, all fully
# received before any is closed. Sets DISKCONC_<SERVER>.
disk_conc() {
  local Server=$1 Exe=$2 Line File Ids Bad=0
  start_in "conc-$Server" "$Exe" 0 "JobDir=jobs"
  if Line=$("$VXLOAD" conc "$PORT" "$DISK_CONC" "$DISK_CONC_SIZE" --drain --id 0 --timeout 600 2>"$WORK/conc.err"); then
    Ids=$(for File in "$WORK/conc-$Server/jobs/"*; do
      "$VXLOAD" check "$File" --size "$DISK_CONC_SIZE" 2>/dev/null || echo bad
    done | sort -u)
    Bad=$(grep -c bad <<<"$Ids" || true)
    printf -v "DISKCONC_$Server" '%.2f s, peak RSS %d MiB, %d of %d jobs whole and distinct' \
      "$(field "$Line" seconds)" "$(($(peak_kib) / 1024))" "$(($(grep -c '^ok' <<<"$Ids" || true)))" "$DISK_CONC"
    ((Bad == 0)) || echo "run.sh: disk: $Bad damaged job file(s) from $Server" >&2
  else
    printf -v "DISKCONC_$Server" 'failed (%s), peak RSS %d MiB' "$(head -n 1 "$WORK/conc.err")" \
      "$(($(peak_kib) / 1024))"
  fi
  stop_server
  rm -rf "$WORK/conc-$Server"
}

# disk_scenario: see the top. Sets the DISK* figures that disk_report prints.
disk_scenario() {
  local Server Kind Servers
  local -A Port Out Pid Values Exe=([after]=$VELLARIX [before]=$VELLARIX_BEFORE)
  local Versions=(after)
  [[ -z $VELLARIX_BEFORE ]] || Versions+=(before)
  # 3,000 small jobs to a regular file and to /dev/null, first, while the
  # disk has no large writes to catch up on.
  for Kind in file null; do
    for Server in "${Versions[@]}"; do
      if [[ $Kind == file ]]; then
        start_in "small-$Server" "${Exe[$Server]}" 0 "FileName=out.bin"
        Out[$Server]=$WORK/small-$Server/out.bin
      else
        start_in "small-$Server" "${Exe[$Server]}" 0 "FileName=/dev/null"
        Out[$Server]=/dev/null
      fi
      Port[$Server]=$PORT Pid[$Server]=$SERVER_PID
      OTHER_PIDS+=("$SERVER_PID")
      SERVER_PID=""
    done
    disk_rounds "small$Kind" jobs_per_s 4K "$SMALL_JOBS" "${Versions[@]}"
    for Server in "${Versions[@]}"; do stop_pid "${Pid[$Server]}"; done
    OTHER_PIDS=()
  done
  # One 1 GiB job to JobDir, against p910nd's streaming into a file.
  Servers=("${Versions[@]}")
  [[ -z $P910ND ]] || Servers+=(p910nd)
  for Server in "${Servers[@]}"; do
    if [[ $Server == p910nd ]]; then
      : >"$WORK/p910nd-big.bin"
      start_p910nd "$WORK/p910nd-big.bin"
    else
      start_in "big-$Server" "${Exe[$Server]}" 0 "JobDir=jobs"
      OUT=$WORK/big-$Server/jobs
    fi
    Port[$Server]=$PORT Out[$Server]=$OUT Pid[$Server]=$SERVER_PID
    OTHER_PIDS+=("$SERVER_PID")
    SERVER_PID=""
  done
  disk_rounds jobdir mib_per_s "$DISK_BIG" 1 "${Servers[@]}"
  for Server in "${Servers[@]}"; do stop_pid "${Pid[$Server]}"; done
  OTHER_PIDS=()
  # One 1 GiB job to a regular file.
  for Server in "${Versions[@]}"; do
    start_in "file-$Server" "${Exe[$Server]}" 0 "FileName=out.bin"
    Port[$Server]=$PORT Out[$Server]=$WORK/file-$Server/out.bin Pid[$Server]=$SERVER_PID
    OTHER_PIDS+=("$SERVER_PID")
    SERVER_PID=""
  done
  disk_rounds file mib_per_s "$DISK_BIG" 1 "${Versions[@]}"
  for Server in "${Versions[@]}"; do stop_pid "${Pid[$Server]}"; done
  OTHER_PIDS=()
  # 3 GiB under an address-space limit of 1 GiB; 200 concurrent 20 MiB jobs.
  for Server in "${Versions[@]}"; do
    for Kind in jobdir file; do disk_huge "$Server" "${Exe[$Server]}" "$Kind"; done
    disk_conc "$Server" "${Exe[$Server]}"
  done
  DISK_SERVERS="${Servers[*]}" DISK_VERSIONS="${Versions[*]}"
}

# disk_report: the disk scenario's figures (after REPORT_FUNCTIONS).
disk_report() {
  local Server Kind Label Servers Versions
  read -r -a Servers <<<"$DISK_SERVERS"
  read -r -a Versions <<<"$DISK_VERSIONS"
  # of NAME: the value of the variable NAME; paired V F: the median of the
  # round ratios of the variables V and F; peak NAME: that peak against 64 MiB.
  of() { printf '%s' "${!1:-}"; }
  paired() { awk -v v="$(of "$1")" -v f="$(of "$2")" "$REPORT_FUNCTIONS"'BEGIN { printf "%.2fx", paired(v, f) }'; }
  peak() { awk -v p="$(of "$1")" 'BEGIN { printf "peak RSS %.1f MiB (target < 64: %s)", p / 1024, p < 65536 ? "MET" : "MISSED" }'; }
  printf 'Jobs on disk ("after": this build; "before": %s)\n' \
    "$([[ -n $VELLARIX_BEFORE ]] && echo "the build given in VELLARIX_BEFORE" || echo "not given")"
  printf "one %s job, MiB/s from the connect to the server's close: median of %d rounds after a cold one\n" \
    "$DISK_BIG" "$BIG_ROUNDS"
  for Server in "${Servers[@]}"; do
    printf '  JobDir       %-7s %8.1f  %s\n      rounds: %s\n' "$Server" "$(of "DISK_jobdir_$Server")" \
      "$([[ $Server == p910nd ]] && echo "(streaming into a file)" || peak "DISKPEAK_jobdir_$Server")" \
      "$(of "DISKRUNS_jobdir_$Server")"
  done
  for Server in "${Versions[@]}"; do
    printf '  regular file %-7s %8.1f  %s\n      rounds: %s\n' "$Server" "$(of "DISK_file_$Server")" \
      "$(peak "DISKPEAK_file_$Server")" "$(of "DISKRUNS_file_$Server")"
  done
  [[ -z $P910ND ]] ||
    printf '  JobDir after/p910nd: %s (median of the round ratios; target >= 0.95)\n' \
      "$(paired DISKRUNS_jobdir_after DISKRUNS_jobdir_p910nd)"
  [[ -z $VELLARIX_BEFORE ]] ||
    printf '  after/before: JobDir %s, regular file %s (medians of the round ratios)\n' \
      "$(paired DISKRUNS_jobdir_after DISKRUNS_jobdir_before)" "$(paired DISKRUNS_file_after DISKRUNS_file_before)"
  printf '%d x 4 KiB sequential jobs, jobs/s: median of %d rounds after a cold one\n' "$SMALL_JOBS" "$REPS"
  for Kind in file null; do
    Label=/dev/null
    [[ $Kind == null ]] || Label="regular file"
    for Server in "${Versions[@]}"; do
      printf '  %-12s %-7s %8.0f   rounds: %s\n' "$Label" "$Server" "$(of "DISK_small${Kind}_$Server")" \
        "$(of "DISKRUNS_small${Kind}_$Server")"
    done
    [[ -z $VELLARIX_BEFORE ]] ||
      printf '  %-12s after/before %s (median of the round ratios; target >= 1.00x)\n' "" \
        "$(paired "DISKRUNS_small${Kind}_after" "DISKRUNS_small${Kind}_before")"
  done
  printf 'one %s job under ulimit -v %s KiB:\n' "$DISK_HUGE" "$DISK_LIMIT"
  for Server in "${Versions[@]}"; do
    printf '  JobDir       %-7s %s\n  regular file %-7s %s\n' "$Server" "$(of "DISKHUGE_${Server}_jobdir")" \
      "$Server" "$(of "DISKHUGE_${Server}_file")"
  done
  printf '%s concurrent %s jobs to JobDir, all received before any ends (target: peak RSS < 256 MiB):\n' \
    "$DISK_CONC" "$DISK_CONC_SIZE"
  for Server in "${Versions[@]}"; do printf '  %-7s %s\n' "$Server" "$(of "DISKCONC_$Server")"; done
}

# raise_fd_limit COUNT: soft (and, if need be, hard) descriptor limit of at
# least COUNT for this script and what it starts; false when not allowed.
raise_fd_limit() {
  local Hard Soft
  Hard=$(ulimit -Hn) Soft=$(ulimit -Sn)
  if [[ $Hard != unlimited ]] && ((Hard < $1)); then ulimit -Hn "$1" 2>/dev/null || return 1; fi
  if [[ $Soft != unlimited ]] && ((Soft < $1)); then ulimit -Sn "$1"; fi
}

cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

# idle_scenario: $IDLE_JOBS silent jobs held open (see the top). Sets
# IDLE_CPU (percent of one core), IDLE_RSS and IDLE_PEAK (KiB), IDLE_FDS
# (the program's open descriptors), IDLE_OPEN (seconds to open them all),
# IDLE_OUTPUT, or IDLE_NOTE when it could not run.
idle_scenario() {
  # An open job holds its socket and its output (vellarix raises its soft
  # limit to the hard one). Where the hard limit cannot be raised that far,
  # the jobs go to a job directory instead, whose files are opened only when
  # a job is delivered: an open job then holds its socket alone.
  local Sender Tries=0 Ticks0 Ticks1 Wall0 Wall1 JobDir=""
  if raise_fd_limit $((2 * IDLE_JOBS + 64)); then
    IDLE_OUTPUT="/dev/null"
  elif raise_fd_limit $((IDLE_JOBS + 64)); then
    JobDir=$WORK/jobs
    mkdir "$JobDir"
    IDLE_OUTPUT="a job directory (the descriptor limit, $(ulimit -Hn), leaves no room for an open output per job)"
  else
    IDLE_NOTE="not run: the descriptor limit, $(ulimit -Hn), is too low"
    return
  fi
  start_vellarix /dev/null 3600 "" "$JobDir"
  "$VXLOAD" idle "$PORT" "$IDLE_JOBS" --timeout $((IDLE_SECONDS + 600)) >"$WORK/idle.out" 2>>"$WORK/idle.err" &
  Sender=$!
  OTHER_PIDS+=("$Sender")
  until grep -q '^ready' "$WORK/idle.out"; do
    if ! alive "$Sender" || ((Tries++ > 1200)); then
      IDLE_NOTE="failed: the jobs were not all taken (see the sender's standard error)"
      break
    fi
    sleep 0.1
  done
  if [[ -z ${IDLE_NOTE:-} ]]; then
    IDLE_OPEN=$(field "$(grep '^ready' "$WORK/idle.out")" open_seconds)
    # Let the last jobs' start settle, then measure the silence.
    sleep 2
    Ticks0=$(cpu_ticks "$SERVER_PID") Wall0=$EPOCHREALTIME
    sleep "$IDLE_SECONDS"
    Ticks1=$(cpu_ticks "$SERVER_PID") Wall1=$EPOCHREALTIME
    IDLE_CPU=$(awk -v t="$((Ticks1 - Ticks0))" -v hz="$(getconf CLK_TCK)" -v w0="$Wall0" -v w1="$Wall1" \
      'BEGIN { printf "%.3f", 100 * t / hz / (w1 - w0) }')
    IDLE_RSS=$(awk '/^VmRSS:/ { print $2 }' "/proc/$SERVER_PID/status")
    IDLE_PEAK=$(peak_kib)
    IDLE_FDS=$(find "/proc/$SERVER_PID/fd" -mindepth 1 -maxdepth 1 | wc -l)
  fi
  # The sender's end closes every connection, which ends every job.
  stop_pid "$Sender"
  OTHER_PIDS=()
  stop_server
}

START=$(date +%s)
if runs big; then big_rounds; fi
if [[ $ONLY == all ]]; then
  # The servers take turns scenario by scenario, so both meet similar conditions.
  for Server in vellarix copy; do
    scenario seq "$Server" jobs_per_s "--size 4K --id $((REPS * 100000 + 1999))" -- seq @PORT@ 2000 4K
  done
  # All 200 jobs are fully received before any is closed, so vellarix holds
  # them all at once. The copier takes one connection at a time: all 200 are
  # opened, then each is sent and closed in turn.
  scenario conc vellarix seconds "--size 1M" -- conc @PORT@ 200 1M --drain
  scenario conc copy seconds "--size 1M" -- conc @PORT@ 200 1M --one-by-one
fi
if runs small; then
  small_rounds null
  small_rounds file
fi
if runs stuck; then stuck_scenario; fi
if runs flood; then flood_scenario; fi
if runs disk; then disk_scenario; fi
# Last: it raises the descriptor limits.
if runs idle; then idle_scenario; fi
ELAPSED=$(($(date +%s) - START))

FS=$({ findmnt -n -o FSTYPE -T "$WORK" 2>/dev/null || stat -f -c %T "$WORK"; } | head -n 1)
printf 'Vellarix benchmark: output files in %s (%s); %d s in all\n\n' "$WORK" "$FS" "$ELAPSED"

# What both reports share.
REPORT_FUNCTIONS='
function verdict(ok) { return ok ? "MET" : "MISSED" }
function rss(name, peak, held, copy,   limit) {
  limit = 1.15 * held + 10240
  # The ratio says little while the fixed 10 MiB dominates the limit.
  printf "%-28s %10.1f %12.3f %14.1f %10s   %-7s %10.1f\n", name, peak / 1024, held / 1024, limit / 1024,
    (held >= 102400 ? sprintf("%.3f", peak / held) : "-"), verdict(peak <= limit), copy / 1024
}
function ratios(v, f,   n, a, b, i, out) {
  n = split(v, a, " "); split(f, b, " "); out = ""
  for (i = 1; i <= n; i++) out = out sprintf("%s%.2f", i > 1 ? " " : "", a[i] / b[i])
  return out
}
# The median of the round-by-round ratios v/f: each round pairs jobs run
# moments apart, so a slow stretch of the machine weighs on both.
function paired(v, f,   n, a, b, r, i, j, t) {
  n = split(v, a, " "); split(f, b, " ")
  for (i = 1; i <= n; i++) r[i] = a[i] / b[i]
  for (i = 2; i <= n; i++) for (j = i; j > 1 && r[j - 1] > r[j]; j--) { t = r[j]; r[j] = r[j - 1]; r[j - 1] = t }
  return (n % 2) ? r[(n + 1) / 2] : (r[n / 2] + r[n / 2 + 1]) / 2
}
'

if runs big; then
  awk -v reps="$REPS" -v rounds="$BIG_ROUNDS" -v only="$ONLY" \
    -v big_v="$BIG_vellarix" -v big_f="$BIG_floor" -v big_c="$BIG_copy" \
    -v bigcold_v="$BIGCOLD_vellarix" -v bigcold_f="$BIGCOLD_floor" -v bigcold_c="$BIGCOLD_copy" \
    -v bigruns_v="$BIGRUNS_vellarix" -v bigruns_f="$BIGRUNS_floor" -v bigruns_c="$BIGRUNS_copy" \
    -v seq_v="${RESULT_seq_vellarix:-0}" -v seq_c="${RESULT_seq_copy:-0}" \
    -v seqcold_v="${COLD_seq_vellarix:-0}" -v seqcold_c="${COLD_seq_copy:-0}" \
    -v conc_v="${RESULT_conc_vellarix:-0}" -v conc_c="${RESULT_conc_copy:-0}" \
    -v conccold_v="${COLD_conc_vellarix:-0}" -v conccold_c="${COLD_conc_copy:-0}" \
    -v pbig_v="$PEAK_big_vellarix" -v pbig_f="$PEAK_big_floor" -v pbig_c="$PEAK_big_copy" \
    -v pseq_v="${PEAK_seq_vellarix:-0}" -v pseq_c="${PEAK_seq_copy:-0}" \
    -v pconc_v="${PEAK_conc_vellarix:-0}" -v pconc_c="${PEAK_conc_copy:-0}" "$REPORT_FUNCTIONS"'
BEGIN {
  printf "One 1 GiB job, MiB/s: median of %d alternating rounds after one cold round\n", rounds
  printf "%-22s %10s %10s %11s %10s %10s   %-22s %s\n", "", "vellarix", "floor", "plain copy", "v/floor", "v/copy",
    "target", "result"
  pv = paired(bigruns_v, bigruns_f); pc = paired(bigruns_v, bigruns_c)
  printf "%-22s %10.1f %10.1f %11.1f %9.2fx %9.2fx\n", "median", big_v, big_f, big_c, big_v / big_f, big_v / big_c
  printf "%-22s %10s %10s %11s %9.2fx %9.2fx   %-22s %s\n", "median of round ratios", "", "", "", pv, pc,
    ">= 0.95x floor", verdict(pv >= 0.95)
  printf "%-22s %10.1f %10.1f %11.1f %9.2fx %9.2fx\n", "cold (first job)", bigcold_v, bigcold_f, bigcold_c,
    bigcold_v / bigcold_f, bigcold_v / bigcold_c
  printf "  rounds, vellarix:   %s\n  rounds, floor:      %s\n  rounds, plain copy: %s\n", bigruns_v, bigruns_f, bigruns_c
  printf "  vellarix/floor by round: %s\n", ratios(bigruns_v, bigruns_f)
  printf "(floor: the same hold-then-write work done by a minimal receiver; plain copy: streams through a\n"
  printf " 1 MiB buffer and holds nothing, so it is no floor for this design. Times run from the connect\n"
  printf " until the output file holds the whole job.)\n\n"
  if (only == "all") {
    printf "Median of %d timed runs after one cold run\n", reps
    printf "%-34s %11s %11s %8s   %-26s %s\n", "scenario", "vellarix", "plain copy", "speed", "target", "result"
    printf "%-34s %11.0f %11.0f %7.2fx   %-26s %s\n", "2000 x 4 KiB sequential, jobs/s", seq_v, seq_c, seq_v / seq_c,
      ">= 8000 jobs/s", verdict(seq_v >= 8000)
    printf "%-34s %11.0f %11.0f %7.2fx\n", "  cold", seqcold_v, seqcold_c, seqcold_v / seqcold_c
    printf "%-34s %11.3f %11.3f %7.2fx   %-26s\n", "200 x 1 MiB concurrent, seconds", conc_v, conc_c, conc_c / conc_v,
      "(none; copier: one by one)"
    printf "%-34s %11.3f %11.3f %7.2fx\n", "  cold", conccold_v, conccold_c, conccold_c / conccold_v
    printf "\n(speed: vellarix relative to the plain copy, higher is faster; times run from the first connect until\n"
    printf " the output file holds the last job, or for the concurrent jobs until every connection was closed\n"
    printf " by the server after delivering its job)\n\n"
  }
  printf "%-28s %10s %12s %14s %10s   %-7s %10s\n", "peak RSS (VmHWM), MiB", "vellarix", "held in jobs",
    "1.15*held+10", "ratio", "result", "plain copy"
  rss("1 GiB job", pbig_v, 1048576, pbig_c)
  printf "%-28s %10.1f\n", "  floor, 1 GiB job", pbig_f / 1024
  if (only == "all") {
    rss("2000 x 4 KiB sequential", pseq_v, 4, pseq_c)
    rss("200 x 1 MiB concurrent", pconc_v, 204800, pconc_c)
  }
  printf "\n"
}'
fi

awk -v reps="$REPS" -v small="$(runs small && echo yes)" -v stuck="$(runs stuck && echo yes)" \
  -v idle="$(runs idle && echo yes)" -v small_jobs="$SMALL_JOBS" \
  -v p910nd="${P910ND:+yes}" -v p910nd_note="$P910ND_NOTE" \
  -v sn_v="${SMALL_null_vellarix:-0}" -v sn_p="${SMALL_null_p910nd:-0}" -v sn_f="${SMALL_null_floor:-0}" \
  -v snc_v="${SMALLCOLD_null_vellarix:-0}" -v snc_p="${SMALLCOLD_null_p910nd:-0}" -v snc_f="${SMALLCOLD_null_floor:-0}" \
  -v snr_v="${SMALLRUNS_null_vellarix:-}" -v snr_p="${SMALLRUNS_null_p910nd:-}" -v snr_f="${SMALLRUNS_null_floor:-}" \
  -v sf_v="${SMALL_file_vellarix:-0}" -v sf_p="${SMALL_file_p910nd:-0}" -v sf_f="${SMALL_file_floor:-0}" \
  -v sfc_v="${SMALLCOLD_file_vellarix:-0}" -v sfc_p="${SMALLCOLD_file_p910nd:-0}" -v sfc_f="${SMALLCOLD_file_floor:-0}" \
  -v sfr_v="${SMALLRUNS_file_vellarix:-}" -v sfr_p="${SMALLRUNS_file_p910nd:-}" -v sfr_f="${SMALLRUNS_file_floor:-}" \
  -v stuck_jobs="$STUCK_JOBS" -v stuck_timeout="$STUCK_TIMEOUT" \
  -v st_file="${STUCK_file:-}" -v stc_file="${STUCKCOLD_file:-}" -v stok_file="${STUCKOK_file:-}" \
  -v st_null="${STUCK_null:-}" -v stc_null="${STUCKCOLD_null:-}" -v stok_null="${STUCKOK_null:-}" \
  -v st_released="${STUCK_RELEASED:-}" -v pstuck="${PEAK_stuck:-0}" \
  -v idle_jobs="$IDLE_JOBS" -v idle_seconds="$IDLE_SECONDS" \
  -v idle_note="${IDLE_NOTE:-}" -v idle_output="${IDLE_OUTPUT:-}" \
  -v idle_cpu="${IDLE_CPU:-0}" -v idle_rss="${IDLE_RSS:-0}" -v idle_peak="${IDLE_PEAK:-0}" \
  -v idle_fds="${IDLE_FDS:-0}" -v idle_open="${IDLE_OPEN:-0}" "$REPORT_FUNCTIONS"'
function rate(v) { return v > 0 ? sprintf("%.0f", v) : "-" }
# One output of the small jobs: medians, then the median of round ratios.
function small_row(label, target, v, p, f, vc, pc, fc, vr, pr, fr,   rp, rf) {
  rp = p910nd ? paired(vr, pr) : 0; rf = paired(vr, fr)
  printf "%-20s %10s %10s %10s %9s %9s   %-18s %s\n", label, rate(v), rate(p), rate(f),
    p910nd ? sprintf("%.2fx", rp) : "-", sprintf("%.2fx", rf), sprintf(">= %.1fx p910nd", target),
    p910nd ? verdict(rp >= target) : "-"
  printf "%-20s %10s %10s %10s\n", "  cold", rate(vc), rate(pc), rate(fc)
  printf "  rounds: vellarix %s; %sfloor %s\n", vr, p910nd ? "p910nd " pr "; " : "", fr
}
function stuck_row(label, median, cold, ok) {
  printf "%-20s %10s %10s   %s\n", label, median ~ /^[0-9.]+$/ ? sprintf("%.3f", median) : median,
    cold ~ /^[0-9.]+$/ ? sprintf("%.3f", cold) : "-", ok
}
BEGIN {
  if (small) {
    printf "%d x 4 KiB sequential jobs, each half-closed and waited for until the server closes it,\n", small_jobs
    printf "jobs/s: median of %d alternating rounds after one cold round; ratios: median of the round ratios\n", reps
    printf "%-20s %10s %10s %10s %9s %9s   %-18s %s\n", "output", "vellarix", "p910nd", "floor", "v/p910nd", "v/floor",
      "target", "result"
    small_row("/dev/null", 1.2, sn_v, sn_p, sn_f, snc_v, snc_p, snc_f, snr_v, snr_p, snr_f)
    small_row("regular file", 1.0, sf_v, sf_p, sf_f, sfc_v, sfc_p, sfc_f, sfr_v, sfr_p, sfr_f)
    if (p910nd_note != "") printf "(%s)\n", p910nd_note
    printf "(floor: holds each job and appends it, as for the 1 GiB job; p910nd: copies each 8 KiB piece\n"
    printf " on at once. Times run from the first connect until the server closed the last connection.)\n\n"
  }
  if (stuck) {
    printf "%d x 1 MiB concurrent while another output is stuck (a FIFO whose reader never reads),\n", stuck_jobs
    printf "seconds from the first connect until the file holds the last job (for /dev/null: until the server\n"
    printf "closed every connection): median of %d runs after one cold run\n", reps
    printf "%-20s %10s %10s   %s\n", "output", "seconds", "cold", "all delivered whole"
    stuck_row("regular file", st_file, stc_file, stok_file)
    stuck_row("/dev/null", st_null, stc_null, stok_null)
    printf "the stuck job, read from the FIFO at the end: %s; peak RSS %.1f MiB\n", st_released, pstuck / 1024
    printf "(stalled: the jobs were not taken within %d s)\n\n", stuck_timeout
  }
  if (idle) {
    printf "%d idle jobs (one byte each, then silence; time limit one hour), over %d s:\n", idle_jobs, idle_seconds
    if (idle_note != "") {
      printf "  %s\n", idle_note
    } else {
      printf "  output: %s\n", idle_output
      printf "%-20s %9.3f %%   %-18s %s\n", "CPU, of one core", idle_cpu, "< 0.3 %", verdict(idle_cpu < 0.3)
      printf "%-20s %9.1f MiB (peak %.1f MiB)\n", "resident memory", idle_rss / 1024, idle_peak / 1024
      printf "%-20s %9d   (opened in %.2f s)\n", "open descriptors", idle_fds, idle_open
    }
  }
}'

[[ -z ${FLOOD_REPORT:-} ]] || printf '\n%s' "$FLOOD_REPORT"
if runs disk; then
  echo
  disk_report
fi

for Log in "$WORK/vellarix.err" "$WORK/floor.err" "$WORK/copy.err" "$WORK/p910nd.err" "$WORK/stuck-sender.err" \
  "$WORK/idle.err" "$WORK/flood-sender.err" "$WORK/conc.err"; do
  if [[ -s $Log ]]; then
    echo
    echo "standard error of $(basename "$Log" .err):"
    cat "$Log"
  fi
done
