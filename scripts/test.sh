#!/usr/bin/env bash
# The project's test command. On a fresh Debian 12 machine (as root) it
# installs what is missing, cross-builds for Windows and runs the Windows
# tests under Wine, runs the fuzz target and the benchmark briefly, and builds
# and runs the tests on the simulated Windows host (last, so that their ctest
# summary closes the output). Fails when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}

bash scripts/install-deps.sh

echo "== Windows: cross build and tests under Wine"
cmake --preset windows -DNORVANE_WARNINGS_AS_ERRORS=ON
cmake --build --preset windows -j "$jobs"
bash scripts/wine-tests.sh build/windows

echo "== fuzzing the configuration rewriting for ${fuzz_seconds}s"
bash fuzz/run.sh "$fuzz_seconds"

echo "== benchmarks"
bash bench/run.sh

echo "== simulated host: build and test"
cmake --preset linux -DNORVANE_WARNINGS_AS_ERRORS=ON
cmake --build --preset linux -j "$jobs"
ctest --preset linux -j "$jobs"
