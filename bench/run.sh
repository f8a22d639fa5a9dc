#!/bin/sh
# Builds the benchmarks optimised and without sanitizers (the bench preset)
# and runs them in full.
set -eu
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target bench_config_text -j 2
cmake --build --preset bench --target bench_session -j 2
cmake --build --preset bench --target bench_proxy -j 2
cmake --build --preset bench --target bench_process_start -j 2
cmake --build --preset bench --target bench_service -j 2
# The plugin's benchmark drives the host program through tests/plugin's
# machines, which the tree then builds.
cmake --preset bench -DBUILD_TESTING=ON >/dev/null
cmake --build --preset bench --target bench_plugin -j 2
