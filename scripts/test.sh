#!/usr/bin/env bash
# The project's test command. On a fresh Debian 12 machine (as root) it
# installs what is missing, cross-builds for Windows and runs the Windows
# tests under Wine, builds the Flutter package's plugin as an application
# would (against the stand-in embedding), then builds the simulated Windows host's tree and runs
# the tests on the simulated host, beside a brief fuzzing of the
# configuration rewriting and the pipe protocol and one run of each
# benchmark. It closes with the time of each step and the simulated host's
# ctest summary. Fails when any step fails.
#
# JOBS sets the build's parallelism (default: the core count), TEST_JOBS the
# number of simulated-host tests run at once, FUZZ_SECONDS the fuzzing time.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
# Many tests wait on child processes, pipes and timers rather than compute
# (a session's case keeps about half a core busy), so three run for each
# core; not many more, as some hold real-time limits (a command's 1200 ms)
# that a starved child misses.
test_jobs=${TEST_JOBS:-$((jobs * 3))}
fuzz_seconds=${FUZZ_SECONDS:-10}
sim_test_log=build/linux/ctest.log
# The fuzzing and benchmarks run beside the tests in a session of their own,
# ended with the run if it stops early.
beside_pid=

step_names=()
step_tenths=()
current_step=

now_tenths() {
  local micro=${EPOCHREALTIME/./}
  echo $((10#$micro / 100000))
}
run_start=$(now_tenths)

# step NAME COMMAND...: runs the command as one row of the closing table.
step() {
  current_step=$1
  shift
  echo "== $current_step"
  local start
  start=$(now_tenths)
  "$@"
  step_names+=("$current_step")
  step_tenths+=($(($(now_tenths) - start)))
  current_step=
}

print_row() {
  printf '%-48s %6d.%d\n' "$1" $(($2 / 10)) $(($2 % 10))
}

# The table, then the simulated host's ctest summary, so that the output
# still ends on it; a step that failed is named instead of timed.
close_run() {
  local status=$?
  if [ -n "$beside_pid" ]; then kill -- "-$beside_pid" 2>/dev/null || true; fi
  echo
  echo "== time of each step, in seconds (${jobs} build jobs)"
  local i
  for i in "${!step_names[@]}"; do print_row "${step_names[$i]}" "${step_tenths[$i]}"; done
  print_row total $(($(now_tenths) - run_start))
  if [ -n "$current_step" ]; then echo "failed: $current_step"; fi
  if [ -f "$sim_test_log" ]; then
    echo
    sed -n '/tests passed, /,$p' "$sim_test_log"
  fi
  exit "$status"
}

windows_build() {
  cmake --preset windows -DNORVANE_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build --preset windows -j "$jobs"
}

sim_build() {
  cmake --preset linux -DNORVANE_WARNINGS_AS_ERRORS=ON -DNORVANE_FUZZ_SECONDS="$fuzz_seconds" \
    >/dev/null
  cmake --build --preset linux -j "$jobs"
}

sim_tests() {
  ctest --preset linux -j "$test_jobs" 2>&1 | tee "$sim_test_log"
}

# The fuzzing and the benchmarks' single iterations mostly wait or keep one
# core busy: they run beside the tests, their output printed after them.
sim_tests_beside_fuzzing_and_benchmarks() {
  local beside_log=build/linux/beside-tests.log
  setsid cmake --build --preset linux --target fuzz_config_text fuzz_pipe_protocol bench_once \
    >"$beside_log" 2>&1 &
  beside_pid=$!
  local tests_status=0 beside_status=0
  sim_tests || tests_status=$?
  wait "$beside_pid" || beside_status=$?
  beside_pid=
  echo "== fuzzing and benchmarks (run beside the tests)"
  cat "$beside_log"
  if ((beside_status)); then echo "fuzzing or a benchmark failed"; fi
  ((tests_status == 0 && beside_status == 0))
}

trap close_run EXIT
rm -f "$sim_test_log"

step "dependencies" bash scripts/install-deps.sh
step "Windows: configure and cross build" windows_build
step "Windows: tests under Wine" bash scripts/wine-tests.sh build/windows
step "Windows: the Flutter package's plugin build" bash scripts/package-build.sh build/package "$jobs"
step "simulated host: configure and build" sim_build
step "simulated host: tests, with fuzzing and benches" \
  sim_tests_beside_fuzzing_and_benchmarks
