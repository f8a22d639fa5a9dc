#!/bin/sh
# Builds the fuzz targets in the simulated host's tree and runs each: the
# corpus replay, then fuzzing for the given time.
# Usage: fuzz/run.sh [seconds]   (default 60)
set -eu
cd "$(dirname "$0")/.."
cmake --preset linux -DNORVANE_FUZZ_SECONDS="${1:-60}" >/dev/null
cmake --build --preset linux --target fuzz_config_text -j 2
cmake --build --preset linux --target fuzz_pipe_protocol -j 2
