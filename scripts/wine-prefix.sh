#!/usr/bin/env bash
# Prepares, once per build directory, the Wine prefix that
# scripts/wine-tests.sh copies for each test program, headless and without
# standard input.
# Usage: scripts/wine-prefix.sh [build-dir]   (default: build/windows)
set -euo pipefail

build_dir=$(cd "${1:-build/windows}" && pwd)
template="$build_dir/wineprefix"
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$template/system.reg" ]; then
  mkdir -p "$template"
  WINEPREFIX=$template wineboot --init >/dev/null 2>&1 </dev/null
  WINEPREFIX=$template wineserver -w
fi
