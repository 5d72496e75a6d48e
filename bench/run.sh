#!/usr/bin/env bash
# The endpoint's benchmark: throughput, job rate and peak memory of vellarix,
# side by side with two references fed by the same sender (vxload):
#
#   floor       vxload hold: a minimal receiver doing the same hold-then-write
#               work as vellarix and nothing else (one growing anonymous
#               mapping, recv with all the free space, one write appended to
#               the file at the end). What this design can reach at best: the
#               target for the 1 GiB job is measured against it.
#   plain copy  vxload copy: streams each job through one reused 1 MiB buffer
#               to the file. It never holds a job, so it fills no fresh memory:
#               a different design, shown for scale, not a floor.
#
#   bash bench/run.sh [big]
#
# "big" runs only the 1 GiB comparison. Uses an already built program:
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
# For the other scenarios vellarix is started afresh, so each peak RSS
# (VmHWM) is that scenario's own, and stopped by its PID with SIGTERM.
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
[[ $ONLY == all || $ONLY == big ]] || { echo "usage: bash bench/run.sh [big]" >&2; exit 1; }
BIG_ROUNDS=$((REPS < 3 ? 3 : REPS))
TIMEOUT=120

for Exe in "$VELLARIX" "$VXLOAD"; do
  [[ -x $Exe ]] || { echo "run.sh: $Exe is not built" >&2; exit 1; }
done

WORK=$(mktemp -d "${BENCH_TMP:-/tmp}/vxbench.XXXXXX")
SERVER_PID=""
# Servers left running by start_* while another one is started.
OTHER_PIDS=()

stop_pid() {
  kill -TERM "$1" 2>/dev/null || true
  local Rc=0
  wait "$1" 2>/dev/null || Rc=$?
  [[ $Rc -eq 0 ]] || echo "run.sh: server $1 ended with status $Rc" >&2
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

# field LINE KEY: the value of KEY=value in LINE.
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# start_vellarix: a fresh vellarix in $WORK on a free port; sets PORT, OUT.
start_vellarix() {
  PORT=$("$VXLOAD" port)
  printf '[Sock]\nPort=%s\nFileName=out.bin\nTimeOut=600\n' "$PORT" >"$WORK/Vellarix.Ini"
  OUT=$WORK/out.bin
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

# start_floor: the minimal hold-then-write receiver appending to
# $WORK/floor.bin; sets PORT, OUT.
start_floor() {
  PORT=$("$VXLOAD" port)
  OUT=$WORK/floor.bin
  "$VXLOAD" hold "$PORT" "$OUT" >"$WORK/floor.port" 2>>"$WORK/floor.err" &
  SERVER_PID=$!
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

# big_rounds: the 1 GiB job against vellarix, the floor and the plain copy
# in alternating rounds (one cold, then $BIG_ROUNDS timed). Sets
# BIG_<SERVER> (median MiB/s), BIGCOLD_<SERVER>, BIGRUNS_<SERVER> (every
# timed round) and PEAK_big_<SERVER>.
big_rounds() {
  local Servers=(vellarix floor copy) Server Round Line Id
  local -A Port Out Pid Values
  for Server in "${Servers[@]}"; do
    "start_$Server"
    Port[$Server]=$PORT Out[$Server]=$OUT Pid[$Server]=$SERVER_PID
    OTHER_PIDS+=("$SERVER_PID")
    SERVER_PID=""
  done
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
      if ((Round == 0)); then
        printf -v "BIGCOLD_$Server" '%s' "$(field "$Line" mib_per_s)"
      else
        Values[$Server]+=" $(field "$Line" mib_per_s)"
      fi
    done
  done
  for Server in "${Servers[@]}"; do
    # The last round's output must be one whole, intact job.
    "$VXLOAD" check "${Out[$Server]}" --size 1G --id $((BIG_ROUNDS * 100000)) >/dev/null ||
      echo "run.sh: big: $Server delivered a damaged job" >&2
    # shellcheck disable=SC2086
    printf -v "BIG_$Server" '%s' "$(median ${Values[$Server]})"
    printf -v "BIGRUNS_$Server" '%s' "${Values[$Server]# }"
    SERVER_PID=${Pid[$Server]}
    printf -v "PEAK_big_$Server" '%s' "$(peak_kib)"
    rm -f "${Out[$Server]}"
  done
  SERVER_PID=""
  for Server in "${Servers[@]}"; do stop_pid "${Pid[$Server]}"; done
  OTHER_PIDS=()
  sync -f "$WORK"
}

START=$(date +%s)
big_rounds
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
ELAPSED=$(($(date +%s) - START))

FS=$({ findmnt -n -o FSTYPE -T "$WORK" 2>/dev/null || stat -f -c %T "$WORK"; } | head -n 1)
awk -v fs="$FS" -v dir="$WORK" -v reps="$REPS" -v rounds="$BIG_ROUNDS" -v elapsed="$ELAPSED" -v only="$ONLY" \
  -v big_v="$BIG_vellarix" -v big_f="$BIG_floor" -v big_c="$BIG_copy" \
  -v bigcold_v="$BIGCOLD_vellarix" -v bigcold_f="$BIGCOLD_floor" -v bigcold_c="$BIGCOLD_copy" \
  -v bigruns_v="$BIGRUNS_vellarix" -v bigruns_f="$BIGRUNS_floor" -v bigruns_c="$BIGRUNS_copy" \
  -v seq_v="${RESULT_seq_vellarix:-0}" -v seq_c="${RESULT_seq_copy:-0}" \
  -v seqcold_v="${COLD_seq_vellarix:-0}" -v seqcold_c="${COLD_seq_copy:-0}" \
  -v conc_v="${RESULT_conc_vellarix:-0}" -v conc_c="${RESULT_conc_copy:-0}" \
  -v conccold_v="${COLD_conc_vellarix:-0}" -v conccold_c="${COLD_conc_copy:-0}" \
  -v pbig_v="$PEAK_big_vellarix" -v pbig_f="$PEAK_big_floor" -v pbig_c="$PEAK_big_copy" \
  -v pseq_v="${PEAK_seq_vellarix:-0}" -v pseq_c="${PEAK_seq_copy:-0}" \
  -v pconc_v="${PEAK_conc_vellarix:-0}" -v pconc_c="${PEAK_conc_copy:-0}" '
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
BEGIN {
  printf "Vellarix benchmark: output files in %s (%s); %d s in all\n\n", dir, fs, elapsed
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
}'

for Log in "$WORK/vellarix.err" "$WORK/floor.err" "$WORK/copy.err"; do
  if [[ -s $Log ]]; then
    echo
    echo "standard error of $(basename "$Log" .err):"
    cat "$Log"
  fi
done
