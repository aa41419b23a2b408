#!/usr/bin/env bash
# A live stream from the simulated provider into a client, on a private bus
# daemon in a temporary folder. Everything it starts is stopped, and the
# folder removed, when it ends or on Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}

bash "$root/scripts/install-deps.sh"
cmake --preset default -S "$root" >/dev/null
cmake --build "$root/build/default" -j"$(nproc)" --target tarvik-sim minimal_client >/dev/null

folder=$(mktemp -d /tmp/tarvik-demo.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$folder"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cat >"$folder/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$folder/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$folder/bus.conf" --nofork --print-address=3 3>"$folder/address" &
pids+=($!)
for _ in $(seq 100); do [ -s "$folder/address" ] && break; sleep 0.05; done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$folder/bus"

"$root/build/default/sim/tarvik-sim" --channels 1 --size 1024 --rate 2000 >"$folder/sim.out" 2>"$folder/sim.log" &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$folder/sim.out" 2>/dev/null && break; sleep 0.05; done

echo "simulated provider on $DBUS_SYSTEM_BUS_ADDRESS; streaming for $seconds s"
"$root/build/default/examples/minimal_client" -1 3 "$seconds"
