#!/usr/bin/env bash
# Runs one Windows test program under Wine for ctest. Its output goes to a file
# that is printed when the program ends, because processes the program leaves
# behind keep its standard handles open: a child that outlives its parent by
# design, or the console host Wine gives every window-less console child,
# which stays when that child is terminated. On the runner's pipe they would
# hold the test open until its time-out.
# Usage: scripts/wine-run-test.sh program.exe [arguments...]
set -u

output=$(mktemp)
wine "$@" >"$output" 2>&1 </dev/null
status=$?
cat "$output"
rm -f "$output"
exit "$status"
