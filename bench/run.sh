#!/usr/bin/env bash
# The endpoint's benchmark: throughput, job rate and peak memory of vellarix,
# side by side with a plain loopback-to-file copier (vxload copy) fed by the
# same sender.
#
#   bash bench/run.sh
#
# Uses an already built program: $VELLARIX (default build/vellarix) and
# $VXLOAD (default build/bench/vxload). $BENCH_TMP picks where the temporary
# directory, and so the output files, go (default /tmp). $REPS sets how many
# timed runs each figure takes (default 5); the median is shown. Each server
# first takes one untimed run of the scenario: freshly touched memory can be
# far slower than reused memory (a virtual machine that hands freed pages
# back to its host, for one), so that first run is printed on its own as
# "cold".
#
# Vellarix is started afresh for each scenario, so each peak RSS (VmHWM) is
# that scenario's own, and stopped by its PID with SIGTERM.
#
# The file system counts: ext4 (without noauto_da_alloc) writes a file back
# to disk as soon as it is closed after being truncated to zero, which both
# servers do for every job, so there the small-job rate measures the disk.
# BENCH_TMP=/dev/shm measures the programs alone.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VELLARIX=${VELLARIX:-$ROOT/build/vellarix}
VXLOAD=${VXLOAD:-$ROOT/build/bench/vxload}
REPS=${REPS:-5}
[[ $REPS =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: REPS must be a positive number" >&2; exit 1; }
TIMEOUT=120

for Exe in "$VELLARIX" "$VXLOAD"; do
  [[ -x $Exe ]] || { echo "run.sh: $Exe is not built" >&2; exit 1; }
done

WORK=$(mktemp -d "${BENCH_TMP:-/tmp}/vxbench.XXXXXX")
SERVER_PID=""

stop_server() {
  if [[ -n $SERVER_PID ]]; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    local Rc=0
    wait "$SERVER_PID" 2>/dev/null || Rc=$?
    [[ $Rc -eq 0 ]] || echo "run.sh: server $SERVER_PID ended with status $Rc" >&2
    SERVER_PID=""
  fi
}
cleanup() {
  stop_server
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

START=$(date +%s)
# The servers take turns scenario by scenario, so both meet similar conditions.
for Server in vellarix copy; do
  scenario big "$Server" mib_per_s "--size 1G --id @LAST@" -- send @PORT@ 1G
done
for Server in vellarix copy; do
  scenario seq "$Server" jobs_per_s "--size 4K --id $((REPS * 100000 + 1999))" -- seq @PORT@ 2000 4K
done
# All 200 jobs are fully received before any is closed, so vellarix holds
# them all at once. The copier takes one connection at a time: all 200 are
# opened, then each is sent and closed in turn.
scenario conc vellarix seconds "--size 1M" -- conc @PORT@ 200 1M --drain
scenario conc copy seconds "--size 1M" -- conc @PORT@ 200 1M --one-by-one
ELAPSED=$(($(date +%s) - START))

FS=$({ findmnt -n -o FSTYPE -T "$WORK" 2>/dev/null || stat -f -c %T "$WORK"; } | head -n 1)
awk -v fs="$FS" -v dir="$WORK" -v reps="$REPS" -v elapsed="$ELAPSED" \
  -v big_v="$RESULT_big_vellarix" -v big_c="$RESULT_big_copy" \
  -v bigcold_v="$COLD_big_vellarix" -v bigcold_c="$COLD_big_copy" \
  -v seq_v="$RESULT_seq_vellarix" -v seq_c="$RESULT_seq_copy" \
  -v seqcold_v="$COLD_seq_vellarix" -v seqcold_c="$COLD_seq_copy" \
  -v conc_v="$RESULT_conc_vellarix" -v conc_c="$RESULT_conc_copy" \
  -v conccold_v="$COLD_conc_vellarix" -v conccold_c="$COLD_conc_copy" \
  -v pbig_v="$PEAK_big_vellarix" -v pbig_c="$PEAK_big_copy" \
  -v pseq_v="$PEAK_seq_vellarix" -v pseq_c="$PEAK_seq_copy" \
  -v pconc_v="$PEAK_conc_vellarix" -v pconc_c="$PEAK_conc_copy" '
function verdict(ok) { return ok ? "MET" : "MISSED" }
function rss(name, peak, held, copy,   limit) {
  limit = 1.15 * held + 10240
  # The ratio says little while the fixed 10 MiB dominates the limit.
  printf "%-28s %10.1f %12.3f %14.1f %10s   %-7s %10.1f\n", name, peak / 1024, held / 1024, limit / 1024,
    (held >= 102400 ? sprintf("%.3f", peak / held) : "-"), verdict(peak <= limit), copy / 1024
}
BEGIN {
  printf "Vellarix benchmark: output files in %s (%s); median of %d timed runs after one cold run; %d s in all\n\n",
    dir, fs, reps, elapsed
  printf "%-34s %11s %11s %8s   %-26s %s\n", "scenario", "vellarix", "plain copy", "speed", "target", "result"
  printf "%-34s %11.1f %11.1f %7.2fx   %-26s %s\n", "1 GiB job, MiB/s", big_v, big_c, big_v / big_c,
    ">= 0.90x plain copy", verdict(big_v >= 0.9 * big_c)
  printf "%-34s %11.1f %11.1f %7.2fx\n", "  cold (first job after start)", bigcold_v, bigcold_c, bigcold_v / bigcold_c
  printf "%-34s %11.0f %11.0f %7.2fx   %-26s %s\n", "2000 x 4 KiB sequential, jobs/s", seq_v, seq_c, seq_v / seq_c,
    ">= 8000 jobs/s", verdict(seq_v >= 8000)
  printf "%-34s %11.0f %11.0f %7.2fx\n", "  cold", seqcold_v, seqcold_c, seqcold_v / seqcold_c
  printf "%-34s %11.3f %11.3f %7.2fx   %-26s\n", "200 x 1 MiB concurrent, seconds", conc_v, conc_c, conc_c / conc_v,
    "(none; copier: one by one)"
  printf "%-34s %11.3f %11.3f %7.2fx\n", "  cold", conccold_v, conccold_c, conccold_c / conccold_v
  printf "\n(speed: vellarix relative to the plain copy, higher is faster; times run from the first connect until\n"
  printf " the output file holds the last job, or for the concurrent jobs until every connection was closed\n"
  printf " by the server after delivering its job)\n\n"
  printf "%-28s %10s %12s %14s %10s   %-7s %10s\n", "peak RSS (VmHWM), MiB", "vellarix", "held in jobs",
    "1.15*held+10", "ratio", "result", "plain copy"
  rss("1 GiB job", pbig_v, 1048576, pbig_c)
  rss("2000 x 4 KiB sequential", pseq_v, 4, pseq_c)
  rss("200 x 1 MiB concurrent", pconc_v, 204800, pconc_c)
}'

for Log in "$WORK/vellarix.err" "$WORK/copy.err"; do
  if [[ -s $Log ]]; then
    echo
    echo "standard error of $(basename "$Log" .err):"
    cat "$Log"
  fi
done
