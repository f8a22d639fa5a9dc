#!/usr/bin/env bash
# Runs the Windows build's tests under Wine, headless and without standard
# input, in a Wine prefix private to the build directory.
# Usage: scripts/wine-tests.sh [build-dir]   (default: build/windows)
set -euo pipefail

build_dir=$(cd "${1:-build/windows}" && pwd)
export WINEPREFIX="$build_dir/wineprefix"
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY

# Wine's background processes start with the first program and inherit its
# standard handles; starting them here keeps them off the tests' output, and a
# persistent server keeps them running between one test program and the next.
mkdir -p "$WINEPREFIX"
wineserver -k >/dev/null 2>&1 || true
wineserver -w
wineserver -p
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 </dev/null
fi
wine cmd /c exit >/dev/null 2>&1 </dev/null

status=0
ctest --test-dir "$build_dir" --output-on-failure </dev/null || status=$?
wineserver -k || true
wineserver -w || true
exit "$status"
