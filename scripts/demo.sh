#!/usr/bin/env bash
# A live stream from the simulated provider into the command-line client, on
# a private bus daemon in a temporary folder: the service's channels, its
# classification table, then a few seconds of `tarvik stream` with its live
# status line. Everything it starts is stopped by PID, and the folder
# removed, when it ends or on Ctrl-C. The machine's own bus is never used.
# It installs the demo's packages only (scripts/install-deps.sh demo), and
# the build's output goes to build/logs/, shown when a step fails.
#   bash scripts/demo.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/tests/support/private-bus.sh"
# shellcheck source=scripts/steps.sh
source "$root/scripts/steps.sh"
seconds=${1:-5}

steps_begin demo "$root/build/logs"
bash "$root/scripts/install-deps.sh" demo
step "configuring build/default (cmake --preset default)" cmake --preset default -S "$root"
step "building tarvik-sim and tarvik-cli" \
    cmake --build "$root/build/default" -j"$(nproc)" --target tarvik-sim tarvik-cli
tarvik=$root/build/default/cli/tarvik
sim=$root/build/default/sim/tarvik-sim

folder=$(mktemp -d /tmp/tarvik-demo.XXXXXX)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$folder"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to five seconds for a file to hold a pattern.
wait_for() {
    local _
    for _ in $(seq 100); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "demo: $3 did not start; its output:" >&2
    cat "$1" "${4:-/dev/null}" >&2
    exit 1
}

# The peers run in sessions of their own, so that a Ctrl-C reaches only the
# client, which then unsubscribes from a provider that is still there.
start_private_bus "$folder" || exit 1
pids+=("$private_bus_pid")

setsid "$sim" --channels 1 --classes 0=unknown,1=car,2=truck,4=pedestrian --size 1024 --rate 2000 \
    >"$folder/sim.out" 2>"$folder/sim.log" &
pids+=($!)
wait_for "$folder/sim.out" ready "the simulated provider" "$folder/sim.log"

echo "demo: simulated provider on $DBUS_SYSTEM_BUS_ADDRESS"
echo
echo "\$ tarvik channels"
"$tarvik" channels
echo
echo "\$ tarvik classes"
"$tarvik" classes
echo
echo "\$ tarvik stream --bounding-box --duration $seconds"
"$tarvik" stream --bounding-box --duration "$seconds"
steps_end "done"
