#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# any is missing (run as root on Debian 12).
set -euo pipefail

required_packages=(
  cmake ninja-build g++ make libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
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

# The MinGW compiler links with LLD (much faster than GNU ld for the
# statically linked test programs) when -fuse-ld=lld finds its linker under
# the name GCC looks for: the GNU linker's path with ".lld" appended.
mingw_lld=/usr/bin/x86_64-w64-mingw32-ld.lld
if [ -x /usr/bin/ld.lld-14 ] && [ ! -e "$mingw_lld" ] && [ -w /usr/bin ]; then
  ln -sfn ld.lld-14 "$mingw_lld"
fi
