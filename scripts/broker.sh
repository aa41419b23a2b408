#!/usr/bin/env bash
# Runs the end-to-end suites of the default preset's build against dbus-broker,
# the second implementation of the bus, instead of the dbus-daemon that the
# harness starts for each test:
#
#   bash scripts/broker.sh [SUITE...]
#
# dbus-broker runs without systemd only in a private mount namespace: a tmpfs
# on /run/systemd holds the journal socket that it logs to (a small collector
# writes what arrives to a file), and its launcher gets the listening socket
# by socket activation. The suites reach it through TARVIK_TEST_BUS_ADDRESS,
# which makes the harness use that bus rather than start its own; they run
# one after the other, since every test of them uses the same bus names.
# Before the suites, the script shows that the broker answers, which program
# serves the bus, and that tarvik-sim owns and serves its name there. Logs
# stay in build/default/broker/.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source "$root/tests/support/private-bus.sh"

default_suites=(core_test bus_calls_test capability_test stream_test fault_test soak_test)
# Tests that stop or restart the bus cannot run on one that they share.
excluded="NoProvider.WithoutABusEveryCallFailsSilently:NoBus.*:Soak.BusRestartedUnderAReconnectingSubscription"
build="build/default"
logs="$build/broker"

if [ "${1:-}" != "--in-namespace" ]; then
    if ! grep -q TARVIK_TEST_BUS_ADDRESS tests/support/private_bus.cpp; then
        echo "broker.sh: the harness does not read TARVIK_TEST_BUS_ADDRESS, so the suites" \
            "would test their own dbus-daemon" >&2
        exit 1
    fi
    suites=("$@")
    if [ ${#suites[@]} -eq 0 ]; then
        suites=("${default_suites[@]}")
    fi
    bash scripts/install-deps.sh test broker
    cmake --preset default -DTARVIK_BUILD_TESTS=ON >/dev/null
    cmake --build --preset default -j"$(nproc)" --target tarvik-sim "${suites[@]}" >/dev/null
    rm -rf "$logs"
    mkdir -p "$logs"
    exec unshare --mount --propagation private bash "$0" --in-namespace "${suites[@]}"
fi
shift
suites=("$@")

# From here on in the private mount namespace: what is mounted goes with it.
work=$(mktemp -d /tmp/tarvik-broker-XXXXXX)
started=()
cleanup() {
    local pid
    for pid in "${started[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Waits for the one line that a helper writes to `fifo` once it is ready.
await_line() {
    local fifo=$1 what=$2 line=""
    if ! read -r -t 10 line <>"$fifo" || [ -z "$line" ]; then
        echo "broker.sh: $what did not get ready" >&2
        return 1
    fi
}

mkdir -p /run/systemd
mount -t tmpfs -o mode=0755 tmpfs /run/systemd
mkdir /run/systemd/journal

# The journal socket: every datagram is appended to the log, one per entry.
mkfifo "$work/journal.ready"
python3 -c '
import socket, sys
journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
journal.bind("/run/systemd/journal/socket")
with open(sys.argv[2], "w") as ready:
    ready.write("ready\n")
with open(sys.argv[1], "ab", buffering=0) as log:
    while True:
        log.write(journal.recv(1 << 20) + b"\n\n")
' "$logs/journal.log" "$work/journal.ready" &
started+=($!)
await_line "$work/journal.ready" "the journal collector"

socket_path="$work/bus"
address="unix:path=$socket_path"
# dbus-broker-launch takes its socket from the caller and ignores the
# address in the configuration.
private_bus_config "$work/bus.conf" "unix:path=/nonexistent/tarvik-broker"

# Socket activation by hand: the socket listens before the launcher starts, so
# clients may connect at once; it arrives as descriptor 3 with LISTEN_FDS=1
# and LISTEN_PID naming the launcher, which replaces this process. The
# launcher itself connects to the bus it runs, at the system bus address.
mkfifo "$work/bus.ready"
python3 -c '
import os, socket, sys
path, ready, config, log = sys.argv[1:5]
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(path)
listener.listen(4096)
os.dup2(listener.fileno(), 3)
os.set_inheritable(3, True)
os.environ.update(LISTEN_FDS="1", LISTEN_PID=str(os.getpid()),
                  DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + path)
output = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
os.dup2(output, 1)
os.dup2(output, 2)
with open(ready, "w") as signal:
    signal.write("listening\n")
os.execvp("dbus-broker-launch",
          ["dbus-broker-launch", "--scope=system", "--config-file=" + config])
' "$socket_path" "$work/bus.ready" "$work/bus.conf" "$logs/broker.log" &
started+=($!)
await_line "$work/bus.ready" "dbus-broker-launch"
export DBUS_SYSTEM_BUS_ADDRESS="$address"

# The bus answers, and it is the broker that answers.
bus_id=$(busctl --address="$address" call org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus GetId)
bus_pid=$(busctl --address="$address" call org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus GetConnectionUnixProcessID s org.freedesktop.DBus | awk '{print $2}')
bus_program=$(cat "/proc/$bus_pid/comm")
echo "bus $address: id ${bus_id#s }, served by process $bus_pid ($bus_program)"
case $bus_program in
dbus-broker*) ;;
*)
    echo "broker.sh: the bus is served by $bus_program, not by dbus-broker" >&2
    exit 1
    ;;
esac

# tarvik-sim owns its name there and answers through it.
mkfifo "$work/sim.ready"
"$build/sim/tarvik-sim" --channels 4,7 >"$work/sim.ready" 2>"$logs/tarvik-sim.log" &
sim=$!
started+=("$sim")
await_line "$work/sim.ready" "tarvik-sim"
owner=$(busctl --address="$address" call org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus GetNameOwner s com.ostrel.Plenvora1)
owner_pid=$(busctl --address="$address" call org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus GetConnectionUnixProcessID s com.ostrel.Plenvora1 | awk '{print $2}')
channels=$(busctl --address="$address" call com.ostrel.Plenvora1 /com/ostrel/Plenvora1 \
    com.ostrel.Plenvora1.Scene GetSupportedChannels)
echo "com.ostrel.Plenvora1: owner ${owner#s }, process $owner_pid (tarvik-sim $sim);" \
    "GetSupportedChannels -> $channels"
if [ "$owner_pid" != "$sim" ] || [ "$channels" != "ai 2 4 7" ]; then
    echo "broker.sh: tarvik-sim is not served as expected on the broker" >&2
    exit 1
fi
kill "$sim"
wait "$sim" || true

failed=()
for suite in "${suites[@]}"; do
    status=0
    TARVIK_TEST_BUS_ADDRESS="$address" timeout --kill-after=30 900 \
        "$build/tests/$suite" --gtest_filter="-$excluded" >"$logs/$suite.out" 2>&1 || status=$?
    summary=$(grep -E "^\[  (PASSED|FAILED)  \]|^\[==========\] [0-9]+ tests? from" \
        "$logs/$suite.out" | tr '\n' ' ' || true)
    echo "$suite: exit $status; $summary"
    if [ $status -ne 0 ]; then
        failed+=("$suite")
        grep -E "^\[  FAILED  \]" "$logs/$suite.out" || true
    fi
done

echo
if [ ${#failed[@]} -ne 0 ]; then
    echo "broker.sh: failed on dbus-broker: ${failed[*]} (logs in $logs)"
    exit 1
fi
echo "broker.sh: ${#suites[@]} suites passed on dbus-broker (tests that stop the bus left out:" \
    "$excluded)"
