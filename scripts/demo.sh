#!/usr/bin/env bash
# Brings a VPN session up on a fresh simulated Windows machine through the
# real proxy core and takes it down again. The machine is laid out as the
# product lies: the demo program as C:\Program Files\Norvane\norvane.exe,
# and in its xray folder the test core as xray.exe (Debian's v2ray behind the
# Xray command-line adapter), the tun2socks stand-in and the sim's
# wintun.dll, so that the stop's search for stray engine programs below the
# executable's folder finds them. A v2ray on 127.0.0.3 is the
# VPN server and a small HTTP server on 127.0.0.4 stands for the internet.
# While the tunnel is up the script shows the machine's adapters, routes,
# DNS and firewall rules, moves some traffic through the SOCKS inbound, and
# the demo prints the counters and a delay; after the stop it shows the
# machine again. Then a proxy-only session of the same server runs behind the
# system proxy of the user's account, whose settings (an auto-config script
# to begin with) the script shows before, during and after it. Last, the
# tunnel service, installed as the service "NorvaneTunnel" and run by hand
# with --console, takes a VPN session of the same server through its pipe
# from a small client placed beside it, and the machine is shown restored
# after its stop.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" \
  --target session_demo proxy_demo norvane_sim_tools xray_adapter tun2socks_standin \
  tunnel_service norvane_ipc_client norvane_host tavilo_windows_plugin

build=$PWD/build/linux
export NORVANE_SIM_ROOT=$PWD/build/demo-machine
export NORVANE_SIM_ACCOUNT=admin
sim=$build/tools/norvane-sim
work=$NORVANE_SIM_ROOT/demo
rm -rf "$NORVANE_SIM_ROOT"
"$sim" init >/dev/null
mkdir -p "$work/internet"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
socks_port=$(free_port)
server_port=$(free_port)
web_port=$(free_port)

# The VPN server and the internet, ended with the script.
sed "s/10443/$server_port/" examples/proxy_server.json >"$work/proxy_server.json"
v2ray -config "$work/proxy_server.json" >"$work/proxy_server.log" 2>&1 &
server_pid=$!
head -c 262144 /dev/urandom >"$work/internet/payload.bin"
python3 -m http.server "$web_port" --bind 127.0.0.4 --directory "$work/internet" \
  >"$work/internet.log" 2>&1 &
web_pid=$!
# Ends what the script started, also when a step fails: the servers, the
# tunnel service's console run and its session's owner, and the installed
# service, which the application may have started.
owner_pid=
service_pid=
end_started() {
  kill $server_pid $web_pid $owner_pid $service_pid 2>/dev/null || true
  "$sim" service stop NorvaneTunnel >/dev/null 2>&1 || true
}
trap end_started EXIT

product='C:\Program Files\Norvane'
engine="$product\\xray"
"$sim" place "$product\\norvane.exe" "$build/examples/session_demo" >/dev/null
"$sim" place "$engine\\xray.exe" "$build/tests/bin/xray" >/dev/null
"$sim" place "$engine\\tun2socks.exe" "$build/tests/bin/tun2socks_standin.exe" >/dev/null
"$sim" library "$engine\\wintun.dll" wintun >/dev/null
: >"$("$sim" path "$engine\\geoip.dat")"
: >"$("$sim" path "$engine\\geosite.dat")"
"$sim" name set panel.norvane.example 203.0.113.10 >/dev/null
"$sim" name set example.org 203.0.113.11 >/dev/null
sed -e "s/10808/$socks_port/g" -e "s/10443/$server_port/" examples/vpn_config.json \
  >"$work/vpn_config.json"

show_machine() {
  echo "-- adapters"
  "$sim" adapters
  echo "-- IPv4 routes"
  "$sim" routes | sed -n '/IPv4 Route Table/,/IPv6 Route Table/p' | grep -v 'IPv6 Route Table'
  echo "-- firewall rules"
  "$sim" firewall
  echo "-- WFP filters"
  "$sim" wfp show | grep -E '^(filter|provider|sublayer)' || true
}

echo "== the machine before the session"
show_machine
echo "== engine progress lines go to $work/engine.log"
coproc DEMO {
  cd "$("$sim" path "$product")"
  exec "$("$sim" path "$product\\norvane.exe")" "$work/vpn_config.json" \
    "http://127.0.0.4:$web_port/" 2>"$work/engine.log"
}
demo_pid=$DEMO_PID
while IFS= read -r line <&"${DEMO[0]}"; do
  echo "$line"
  case "$line" in
    "== tunnel up"*)
      # DNS leak protection follows the ready tunnel.
      for _ in $(seq 100); do
        "$sim" log | grep -q "dns-leak: Norvane OS DNS set to" && break
        sleep 0.2
      done
      show_machine
      echo "-- moving traffic through the SOCKS inbound on 127.0.0.1:$socks_port"
      for _ in 1 2 3; do
        curl -s -o /dev/null -w '   GET payload.bin: %{http_code}, %{size_download} bytes\n' \
          --socks5-hostname "127.0.0.1:$socks_port" "http://127.0.0.4:$web_port/payload.bin"
      done
      echo go >&"${DEMO[1]}"
      ;;
    "== stopped"*)
      echo "== the machine after the session"
      show_machine
      echo go >&"${DEMO[1]}"
      ;;
  esac
done
wait "$demo_pid"
echo "== tunnel log ($("$sim" path 'C:\ProgramData\Norvane\logs\tunnel.log'))"
"$sim" log

echo
echo "== proxy-only mode: the same server behind the account's system proxy"
proxy_port=$(free_port)
sed -e "s/10808/$proxy_port/g" -e "s/10443/$server_port/" examples/proxy_config.json \
  >"$work/proxy_config.json"
"$sim" place "$product\\norvane.exe" "$build/examples/proxy_demo" >/dev/null
"$sim" proxy-set user pac http://wpad.norvane.example/proxy.pac >/dev/null
echo "-- the user's proxy settings before the session"
"$sim" proxy user
echo "== engine progress lines go to $work/proxy_engine.log"
coproc PROXY {
  cd "$("$sim" path "$product")"
  exec "$("$sim" path "$product\\norvane.exe")" "$work/proxy_config.json" \
    "http://127.0.0.4:$web_port/" 2>"$work/proxy_engine.log"
}
proxy_pid=$PROXY_PID
while IFS= read -r line <&"${PROXY[0]}"; do
  echo "$line"
  case "$line" in
    "== proxy ready"*)
      echo "-- the user's proxy settings during the session"
      "$sim" proxy user
      echo "-- moving traffic through the SOCKS inbound on 127.0.0.1:$proxy_port"
      for _ in 1 2 3; do
        curl -s -o /dev/null -w '   GET payload.bin: %{http_code}, %{size_download} bytes\n' \
          --socks5-hostname "127.0.0.1:$proxy_port" "http://127.0.0.4:$web_port/payload.bin"
      done
      echo go >&"${PROXY[1]}"
      ;;
    "== stopped"*)
      echo "-- the user's proxy settings after the session"
      "$sim" proxy user
      echo go >&"${PROXY[1]}"
      ;;
  esac
done
wait "$proxy_pid"

echo
echo "== the tunnel service: $product\\tunnel_service.exe --console"
"$sim" place "$product\\tunnel_service.exe" "$build/service/tunnel_service.exe" >/dev/null
"$sim" place "$product\\norvane_ipc_client.exe" "$build/tests/bin/norvane_ipc_client.exe" >/dev/null
"$sim" place 'C:\Users\me\vpn_config.json' "$work/vpn_config.json" >/dev/null
"$sim" service install NorvaneTunnel "$product\\tunnel_service.exe" --display "Norvane Tunnel" \
  >/dev/null
"$sim" service show NorvaneTunnel
ipc_client=$("$sim" path "$product\\norvane_ipc_client.exe")
client() {
  "$ipc_client" "$@"
}
console_in=$work/console.in
rm -f "$console_in"
mkfifo "$console_in"
(
  cd "$("$sim" path "$product")"
  exec "$("$sim" path "$product\\tunnel_service.exe")" --console <"$console_in" \
    >"$work/console.out" 2>"$work/service_engine.log"
) &
service_pid=$!
exec {console}>"$console_in"
echo "-- ping: $(client ping)"
protected_before=$("$sim" log | grep -c "dns-leak: Norvane OS DNS set to" || true)
# The client that starts the session is its owner and stays while it runs:
# when it ends, the service stops the tunnel.
"$ipc_client" start vpn 'C:\Users\me\vpn_config.json' 600000 >"$work/owner.out" &
owner_pid=$!
for _ in $(seq 600); do
  client status | grep -q ' tunnel=1 ' && break
  sleep 0.2
done
# DNS leak protection follows the ready tunnel: its line, once more than the
# first session's.
for _ in $(seq 100); do
  (($("$sim" log | grep -c "dns-leak: Norvane OS DNS set to") > protected_before)) && break
  sleep 0.2
done
echo "-- start: $(head -n1 "$work/owner.out")"
show_machine
for _ in 1 2 3; do
  curl -s -o /dev/null -w '   GET payload.bin: %{http_code}, %{size_download} bytes\n' \
    --socks5-hostname "127.0.0.1:$socks_port" "http://127.0.0.4:$web_port/payload.bin"
done
echo "-- status: $(client status)"
echo "-- stop: $(client stop)"
kill "$owner_pid" 2>/dev/null || true
wait "$owner_pid" 2>/dev/null || true
owner_pid=
echo >&"$console"
exec {console}>&-
wait "$service_pid"
service_pid=
rm -f "$console_in"
echo "== the machine after the service's session"
show_machine
"$sim" dns
echo "== the service's lines of the tunnel log"
"$sim" log | sed -n '/NorvaneTunnel console mode/,$p' | grep -Ev "IPC server command 4|IPC ping"

# The application as a user meets it: norvane.exe (the host program standing
# in for the Flutter application) with tavilo_windows_plugin.dll, driven
# through the method channel "tavilo" and watching "tavilo/status".
"$sim" place "$product\\norvane.exe" "$build/embedding/norvane" >/dev/null
"$sim" place "$product\\tavilo_windows_plugin.dll" "$build/plugin/tavilo_windows_plugin.so" >/dev/null
# A file's text as a JSON string.
json_text() {
  python3 -c 'import json, sys; print(json.dumps(open(sys.argv[1]).read()))' "$1"
}
config_arg=$(json_text "$work/vpn_config.json")
# Proxy-only mode takes the proxy-only session's configuration, whose SOCKS
# inbound the engine finds by its tag "in_proxy".
proxy_config_arg=$(json_text "$work/proxy_config.json")
probe_url="http://127.0.0.4:$web_port/"

# run_application ACCOUNT: one session, then proxy-only mode, then stop.
run_application() {
  coproc APP {
    cd "$("$sim" path "$product")"
    NORVANE_SIM_ACCOUNT=$1 exec "$("$sim" path "$product\\norvane.exe")" 2>>"$work/application.log"
  }
  local app_pid=$APP_PID
  # say LINE: sends the line, printed with the configurations' texts left out.
  say() {
    local shown=${1//"$config_arg"/'"<vpn_config.json>"'}
    echo "   > ${shown//"$proxy_config_arg"/'"<proxy_config.json>"'}"
    echo "$1" >&"${APP[1]}"
  }
  # await TEXT [EVENTS]: prints replies and events until a line holds TEXT.
  await() {
    local line
    while IFS= read -r line <&"${APP[0]}"; do
      case "$line" in
        reply*|event*|"host: "*) echo "   $line" ;;
        *) echo "$line" >>"$work/application.log" ;;
      esac
      case "$line" in *"$1"*) return 0 ;; esac
    done
    return 1
  }
  await "host: ready"
  say "listen"
  await "stream listen"
  say "call 1 startVless {\"remark\":\"demo\",\"config\":$config_arg}"
  await "reply 1"
  await '"CONNECTED"'
  echo "-- moving traffic through the SOCKS inbound on 127.0.0.1:$socks_port"
  for _ in 1 2 3; do
    curl -s -o /dev/null -w '   GET payload.bin: %{http_code}, %{size_download} bytes\n' \
      --socks5-hostname "127.0.0.1:$socks_port" "http://127.0.0.4:$web_port/payload.bin"
  done
  await '"CONNECTED"'
  await '"CONNECTED"'
  say "call 2 getConnectedServerDelay {\"url\":\"$probe_url\"}"
  await "reply 2"
  say "call 3 getVpnTunnelState"
  await "reply 3"
  echo "-- switching to proxy-only mode"
  say "call 4 restartVless {\"remark\":\"demo\",\"config\":$proxy_config_arg,\"proxy_only\":true}"
  await "reply 4"
  await '"CONNECTED"'
  echo "-- the account's system proxy:"
  "$sim" proxy user 2>/dev/null | sed 's/^/   /' || true
  say "call 5 stopVless"
  await "reply 5"
  say "quit"
  await "host: exit"
  wait "$app_pid"
}

# The application runs in-process only while no service is installed.
"$sim" service remove NorvaneTunnel >/dev/null
echo "== the application in-process (elevated, no service installed)"
run_application admin
echo "== the machine after the application"
show_machine

echo "== the tunnel service installed and running; the application as a standard user"
"$sim" service install NorvaneTunnel "$product\\tunnel_service.exe" --display "Norvane Tunnel" \
  >/dev/null
"$sim" service start NorvaneTunnel >/dev/null
run_application user
"$sim" service stop NorvaneTunnel >/dev/null
echo "== the machine after the service's session"
show_machine
