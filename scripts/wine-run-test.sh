#!/usr/bin/env bash
# Runs one Windows test program under Wine for ctest. Its output goes to a file
# that is printed when the program ends, because processes the program leaves
# behind keep its standard handles open: a child that outlives its parent by
# design, or the console host Wine gives every window-less console child,
# which stays when that child is terminated. On the runner's pipe they would
# hold the test open until its time-out.
#
# When scripts/wine-tests.sh runs the tests, each program gets a Wine prefix
# of its own under NORVANE_WINE_PREFIXES, a copy of the prepared prefix
# NORVANE_WINE_TEMPLATE: its own C: drive, registry and wineserver, so that
# programs run side by side without seeing each other's files, as each test
# on the simulated host has a machine of its own. The copy hard-links the
# Windows folder, which holds most of the prefix and which no test changes,
# and copies the rest. The program's wineserver and what it leaves running
# end with it.
# Usage: scripts/wine-run-test.sh program.exe [arguments...]
set -u
shopt -s dotglob

# copy_prefix FROM TO
copy_prefix() {
  local entry
  mkdir -p "$2/drive_c"
  for entry in "$1"/*; do
    [ "${entry##*/}" = drive_c ] || cp -a "$entry" "$2/"
  done
  for entry in "$1"/drive_c/*; do
    if [ "${entry##*/}" = windows ]; then
      cp -al "$entry" "$2/drive_c/"
    else
      cp -a "$entry" "$2/drive_c/"
    fi
  done
}

own_prefix=${NORVANE_WINE_TEMPLATE:+yes}
if [ -n "$own_prefix" ]; then
  export WINEPREFIX="$NORVANE_WINE_PREFIXES/$(basename "$1" .exe)"
  rm -rf "$WINEPREFIX"
  copy_prefix "$NORVANE_WINE_TEMPLATE" "$WINEPREFIX"
  # Wine's background processes start with the prefix's first program and
  # inherit its standard handles: started here, they stay off its output.
  wine cmd /c exit >/dev/null 2>&1 </dev/null
fi

output=$(mktemp)
wine "$@" >"$output" 2>&1 </dev/null
status=$?
cat "$output"
rm -f "$output"
if [ -n "$own_prefix" ]; then
  wineserver -k 2>/dev/null
  wineserver -w
fi
exit "$status"
