#!/usr/bin/env bash
# The project's test command. On a fresh Debian 12 machine (as root) it
# installs what is missing, builds the simulated Windows host's tree and runs
# the tests on the simulated host, beside a brief fuzzing of the
# configuration rewriting and the pipe protocol and one run of each
# benchmark, while the Windows cross build and the Flutter package's plugin
# build (as an application would build it, against the stand-in embedding)
# run beside both at idle priority; then it runs the Windows tests under
# Wine. It closes with the
# time of each step and the simulated host's ctest summary. Fails when any
# step fails.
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
# The Windows cross build, its Wine prefix and the package build run beside
# the simulated host's build and tests in a session of their own at idle
# priority (SCHED_IDLE and the idle I/O class): they get only the processor
# time that the build's narrow end and the tests, which mostly wait on
# processes and timers, leave unused, and any waking build job or test takes
# the processor from them at once, so they slow neither the build nor a
# test's real-time limits.
windows_pid=
windows_log=build/windows-beside.log
windows_tenths=build/windows-beside.tenths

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
  if [ -n "$windows_pid" ]; then kill -- "-$windows_pid" 2>/dev/null || true; fi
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

# The Windows builds' own time goes to $windows_tenths.
start_windows_build_beside() {
  mkdir -p build
  rm -f "$windows_tenths"
  setsid chrt --idle 0 ionice -c 3 bash -c '
    set -euo pipefail
    start=${EPOCHREALTIME/./}
    cmake --preset windows -DNORVANE_WARNINGS_AS_ERRORS=ON >/dev/null
    cmake --build --preset windows -j "$1"
    bash scripts/wine-prefix.sh build/windows
    bash scripts/package-build.sh build/package "$1"
    echo $(((${EPOCHREALTIME/./} - start) / 100000)) >"$2"' windows-build "$jobs" "$windows_tenths" \
    >"$windows_log" 2>&1 &
  windows_pid=$!
}

finish_windows_build() {
  local status=0
  wait "$windows_pid" || status=$?
  windows_pid=
  cat "$windows_log"
  ((status == 0)) || return "$status"
  step_names+=("Windows: cross and package builds (beside)")
  step_tenths+=("$(cat "$windows_tenths")")
}

sim_build() {
  cmake --preset linux -DNORVANE_WARNINGS_AS_ERRORS=ON -DNORVANE_FUZZ_SECONDS="$fuzz_seconds" \
    >/dev/null
  cmake --build --preset linux -j "$jobs" --target norvane_test_programs
}

sim_tests() {
  ctest --preset linux -j "$test_jobs" 2>&1 | tee "$sim_test_log"
}

# The fuzzing and the benchmarks' single iterations mostly wait or keep one
# core busy: they run beside the tests, their output printed after them.
# What the tests do not run (the fuzz targets, the benchmarks, the examples)
# is built first, beside the tests at idle priority as the Windows build is;
# the runs themselves keep the normal priority, as the benchmarks' sessions
# hold the real-time limits the tests hold.
sim_tests_beside_fuzzing_and_benchmarks() {
  local beside_log=build/linux/beside-tests.log
  setsid bash -c '
    set -euo pipefail
    chrt --idle 0 ionice -c 3 cmake --build --preset linux -j "$1"
    cmake --build --preset linux --target fuzz_config_text fuzz_pipe_protocol bench_once' \
    beside-tests "$jobs" >"$beside_log" 2>&1 &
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
start_windows_build_beside
step "simulated host: configure, build the tests" sim_build
step "simulated host: tests, with fuzzing and benches" \
  sim_tests_beside_fuzzing_and_benchmarks
step "Windows: rest of the builds" finish_windows_build
step "Windows: tests under Wine" bash scripts/wine-tests.sh build/windows
