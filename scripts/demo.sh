#!/usr/bin/env bash
# Sets up a simulated Windows machine and runs the engine's pieces on an
# example configuration: client meta, VPN-mode rewriting, xray's configuration
# test (Debian's v2ray behind the Xray command-line adapter), a hidden command
# and the tunnel log.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target engine_demo norvane_sim_tools xray_adapter

export NORVANE_SIM_ROOT=${NORVANE_SIM_ROOT:-$PWD/build/demo-machine}
sim=build/linux/tools/norvane-sim
xray='C:\Program Files\Norvane\xray\xray.exe'
"$sim" init
"$sim" place "$xray" build/linux/tests/bin/xray
build/linux/examples/engine_demo examples/vpn_config.json "$xray"
echo "== tunnel log ($("$sim" path 'C:\ProgramData\Norvane\logs\tunnel.log'))"
"$sim" log
