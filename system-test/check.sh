#!/bin/bash
# Runs inside the booted test system as root, as its administrator and users
# would: installs the packages from /srv/tarvik-debs with apt, checks the
# provider, its clients, the bridge and the purge, and ends with a line
# "system test (ARCH): N passed, N failed".
#   bash check.sh ARCH
#
# Under emulation (TARVIK_EMULATED=1: arm64 on another machine) systemd's own
# units fail to set up their credentials; those alone are let through by the
# failed-unit check, and only then.
set -uo pipefail

arch=$1
emulated=${TARVIK_EMULATED:-0}
debs=/srv/tarvik-debs
work=$(mktemp -d /tmp/check.XXXXXX)
cd "$work" || exit 1
chmod 755 "$work"

passed=0
failed=0
failures=()

check() {
    local name=$1
    shift
    local start=$SECONDS
    echo
    echo "--- $name"
    if "$@"; then
        passed=$((passed + 1))
        echo "ok: $name ($((SECONDS - start)) s)"
    else
        failed=$((failed + 1))
        failures+=("$name")
        echo "FAILED: $name ($((SECONDS - start)) s)"
    fi
}

say() { echo "  $*"; }
# To standard error, so that a fault found inside $(...) is still shown.
fault() {
    echo "  fault: $*" >&2
    return 1
}

# Waits for a condition, polling it, for at most $1 seconds.
wait_for() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}

# setpriv executes the command itself, so that a client started in the
# background is the process that $! names.
nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env)
as_nobody() { "${nobody[@]}" "$@"; }

monotonic() { python3 -c 'import time; print(f"{time.monotonic():.6f}")'; }

# Failed units that systemd under qemu-user cannot start: those of the
# systemd package itself whose credentials set-up fails ("Failed at step
# CREDENTIALS spawning ...: Invalid argument", exit status 243/CREDENTIALS).
# Anything else that failed is a fault, everywhere.
unexplained_failed_units() {
    local unit fragment owner
    while read -r unit _; do
        [ -n "$unit" ] || continue
        if [ "$emulated" = 1 ] && [ "$(systemctl show -P ExecMainStatus "$unit")" = 243 ]; then
            fragment=$(systemctl show -P FragmentPath "$unit")
            owner=$(dpkg-query -S "$fragment" 2>/dev/null || dpkg-query -S "${fragment#/usr}" 2>/dev/null)
            if [ "${owner%%:*}" = systemd ]; then
                echo "  let through under emulation: $unit (243/CREDENTIALS)" >&2
                continue
            fi
        fi
        echo "$unit"
    done < <(systemctl list-units --state=failed --plain --no-legend --no-pager)
}

system_running() {
    local state unexplained
    state=$(systemctl is-system-running)
    say "system state: $state"
    unexplained=$(unexplained_failed_units)
    if [ -n "$unexplained" ]; then
        local units
        mapfile -t units <<<"$unexplained"
        fault "failed units: ${units[*]}"
        systemctl status --no-pager "${units[@]}" 2>&1 | sed 's/^/    /'
        return 1
    fi
    [ "$state" = running ] || { [ "$emulated" = 1 ] && [ "$state" = degraded ]; } ||
        fault "the system is $state"
}

package_files=$work/package-files
names=()

install_packages() {
    local deb name
    for deb in "$debs"/*.deb; do
        names+=("$(dpkg-deb -f "$deb" Package)")
    done
    say "packages: ${names[*]}"
    # No network: everything that the packages depend on must be on the
    # device already, and apt must take it from there.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$debs"/*.deb </dev/null >apt.log 2>&1 ||
        { sed 's/^/    /' apt.log; fault "apt-get install failed"; return 1; }
    for name in "${names[@]}"; do
        [ "$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null)" = "install ok installed" ] ||
            fault "$name is not installed" || return 1
        dpkg -L "$name" >>"$package_files"
    done
    grep -E '^(Setting up|Creating)' apt.log | sed 's/^/    /'
}

provider_as_its_user() {
    local pid user dropins
    systemctl start tarvik-sim.service || fault "systemctl start tarvik-sim failed" || return 1
    [ "$(systemctl is-active tarvik-sim.service)" = active ] || fault "tarvik-sim.service is not active" ||
        return 1
    pid=$(systemctl show -P MainPID tarvik-sim.service)
    user=$(stat -c %U "/proc/$pid")
    say "tarvik-sim.service: active, main process $pid runs as $user"
    [ "$user" = tarvik-sim ] || fault "the provider runs as $user, not as tarvik-sim" || return 1
    dropins=$(systemctl show -P DropInPaths tarvik-sim.service)
    say "drop-ins: ${dropins:-none}"
    if [ "$emulated" = 1 ]; then
        [ "$dropins" = /etc/systemd/system/tarvik-sim.service.d/qemu-user.conf ] ||
            fault "the unit has more than the drop-in for qemu-user"
    else
        [ -z "$dropins" ] || fault "the unit is not as shipped"
    fi
}

nobody_lists_channels() {
    local listed
    listed=$(as_nobody tarvik channels --json) || fault "tarvik channels failed as nobody" || return 1
    say "tarvik channels --json: $listed"
    grep -Eq '(^|[^0-9])1([^0-9]|$)' <<<"$listed" || fault "channel 1 is not listed"
}

nobody_streams_with_tarvik() {
    local messages summary
    as_nobody tarvik stream -n 20 --json >stream.json 2>stream.err ||
        { sed 's/^/    /' stream.err; fault "tarvik stream failed as nobody"; return 1; }
    messages=$(grep -c '"number":' stream.json)
    summary=$(tail -n 1 stream.err)
    say "$messages messages; $summary"
    [ "$messages" -eq 20 ] || fault "20 messages were asked for, $messages came" || return 1
    grep -q '"ending":"the count was reached"' <<<"$summary" || fault "the stream did not end at its count"
}

nobody_streams_with_python() {
    local out
    # shellcheck disable=SC2001 # a prefix on every line, the first too
    out=$(as_nobody python3 - <<'EOF' 2>&1
import tarvik
print("channels", tarvik.channels())
sizes = []
with tarvik.Subscription(channel=1) as stream:
    for _ in range(20):
        sizes.append(len(stream.next(timeout=30)))
print("messages", len(sizes), "smallest", min(sizes), "losses", stream.losses)
EOF
    ) || { sed 's/^/    /' <<<"$out"; fault "the Python package failed as nobody"; return 1; }
    # shellcheck disable=SC2001 # as above
    sed 's/^/  /' <<<"$out"
    grep -qx 'channels \[1\]' <<<"$out" || fault "tarvik.channels() did not list channel 1" || return 1
    grep -Eq '^messages 20 smallest [1-9][0-9]* losses 0$' <<<"$out" || fault "the Python stream was short"
}

nobody_cannot_own_names() {
    local name out
    for name in com.ostrel.Plenvora1 com.ostrel.Quastel1; do
        if out=$(as_nobody busctl --system call org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus RequestName su "$name" 0 2>&1); then
            fault "nobody took $name: $out"
            return 1
        fi
        say "RequestName $name as nobody: $out"
        grep -q 'Access denied' <<<"$out" || fault "refused for another reason" || return 1
    done
}

# The arrival time (monotonic seconds) of the newest message the client wrote.
newest_arrival() { tail -n 1 reconnect.json | sed -n 's/.*"monotonic":\([0-9.]*\).*/\1/p'; }
arrived_after() {
    local newest
    newest=$(newest_arrival)
    [ -n "$newest" ] && awk -v a="$newest" -v b="$1" 'BEGIN { exit !(a > b) }'
}
# The library's failure lines go to the system log under the tool's name.
attempt_lines() {
    journalctl --quiet --output=cat --identifier=tarvik | grep -c 'Failed to SubscribeSocket' || true
}

# Restarts the provider, then stops it for $outage seconds, and waits for the
# client's stream to come back after each.
restart_and_outage() {
    local since
    wait_for 60 test -s reconnect.json || fault "no message before the restart" || return 1

    systemctl restart tarvik-sim.service
    since=$(monotonic)
    wait_for 60 arrived_after "$since" || fault "no message after systemctl restart" || return 1
    say "streaming again after systemctl restart"

    systemctl stop tarvik-sim.service
    attempts=$(attempt_lines)
    # The outage itself: the provider stays away for this long.
    sleep "$outage"
    attempts=$(($(attempt_lines) - attempts))
    systemctl start tarvik-sim.service
    since=$(monotonic)
    wait_for 60 arrived_after "$since" || fault "no message after a stop of $outage s" || return 1
    say "streaming again after a stop of $outage s, with $attempts failed attempts logged"
}

reconnects_across_restart_and_stop() {
    local client outage=6 attempts=0 came_back=0 status=0 summary
    "${nobody[@]}" tarvik stream --reconnect --json >reconnect.json 2>reconnect.err &
    client=$!
    restart_and_outage && came_back=1
    # A client started in the background of a script ignores SIGINT.
    kill -TERM "$client"
    wait "$client" || status=$?
    summary=$(tail -n 1 reconnect.err)
    say "client: exit $status; $summary"
    sed -n '1,/^{/p' reconnect.err | grep -v '^{' | sort | uniq -c | sed 's/^/    /'
    [ $came_back -eq 1 ] || return 1
    [ $status -eq 0 ] || fault "the client ended with $status" || return 1
    grep -q '"connects":3,"losses":2,' <<<"$summary" || fault "expected 3 connects and 2 losses" ||
        return 1
    # Paced: a pause that doubles up to a second gives about one attempt a
    # second; an unpaced client logs thousands.
    if [ "$attempts" -lt 1 ] || [ "$attempts" -gt $((2 * outage + 4)) ]; then
        fault "$attempts failed attempts logged in $outage s"
    fi
}

# The bridge's status as the broker keeps it: a retained message, which a
# new subscriber gets at once, marked with the retain flag.
retained_status() {
    local message
    message=$(mosquitto_sub -h localhost -t 'tarvik/+/status' -C 1 -W 30 -F '%r %p') || return 1
    [ "${message:0:2}" = "1 " ] || fault "the status is not retained: ${message:0:80}" || return 1
    echo "${message:2}"
}

bridge_publishes() {
    local status scenes
    # An administrator's change to the conffile, which the purge must take
    # away too; the shipped broker, localhost, is the device's own.
    sed -i 's/^TARVIK_BRIDGE_OPTIONS=.*/TARVIK_BRIDGE_OPTIONS=--channel 1/' /etc/default/tarvik-bridge
    systemctl start tarvik-bridge.service || fault "systemctl start tarvik-bridge failed" || return 1
    # The unit is started once the bridge runs, which may be before it has
    # published: a subscriber that is there first gets the status live.
    mosquitto_sub -h localhost -t 'tarvik/+/status' -C 1 -W 30 >/dev/null ||
        fault "no status from the bridge" || return 1
    status=$(retained_status) || fault "no retained status" || return 1
    say "retained status: ${status:0:160}..."
    grep -q '"state":"online"' <<<"$status" || fault "the retained status is not online" || return 1
    scenes=$(mosquitto_sub -h localhost -t 'tarvik/+/1/scene' -C 10 -W 30 -F '%t %l') ||
        fault "fewer than 10 scene messages" || return 1
    say "scene messages: $(wc -l <<<"$scenes"), e.g. $(head -n 1 <<<"$scenes") (topic, bytes)"
    systemctl stop tarvik-bridge.service
    [ "$(systemctl is-active tarvik-bridge.service)" = inactive ] ||
        fault "tarvik-bridge.service is $(systemctl is-active tarvik-bridge.service) after its stop" ||
        return 1
    status=$(retained_status) || fault "no retained status after the stop" || return 1
    say "retained status after the stop: ${status:0:160}..."
    grep -q '"state":"offline"' <<<"$status" || fault "the retained status is not offline" || return 1
    ! grep -q 'connection lost' <<<"$status" || fault "the broker published the will: no clean stop"
}

# A unit that says when it is ready: systemctl start returns only once the
# simulator owns its bus name (Type=dbus) and the bridge has sent READY=1
# with its first status line (Type=notify).
starts_return_once_ready() {
    local owned type status
    systemctl stop tarvik-bridge.service tarvik-sim.service
    systemctl start tarvik-sim.service || fault "systemctl start tarvik-sim failed" || return 1
    owned=$(busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
        NameHasOwner s com.ostrel.Plenvora1)
    say "tarvik-sim.service ($(systemctl show -P Type tarvik-sim.service)) started; NameHasOwner: $owned"
    [ "$owned" = "b true" ] || fault "systemctl start returned before the name was owned" || return 1
    # The bridge's metrics for Prometheus, on the device itself.
    sed -i 's/^TARVIK_BRIDGE_OPTIONS=.*/TARVIK_BRIDGE_OPTIONS=--channel 1 --metrics-listen 127.0.0.1:9101/' \
        /etc/default/tarvik-bridge
    systemctl start tarvik-bridge.service || fault "systemctl start tarvik-bridge failed" || return 1
    type=$(systemctl show -P Type tarvik-bridge.service)
    status=$(systemctl show -P StatusText tarvik-bridge.service)
    say "tarvik-bridge.service ($type, watchdog $(systemctl show -P WatchdogUSec tarvik-bridge.service))" \
        "started: $(systemctl show -P ActiveState tarvik-bridge.service)/$(systemctl show -P SubState tarvik-bridge.service)," \
        "status \"$status\""
    [ "$type" = notify ] || fault "tarvik-bridge.service is of Type=$type" || return 1
    [ "$(systemctl show -P SubState tarvik-bridge.service)" = running ] ||
        fault "tarvik-bridge.service is not running once started" || return 1
    [ -n "$status" ] || fault "systemctl start returned before READY=1 and its status came"
}

# The rate is over the last status interval: 0.0 until the first has passed.
status_line_is_subscribed() {
    local rate=${1:-[0-9]*}
    systemctl status --no-pager tarvik-bridge.service >status.txt 2>&1
    grep -q "Status: \"channel 1 subscribed, $rate\.[0-9] msg/s; broker mqtt://localhost:1883 connected\"" status.txt
}

metrics_answer() {
    python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen("http://127.0.0.1:9101/metrics", timeout=5).read().decode())' \
        >metrics.txt 2>/dev/null && grep -q '^tarvik_bridge_messages_total{channel="1"} [1-9]' metrics.txt
}

bridge_status_and_metrics() {
    wait_for 30 status_line_is_subscribed '[1-9][0-9]*' ||
        { sed 's/^/    /' status.txt; fault "no status line of a subscribed channel with its rate"; return 1; }
    echo "  systemctl status tarvik-bridge:"
    sed 's/^/    /' status.txt
    wait_for 30 metrics_answer || fault "no metrics on http://127.0.0.1:9101/metrics" || return 1
    echo "  http://127.0.0.1:9101/metrics:"
    sed 's/^/    /' metrics.txt
}

textfile_written() {
    as_nobody grep -q '^tarvik_bridge_messages_total{channel="1"} [1-9]' "$1"
}

# The textfile for the node exporter, from the unit with the drop-in of the
# fleet guide: a state folder that others may read, the file readable by all
# in spite of the unit's umask.
bridge_writes_its_textfile() {
    local dropin=/etc/systemd/system/tarvik-bridge.service.d/textfile.conf
    local file=/var/lib/tarvik-bridge/tarvik-bridge.prom result=0
    mkdir -p "${dropin%/*}"
    printf '[Service]\nStateDirectory=tarvik-bridge\nStateDirectoryMode=0755\n' >"$dropin"
    sed -i "s|^TARVIK_BRIDGE_OPTIONS=.*|TARVIK_BRIDGE_OPTIONS=--channel 1 --metrics-textfile $file|" \
        /etc/default/tarvik-bridge
    systemctl daemon-reload
    systemctl restart tarvik-bridge.service || fault "systemctl restart tarvik-bridge failed" || result=1
    if [ $result -eq 0 ]; then
        wait_for 30 textfile_written "$file" || fault "no textfile that nobody can read in $file" ||
            result=1
        say "$(stat -c '%A %U %n' "${file%/*}" "$file" | tr '\n' ';')"
        grep -E '^tarvik_bridge_(messages|published)_total' "$file" | sed 's/^/    /'
    fi
    systemctl stop tarvik-bridge.service
    sed -i 's/^TARVIK_BRIDGE_OPTIONS=.*/TARVIK_BRIDGE_OPTIONS=--channel 1/' /etc/default/tarvik-bridge
    rm -rf "$dropin" /var/lib/tarvik-bridge
    rmdir --ignore-fail-on-non-empty "${dropin%/*}"
    systemctl daemon-reload
    return $result
}

bridge_restarted() {
    [ "$(systemctl show -P NRestarts tarvik-bridge.service)" -gt "$1" ] &&
        [ "$(systemctl show -P MainPID tarvik-bridge.service)" != "$2" ] &&
        [ "$(systemctl show -P SubState tarvik-bridge.service)" = running ]
}

# A bridge that stops making progress (here stopped outright) is killed by
# the watchdog and restarted, within the watchdog's interval, the abort's
# timeout and the restart's pause, and a few seconds.
watchdog_restarts_a_stopped_bridge() {
    local pid before after since began bound
    pid=$(systemctl show -P MainPID tarvik-bridge.service)
    before=$(systemctl show -P NRestarts tarvik-bridge.service)
    seconds() { systemctl show -P "$1" tarvik-bridge.service | sed -n 's/^\([0-9]*\)s$/\1/p'; }
    bound=$(($(seconds WatchdogUSec) + $(seconds TimeoutAbortUSec) + $(seconds RestartUSec) + 10))
    [ "$emulated" = 0 ] || bound=$((bound + 30))
    since=$(date '+%Y-%m-%d %H:%M:%S')
    began=$SECONDS
    say "SIGSTOP to the bridge, process $pid; NRestarts $before; restarted within $bound s?"
    kill -STOP "$pid"
    wait_for "$bound" bridge_restarted "$before" "$pid" ||
        { kill -CONT "$pid" 2>/dev/null; fault "not restarted within $bound s"; return 1; }
    after=$(systemctl show -P NRestarts tarvik-bridge.service)
    say "restarted after $((SECONDS - began)) s: NRestarts $before -> $after, main process" \
        "$(systemctl show -P MainPID tarvik-bridge.service)"
    journalctl --no-pager -o short-precise -u tarvik-bridge.service --since "$since" >watchdog.log
    sed 's/^/    /' watchdog.log
    grep -q 'Watchdog timeout' watchdog.log || fault "the journal shows no watchdog timeout" || return 1
    wait_for 30 status_line_is_subscribed || fault "the restarted bridge is not subscribed" || return 1
    systemctl stop tarvik-bridge.service
}

security_of_units() {
    local unit rating exposure result=0
    for unit in tarvik-sim.service tarvik-bridge.service; do
        systemctl start "$unit" || fault "systemctl start $unit failed" || return 1
        rating=$(systemd-analyze security --no-pager "$unit")
        echo "  systemd-analyze security $unit:"
        # shellcheck disable=SC2001 # a prefix on every line, the first too
        sed 's/^/    /' <<<"$rating"
        exposure=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p' <<<"$rating")
        say "$unit: exposure $exposure"
        # As rated offline when the packages are built: 0 is best, 10 worst.
        [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
            fault "$unit is rated ${exposure:-nothing}, above 2.0" || result=1
        systemctl stop "$unit"
    done
    return $result
}

# The paths that only the packages own: files, links, and folders that no
# other package shares.
only_ours() {
    # dpkg-query -S prints "owner[:arch], ...: path" for each path.
    sort -u "$package_files" | xargs -d '\n' dpkg-query -S 2>/dev/null | awk -v ours="${names[*]}" '
        BEGIN { count = split(ours, list, " "); for (i = 1; i <= count; i++) own[list[i]] = 1 }
        {
            at = index($0, ": /")
            owners = split(substr($0, 1, at - 1), owner, ", ")
            shared = 0
            for (i = 1; i <= owners; i++) {
                sub(/:.*/, "", owner[i])
                if (!(owner[i] in own)) shared = 1
            }
            if (!shared) print substr($0, at + 2)
        }'
}

purge_leaves_nothing() {
    local path left=0
    only_ours >ours
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${names[@]}" </dev/null >purge.log 2>&1 ||
        { sed 's/^/    /' purge.log; fault "apt-get purge failed"; return 1; }
    while read -r path; do
        if [ -e "$path" ] || [ -L "$path" ]; then
            say "left: $path"
            left=$((left + 1))
        fi
    done <ours
    say "$(wc -l <ours) paths of the packages' own checked, among them $(grep -c '^/etc/' ours) in /etc"
    [ $left -eq 0 ] || fault "$left paths of the packages are left after the purge" || return 1
    if systemctl list-units --all --plain --no-legend 'tarvik-*' | grep -q .; then
        fault "units are left: $(systemctl list-units --all --plain --no-legend 'tarvik-*')"
    fi
}

echo "system test ($arch$([ "$emulated" = 1 ] && echo ', emulated')): $(. /etc/os-release && echo "$PRETTY_NAME"), systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')"
check "the system is running before the install" system_running
check "the packages install with apt from the local files" install_packages
if [ $failed -eq 0 ]; then
    check "tarvik-sim.service runs as its own user" provider_as_its_user
    check "nobody lists the channels" nobody_lists_channels
    check "nobody streams with tarvik" nobody_streams_with_tarvik
    check "nobody streams with the Python package" nobody_streams_with_python
    check "nobody cannot own the provider's names" nobody_cannot_own_names
    check "a reconnecting client comes back after a restart and a stop, paced" \
        reconnects_across_restart_and_stop
    check "tarvik-bridge.service publishes, and a clean stop leaves offline" bridge_publishes
    check "systemctl start returns once the services are ready" starts_return_once_ready
    check "systemctl status shows the bridge's status line, and it serves its metrics" \
        bridge_status_and_metrics
    check "a stopped bridge is killed by the watchdog and restarted" \
        watchdog_restarts_a_stopped_bridge
    check "tarvik-bridge.service writes its textfile for the node exporter" \
        bridge_writes_its_textfile
    check "systemd-analyze security of the units" security_of_units
    check "the system is running with the packages" system_running
    check "purge leaves no file of the packages" purge_leaves_nothing
    check "the system is running after the purge" system_running
fi

echo
if [ $failed -ne 0 ]; then
    printf 'failed: %s\n' "${failures[@]}"
fi
echo "system test ($arch): $passed passed, $failed failed"
[ $failed -eq 0 ]
