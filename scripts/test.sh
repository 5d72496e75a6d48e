#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, then the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the Windows
# build under Wine (scripts/test-windows.sh), then the Debian packages
# (tests/package/package_test.sh). The whole tree is also built as a user or
# a distribution builds it (CMAKE_BUILD_TYPE=Release, -O3), where the
# optimiser sees further and warns about other things; that build must be
# free of warnings too (build-release, reused from run to run).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build
scripts/setup.sh build-asan -DVELLARIX_SANITIZE=ON
scripts/setup.sh build-release -DCMAKE_BUILD_TYPE=Release

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
ctest --test-dir build --output-on-failure -j2 || status=1
ctest --test-dir build-asan --output-on-failure -j2 || status=1
scripts/test-windows.sh || status=1
# The Debian packages: build, lintian, install, the service's command line,
# remove and purge (needs root; skipped otherwise).
tests/package/package_test.sh || status=1
# In continuous integration: a minute of each fuzzer.
if [[ "${CI:-}" == "true" ]]; then
  fuzz/run.sh 60 || status=1
fi
exit $status
