#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, then the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the Windows
# build under Wine (scripts/test-windows.sh), then the Debian packages
# (tests/package/package_test.sh). The whole tree is also built as a user or
# a distribution builds it (CMAKE_BUILD_TYPE=Release, -O3), where the
# optimiser sees further and warns about other things; that build must be
# free of warnings too (build-release, reused from run to run).
#
# Each stage's time is printed when it ends, and all of them with the total
# at the end (also when a build fails and ends the run early).
set -euo pipefail
cd "$(dirname "$0")/.."

RUN_START=$SECONDS
TIMES=()
report_times() {
  echo
  echo "Stage times:"
  local Line
  for Line in "${TIMES[@]}"; do echo "  $Line"; done
  printf '  %-24s %4dm%02ds\n' total $(((SECONDS - RUN_START) / 60)) $(((SECONDS - RUN_START) % 60))
}
trap report_times EXIT

# Runs one stage (a command) and notes its time; its status is the command's.
stage() {
  local Name="$1"
  shift
  local Start=$SECONDS Status=0
  "$@" || Status=$?
  local Took=$((SECONDS - Start)) Note=""
  ((Status == 0)) || Note="  (failed)"
  TIMES+=("$(printf '%-24s %4dm%02ds%s' "$Name" $((Took / 60)) $((Took % 60)) "$Note")")
  echo "== $Name: ${Took}s${Note}"
  return $Status
}

stage "setup, build" scripts/setup.sh build
stage "setup, build-asan" scripts/setup.sh build-asan -DVELLARIX_SANITIZE=ON
stage "setup, build-release" scripts/setup.sh build-release -DCMAKE_BUILD_TYPE=Release

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
stage "ctest, build" ctest --test-dir build --output-on-failure -j2 || status=1
stage "ctest, build-asan" ctest --test-dir build-asan --output-on-failure -j2 || status=1
stage "windows" scripts/test-windows.sh || status=1
# The Debian packages: build, lintian, install, the service's command line,
# remove and purge (needs root; skipped otherwise).
stage "package" tests/package/package_test.sh || status=1
# In continuous integration: a minute of each fuzzer.
if [[ "${CI:-}" == "true" ]]; then
  stage "fuzz" fuzz/run.sh 60 || status=1
else
  TIMES+=("$(printf '%-24s %s' fuzz 'skipped (CI=true runs it)')")
fi
exit $status
