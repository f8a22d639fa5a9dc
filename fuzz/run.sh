#!/bin/sh
# Builds the fuzz preset and runs the configuration-text fuzzer briefly.
# Usage: fuzz/run.sh [seconds]   (default 60)
set -eu
cd "$(dirname "$0")/.."
cmake --preset fuzz -DNORVANE_FUZZ_SECONDS="${1:-60}" >/dev/null
cmake --build --preset fuzz --target fuzz_config_text -j 2
