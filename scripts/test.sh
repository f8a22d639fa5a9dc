#!/usr/bin/env bash
# The project's test command. On a fresh Debian 12 machine (as root) it
# installs what is missing, builds and runs the tests on the simulated Windows
# host, cross-builds for Windows and runs the Windows tests under Wine, and
# runs the fuzz target briefly. Fails when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}

required_packages=(
  cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  clang-14 libclang-rt-14-dev v2ray g++-mingw-w64-x86-64 wine wine64
)
missing=()
for package in "${required_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

echo "== simulated host: build and test"
cmake --preset linux -DNORVANE_WARNINGS_AS_ERRORS=ON
cmake --build --preset linux -j "$jobs"
ctest --preset linux -j "$jobs"

echo "== Windows: cross build and tests under Wine"
cmake --preset windows -DNORVANE_WARNINGS_AS_ERRORS=ON
cmake --build --preset windows -j "$jobs"
bash scripts/wine-tests.sh build/windows

echo "== fuzzing the configuration rewriting for ${fuzz_seconds}s"
cmake --preset fuzz -DNORVANE_WARNINGS_AS_ERRORS=ON
cmake --build --preset fuzz -j "$jobs"
bash fuzz/run.sh build/fuzz "$fuzz_seconds"

echo "== benchmarks build"
cmake --preset bench
cmake --build --preset bench -j "$jobs"
echo "== all tests passed"
