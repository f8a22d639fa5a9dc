#!/bin/sh
# Builds the bench preset and runs the configuration-text benchmark.
set -eu
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target bench_config_text -j 2
