#!/usr/bin/env bash
# Runs the Windows build's tests under Wine, headless and without standard
# input. A Wine prefix private to the build directory is prepared once
# (scripts/wine-prefix.sh); each test program runs in a copy of it
# (scripts/wine-run-test.sh), so several run at once: they mostly wait on
# child processes and timers, and more of them run than there are cores.
# Usage: scripts/wine-tests.sh [build-dir]   (default: build/windows)
# WINE_TEST_JOBS sets how many programs run at once.
set -euo pipefail

build_dir=$(cd "${1:-build/windows}" && pwd)
jobs=${WINE_TEST_JOBS:-$(($(nproc) * 2))}
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
export NORVANE_WINE_TEMPLATE="$build_dir/wineprefix"
export NORVANE_WINE_PREFIXES="$build_dir/wineprefixes"

bash "$(dirname "$0")/wine-prefix.sh" "$build_dir"
rm -rf "$NORVANE_WINE_PREFIXES"
mkdir -p "$NORVANE_WINE_PREFIXES"

ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" </dev/null
