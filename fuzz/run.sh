#!/usr/bin/env bash
# Builds the fuzzers with clang and runs each for a while on a copy of its
# seed corpus, one after the other; fails when any of them finds a crash, a
# sanitizer report, a broken rule, a leak or a hang.
#
# Usage: fuzz/run.sh [seconds per fuzzer, default 60] [fuzzer ...]
# The build goes to build-fuzz (VELLARIX_FUZZ_BUILD to change it). An input
# that fails is kept in <build>/fuzz-artifacts/; replay it with
#   <build>/fuzz/<fuzzer> <file>
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH="${1:-60}"
shift || true
FUZZERS=("$@")
((${#FUZZERS[@]})) || FUZZERS=(fuzz_allow fuzz_ini fuzz_listener fuzz_trayicon)
BUILD_DIR="${VELLARIX_FUZZ_BUILD:-build-fuzz}"

CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" -G Ninja -DVELLARIX_WERROR=ON -DVELLARIX_FUZZ=ON -DVELLARIX_TESTS=OFF >/dev/null
ninja -C "$BUILD_DIR" "${FUZZERS[@]}"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
ARTIFACTS="$BUILD_DIR/fuzz-artifacts"
mkdir -p "$ARTIFACTS"
status=0
for F in "${FUZZERS[@]}"; do
  mkdir -p "$WORK/$F/corpus" "$WORK/$F/found"
  cp fuzz/corpus/"$F"/* "$WORK/$F/corpus/"
  if "$BUILD_DIR/fuzz/$F" -max_total_time="$SECONDS_EACH" -timeout=25 -print_final_stats=1 \
      -artifact_prefix="$WORK/$F/found/" "$WORK/$F/corpus" >"$WORK/$F/log" 2>&1; then
    Runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$WORK/$F/log")
    echo "$F: ${SECONDS_EACH} s, ${Runs:-?} executions, no finding"
  else
    status=1
    echo "$F: FAILED after at most ${SECONDS_EACH} s; the end of its log:"
    grep -v '^INFO:\|^#[0-9]' "$WORK/$F/log" | tail -n 40
    for Found in "$WORK/$F/found"/*; do
      [[ -e "$Found" ]] || continue
      cp "$Found" "$ARTIFACTS/$F-$(basename "$Found")"
      echo "$F: input kept as $ARTIFACTS/$F-$(basename "$Found")"
    done
  fi
done
exit $status
