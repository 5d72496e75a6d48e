#!/usr/bin/env bash
# The long chaos run: a million jobs over about half an hour against one
# vellarix, with up to 1,000 connections at once (see chaos.cpp for the mix
# and the rules). It stops by itself: after the last job, or after
# $DURATION seconds of load if the program cannot keep the pace, and in any
# case within $DURATION + 15 minutes.
#
#   bash bench/chaos-long.sh
#
# Uses an already built program: $VELLARIX (default build/vellarix) and
# $VXCHAOS (default build/bench/vxchaos). $JOBS (1000000), $RATE (jobs per
# second, 560), $DURATION (1800), $CONCURRENCY (1000), $TIMEOUT (the
# program's TimeOut, 3), $SEED (1) change the run. The report goes to standard
# output and, with the per-half-second samples (series.csv) and the progress
# log, to $OUT (default /tmp/vxchaos-long.<date>). Exit code: vxchaos's
# (0 all rules held, 1 a rule was broken, 2 the tool failed).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VELLARIX=${VELLARIX:-$ROOT/build/vellarix}
VXCHAOS=${VXCHAOS:-$ROOT/build/bench/vxchaos}
JOBS=${JOBS:-1000000}
RATE=${RATE:-560}
DURATION=${DURATION:-1800}
CONCURRENCY=${CONCURRENCY:-1000}
TIMEOUT=${TIMEOUT:-3}
SEED=${SEED:-1}
OUT=${OUT:-/tmp/vxchaos-long.$(date +%Y%m%d-%H%M%S)}

for Exe in "$VELLARIX" "$VXCHAOS"; do
  [[ -x $Exe ]] || { echo "chaos-long.sh: $Exe is not built" >&2; exit 2; }
done
mkdir -p "$OUT"

# Private copies, so that a rebuild while the run goes on cannot mix versions.
cp "$VELLARIX" "$OUT/vellarix"
cp "$VXCHAOS" "$OUT/vxchaos"
# A sanitizer build of the program looks for its modules beside itself; a
# console run needs none, but keep them at hand.
cp "$(dirname "$VELLARIX")"/vellarix-*.so "$OUT/" 2>/dev/null || true

{
  echo "vellarix: $VELLARIX; repository $ROOT at $(cd "$ROOT" && git rev-parse --short HEAD 2>/dev/null || echo unknown)$(cd "$ROOT" && git diff --quiet HEAD -- src 2>/dev/null || echo ', src changed since')"
  echo "machine: $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "started: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
} | tee "$OUT/report.txt"

Status=0
timeout --signal=INT $((DURATION + 900)) "$OUT/vxchaos" --vellarix "$OUT/vellarix" \
  --jobs "$JOBS" --rate "$RATE" --duration "$DURATION" --concurrency "$CONCURRENCY" \
  --timeout "$TIMEOUT" --seed "$SEED" --burst-every 10 --progress 60 \
  --series "$OUT/series.csv" --dir "$OUT" 2> >(tee "$OUT/progress.log" >&2) | tee -a "$OUT/report.txt" || Status=$?
# With pipefail the status is vxchaos's (or timeout's 124).
echo "ended: $(date -u +%Y-%m-%dT%H:%M:%SZ), exit code $Status" | tee -a "$OUT/report.txt"
exit $Status
