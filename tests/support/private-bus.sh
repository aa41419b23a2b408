# shellcheck shell=bash
# Shell functions for a private dbus-daemon of type system, configured from
# private-bus.conf.in next to this file, the configuration that the C++
# harness and the Python fixtures use too. Source it from bash:
#
#   source tests/support/private-bus.sh
#   private_bus_config FILE ADDRESS   writes the configuration for ADDRESS
#   start_private_bus FOLDER          starts a daemon on FOLDER/bus
#
# start_private_bus returns once the daemon listens (or fails, printing its
# log, when it does not within ten seconds), exports DBUS_SYSTEM_BUS_ADDRESS
# and sets private_bus_pid; the caller stops that PID and removes the folder.
# The daemon runs in a session of its own, so that a Ctrl-C at the terminal
# reaches only the caller, and gets SIGKILL when the caller's shell ends,
# also when that is killed and its traps never run.

private_bus_template="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/private-bus.conf.in"

private_bus_config() {
    if ! grep -q '<listen>@ADDRESS@</listen>' "$private_bus_template"; then
        echo "$private_bus_template lacks its address placeholder" >&2
        return 1
    fi
    sed "s|@ADDRESS@|$2|" "$private_bus_template" >"$1"
}

start_private_bus() {
    local folder=$1 address="unix:path=$1/bus" printed=""
    private_bus_config "$folder/bus.conf" "$address" || return 1
    rm -f "$folder/bus.address"
    mkfifo "$folder/bus.address"
    setsid setpriv --pdeathsig KILL -- dbus-daemon --config-file="$folder/bus.conf" --nofork \
        --nopidfile --print-address=3 3>"$folder/bus.address" 2>"$folder/bus.log" </dev/null &
    private_bus_pid=$!
    # The daemon prints its address once it listens; the pipe ends empty when
    # it exits first.
    read -r -t 10 printed <"$folder/bus.address" || true
    rm -f "$folder/bus.address"
    if [ "${printed%%,*}" != "$address" ]; then
        echo "dbus-daemon did not start at $address; its log:" >&2
        cat "$folder/bus.log" >&2
        kill "$private_bus_pid" 2>/dev/null || true
        return 1
    fi
    export DBUS_SYSTEM_BUS_ADDRESS="$address"
}
