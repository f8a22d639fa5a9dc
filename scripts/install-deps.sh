#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# any is missing (run as root on Debian 12).
set -euo pipefail

required_packages=(
  cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  clang-14 libclang-rt-14-dev lld-14 v2ray g++-mingw-w64-x86-64 wine wine64 curl python3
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
