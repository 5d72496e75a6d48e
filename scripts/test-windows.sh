#!/usr/bin/env bash
# Cross-builds vellarix.exe and its tests for 64-bit Windows with mingw-w64
# (build-windows/), then runs them under Wine: the unit tests, the program on
# 127.0.0.1, and its notification-area icon on a private X server. Each test
# uses the Wine prefix build-windows/wineprefix (made on first use) and ends
# the Wine processes of that prefix and its own X server when it is done.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
ctest --test-dir build-windows --output-on-failure
