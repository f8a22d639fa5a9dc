#!/usr/bin/env bash
# Builds the Flutter package's windows/CMakeLists.txt as a Flutter
# application adds a plugin, with the stand-in embedding in Flutter's place
# (tests/package), cross-compiled with MinGW-w64, and checks that the plugin
# library exports the registration function the generated registrant calls.
# Usage: scripts/package-build.sh [build-dir] [jobs]   (default: build/package)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build/package}
jobs=${2:-$(nproc)}
cmake -S tests/package -B "$build_dir" -G Ninja --toolchain "$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target tavilo_plugin -j "$jobs"
library=$(find "$build_dir/plugins/tavilo" -maxdepth 1 -name '*tavilo_plugin.dll')
exports=$(x86_64-w64-mingw32-objdump -p "$library")
if [[ $exports != *TaviloPluginRegisterWithRegistrarP29FlutterDesktopPluginRegistrar* ]]; then
  echo "$library exports no TaviloPluginRegisterWithRegistrar"
  exit 1
fi
echo "package: $library exports TaviloPluginRegisterWithRegistrar"
