#!/usr/bin/env bash
# The README's quick start as a new user meets it: a fresh Debian 12 booted
# with systemd, a normal user with sudo, a clone of the commit under test in
# that user's home, and the two commands of the sh block under "## Quick
# start" in README.md, run as they stand there, in the clone, without stdin
# or terminal:
#   bash scripts/newcomer-test.sh
#
# It passes when the demo (the first command) ends well and shows messages
# arriving (the closing summary of `tarvik stream`, "N messages (...)" with
# N above 0), and the test command (the second) ends well with ctest's
# closing line "100% tests passed, 0 tests failed out of N" (tests that need
# root skip themselves; skipped is not failed). It prints each step with its
# time, those two closing lines, and what the commands left on the machine:
# the packages installed and the growth of /usr, the listening sockets, and
# the enabled units and running services, after each command against before.
#
# The fresh root is debootstrap's minbase with systemd-sysv, sudo, git and
# ca-certificates, made once from this machine's apt archive and kept in
# /var/cache/tarvik-newcomer/roots under a key of how it is made; every run
# starts from a new copy of it. The copy is set up as a machine on this
# network is: this machine's apt sources and its 99* apt settings, its extra
# CA certificates and its npm settings. It shares this machine's network, so
# that apt and npm reach their registries; the .debs that apt downloads are
# kept between runs in /var/cache/tarvik-newcomer/archives, never what they
# installed. Each command has a time limit, and the container is powered
# off, or ended, and its copy removed when the test ends, however it ends.
#
# Runs as root on a disposable Debian machine, without stdin. While working
# on it, TARVIK_NEWCOMER_TEST_COMMAND runs another command in place of the
# README's second one (said loudly; CI never sets it).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=nspawn.sh source-path=SCRIPTDIR
source "$root/scripts/nspawn.sh"
started=$SECONDS
arch=$(dpkg --print-architecture)
suite=bookworm
cache=/var/cache/tarvik-newcomer
user=newcomer
home=/home/$user
clone=$home/libtarvik
demo_limit=1800
test_limit=2400

step_name=
step_start=$SECONDS
step() {
    step_name=$1
    step_start=$SECONDS
    echo
    echo "--- [$(date -u +%H:%M:%S)] $step_name"
}
# Ends the step, as done or, given a status other than 0, as failed.
#   step_done [STATUS]
step_done() {
    if [ "${1:-0}" -eq 0 ]; then
        echo "$step_name: done in $((SECONDS - step_start)) s"
    else
        echo "$step_name: FAILED after $((SECONDS - step_start)) s (exit $1)"
    fi
    step_name=
}

fail() {
    echo "newcomer-test: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "booting a fresh Debian needs root"

step "the README's quick start"
# Each non-empty line of the block is a command; a trailing comment is no
# part of it.
mapfile -t commands < <(
    awk '
        /^## / { within = ($0 == "## Quick start"); next }
        within && /^```sh$/ { block = 1; next }
        block && /^```/ { exit }
        block { print }
    ' "$root/README.md" |
        sed 's/\(^\|[[:space:]]\)#.*$//; s/^[[:space:]]*//; s/[[:space:]]*$//' | grep -v '^$'
)
[ ${#commands[@]} -eq 2 ] ||
    fail "README.md's quick start (the sh block under \"## Quick start\") has ${#commands[@]}" \
        "commands; a newcomer runs two there: the demo, then the test command"
demo_command=${commands[0]}
test_command=${commands[1]}
echo "demo: $demo_command"
echo "test command: $test_command"
if [ -n "${TARVIK_NEWCOMER_TEST_COMMAND:-}" ]; then
    test_command=$TARVIK_NEWCOMER_TEST_COMMAND
    echo "NOT THE README'S: TARVIK_NEWCOMER_TEST_COMMAND runs \"$test_command\" in its place"
fi
step_done

step "tools"
bash "$root/scripts/install-deps.sh" newcomer
step_done

mirror=$(nspawn_mirror $suite)
[ -n "$mirror" ] || fail "this machine's apt has no archive for $suite"

# As a fresh install is; the project's own dependencies are for the README's
# commands to install.
make_root() {
    nspawn_debootstrap "$1" "$arch" $suite "$mirror" debian systemd-sysv,sudo,git,ca-certificates
}

key=$(printf '%s\n' "$arch" "$suite" "$mirror" "$(declare -f make_root nspawn_debootstrap)" |
    sha256sum | cut -c1-16)

step "fresh Debian 12 root ($arch, $mirror)"
nspawn_cached_root "$cache/roots" "$key" make_root || fail "no Debian 12 root"
step_done

work=$(mktemp -d /var/tmp/tarvik-newcomer.XXXXXX)
cleanup() {
    nspawn_kill
    [ -z "$step_name" ] || echo "$step_name: failed after $((SECONDS - step_start)) s"
    # A step that broke off, not the verdict, may have its reason there.
    if [ -n "$step_name" ] && [ -f "$work/console.log" ]; then
        echo "the container's console, last lines:"
        tail -n 40 "$work/console.log" | sed 's/^/    /'
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# What a machine installed on this network would have been given: the same
# archive, the same certificates, the same way to the npm registry.
as_on_this_network() {
    local target=$1 npmrc
    rm -f "$target/etc/apt/sources.list"
    [ ! -f /etc/apt/sources.list ] || cp /etc/apt/sources.list "$target/etc/apt/"
    find /etc/apt/sources.list.d -maxdepth 1 \( -name '*.sources' -o -name '*.list' \) \
        -exec cp -t "$target/etc/apt/sources.list.d" {} +
    find /etc/apt/apt.conf.d -maxdepth 1 -name '99*' -exec cp -t "$target/etc/apt/apt.conf.d" {} +
    [ ! -d /usr/local/share/ca-certificates ] ||
        cp -r /usr/local/share/ca-certificates/. "$target/usr/local/share/ca-certificates"
    # Debian's npm reads /etc/npmrc; this machine's npm, wherever it comes
    # from, reads its global settings from the file it names.
    for npmrc in /etc/npmrc "$(npm config get globalconfig 2>/dev/null)"; do
        if [ -f "$npmrc" ]; then
            cp "$npmrc" "$target/etc/npmrc"
            break
        fi
    done
}

step "a copy of it, set up as a machine on this network"
cp -a --reflink=auto "$nspawn_root" "$work/root"
as_on_this_network "$work/root"
# What `git clone` gives: the commit under test and the files it tracks.
commit=$(git -C "$root" rev-parse HEAD)
refs=(HEAD)
branch=$(git -C "$root" symbolic-ref -q HEAD) && refs+=("$branch")
mkdir -p "$work/root/srv"
git -C "$root" bundle create --quiet "$work/root/srv/libtarvik.bundle" "${refs[@]}"
chmod 644 "$work/root/srv/libtarvik.bundle"
echo "commit under test: $(git -C "$root" log -1 --format='%h %s' HEAD)"
[ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] ||
    echo "note: the changes not committed in $root are no part of it"
mkdir -p "$cache/archives/partial"
step_done

step "boot"
nspawn_boot "$work/root" "$work/console.log" tarvik-newcomer 120 --resolv-conf=replace-host \
    --bind="$cache/archives:/var/cache/apt/archives" || fail "the fresh Debian did not boot"
echo "booted in $nspawn_boot_time s: $nspawn_state"
step_done

# Runs a command as the new user in FOLDER, with the environment that Debian
# gives a normal user's login (no sbin in PATH), without stdin or terminal.
#   as_newcomer FOLDER COMMAND...
as_newcomer() {
    local folder=$1
    shift
    nspawn_inside runuser -u $user -- env -i -C "$folder" HOME=$home USER=$user LOGNAME=$user \
        SHELL=/bin/bash PATH=/usr/local/bin:/usr/bin:/bin:/usr/games "$@" </dev/null
}

step "the user $user, in group sudo, and the clone"
certificates=$(nspawn_inside update-ca-certificates 2>&1) ||
    fail "update-ca-certificates failed: $certificates"
echo "CA certificates: $(grep -o '[0-9]* added, [0-9]* removed' <<<"$certificates")"
nspawn_inside useradd --create-home --shell /bin/bash --groups sudo $user
# A real user types a password at sudo's prompt; here is no one to type it.
echo "$user ALL=(ALL:ALL) NOPASSWD: ALL" >"$work/root/etc/sudoers.d/$user"
chmod 440 "$work/root/etc/sudoers.d/$user"
nspawn_inside visudo -cq
as_newcomer $home git clone --quiet /srv/libtarvik.bundle "$clone"
[ "$(as_newcomer "$clone" git rev-parse HEAD)" = "$commit" ] || fail "the clone is not at $commit"
echo "$clone at $(as_newcomer "$clone" git log -1 --format=%h), as $(as_newcomer $home id)"
step_done

# The listening sockets of the container's processes. The container shares
# this machine's network, so `ss` inside would list this machine's sockets
# too: only those whose owner is in the container's PID namespace count.
container_sockets() {
    local namespace netid local_address users name pid
    namespace=$(readlink "/proc/$nspawn_leader/ns/pid")
    ss -Hltnup | while read -r netid _ _ _ local_address _ users; do
        # users:(("NAME",pid=PID,fd=FD),...)
        name=${users#users:((\"}
        name=${name%%\"*}
        while read -r pid; do
            if [ "$(readlink "/proc/$pid/ns/pid" 2>/dev/null)" = "$namespace" ]; then
                echo "$netid $local_address $name"
                break
            fi
        done < <(grep -o 'pid=[0-9]*' <<<"$users" | cut -d= -f2)
    done | sort -u
}

# What the machine has at a moment, in files named $work/state/WHEN.*.
snapshot() {
    local when=$work/state/$1
    mkdir -p "$work/state"
    # shellcheck disable=SC2016 # dpkg-query's fields, not the shell's
    nspawn_inside dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' |
        awk '$1 == "ii" { print $2 }' | sort >"$when.packages"
    du -sx --block-size=1M "$work/root/usr" | cut -f1 >"$when.usr"
    container_sockets >"$when.sockets"
    nspawn_inside systemctl list-unit-files --state=enabled --no-legend --plain |
        awk '{ print $1 }' | sort >"$when.enabled"
    nspawn_inside systemctl list-units --type=service --state=running --no-legend --plain |
        awk '{ print $1 }' | sort >"$when.running"
    nspawn_inside systemctl list-units --state=failed --no-legend --plain |
        awk '{ print $1 }' | sort >"$when.failed"
}

# Runs one of the README's commands as the new user in the clone, its output
# shown as it comes and kept in LOG. Sets command_status and command_time.
#   run_command LOG LIMIT COMMAND
run_command() {
    local log=$1 limit=$2 command=$3
    local start=$SECONDS
    echo "\$ $command"
    set +e
    as_newcomer "$clone" timeout --kill-after=30 "$limit" bash -c "$command" 2>&1 |
        tee "$log" | sed -u 's/^/    /'
    command_status=${PIPESTATUS[0]}
    set -e
    command_time=$((SECONDS - start))
    if [ "$command_status" -eq 124 ] || [ "$command_status" -eq 137 ]; then
        echo "it did not end in $limit s"
    fi
}

failures=()

step "before the demo"
snapshot fresh
echo "$(wc -l <"$work/state/fresh.packages") packages, /usr $(cat "$work/state/fresh.usr") MB"
step_done

step "demo: $demo_command"
run_command "$work/demo.log" $demo_limit "$demo_command"
demo_status=$command_status
demo_time=$command_time
# tarvik stream's summary on stderr: "N messages (B bytes) in ...", then
# "C connects, L losses; how it ended".
demo_closing=$(tr -d '\r' <"$work/demo.log" | grep -E -A1 '^[0-9]+ messages? \([0-9]+ bytes?\)' |
    tail -n 2 || true)
demo_messages=$(head -n 1 <<<"$demo_closing" | grep -oE '^[0-9]+' || echo 0)
[ "$demo_status" -eq 0 ] || failures+=("the demo ended with status $demo_status")
[ "$demo_messages" -gt 0 ] || failures+=("the demo showed no message arriving")
step_done "$demo_status"

step "after the demo"
snapshot demo
step_done

step "test command: $test_command"
run_command "$work/test.log" $test_limit "$test_command"
test_status=$command_status
test_time=$command_time
test_closing=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$work/test.log" |
    tail -n 1 || true)
[ "$test_status" -eq 0 ] || failures+=("the test command ended with status $test_status")
grep -qE '^100% tests passed, 0 tests failed out of [1-9]' <<<"$test_closing" ||
    failures+=("the test command's ctest did not close with 100% passed: ${test_closing:-no closing line}")
step_done "$test_status"

step "after the test command"
snapshot tests
step_done

step "power off"
nspawn_power_off || fail "the fresh Debian did not power off"
step_done

# TEXT with PREFIX before each of its lines.
#   indent PREFIX TEXT
indent() {
    echo "$1${2//$'\n'/$'\n'$1}"
}

# Items added (+) and gone (-) from BEFORE to AFTER, or "unchanged".
#   changes BEFORE AFTER
changes() {
    local added removed
    added=$(comm -13 "$1" "$2")
    removed=$(comm -23 "$1" "$2")
    if [ -z "$added$removed" ]; then
        echo "    unchanged"
        return
    fi
    [ -z "$added" ] || indent '    + ' "$added"
    [ -z "$removed" ] || indent '    - ' "$removed"
}

# The packages that a command installed, their count, names and /usr's growth.
#   installed BEFORE AFTER WHO
installed() {
    local state=$work/state added
    added=$(comm -13 "$state/$1.packages" "$state/$2.packages")
    echo "$3 installed $(grep -c . <<<"$added" || true) packages; /usr grew by" \
        "$(($(cat "$state/$2.usr") - $(cat "$state/$1.usr"))) MB" \
        "(from $(cat "$state/$1.usr") MB to $(cat "$state/$2.usr") MB):"
    # fold leaves the last line without its newline.
    [ -z "$added" ] || { tr '\n' ' ' <<<"$added" | fold -s -w 96 | sed 's/^/    /; s/ *$//' && echo; }
}

# One kind of state: as on the fresh root, after the demo against before it,
# after the test command against after the demo.
#   state_report SUFFIX TITLE
state_report() {
    local state=$work/state
    echo
    echo "$2"
    echo "  on the fresh root:"
    if [ -s "$state/fresh.$1" ]; then
        sed 's/^/    /' "$state/fresh.$1"
    else
        echo "    none"
    fi
    echo "  after the demo, against before it:"
    changes "$state/fresh.$1" "$state/demo.$1"
    echo "  after the test command, against after the demo:"
    changes "$state/demo.$1" "$state/tests.$1"
}

echo
echo "=== newcomer summary"
echo "root $nspawn_root_made, boot $nspawn_boot_time s, demo $demo_time s, test command" \
    "$test_time s, $((SECONDS - started)) s in all"
echo
echo "demo's closing line ($demo_command, exit $demo_status):"
indent '    ' "${demo_closing:-no summary of tarvik stream}"
echo "test command's closing ctest line ($test_command, exit $test_status):"
echo "    ${test_closing:-none}"
# ctest's lists of tests that did not run and that failed, a tab before each.
awk '/^The following tests (did not run|FAILED):$/ { print "    " $0; listed = 1; next }
    listed && /^\t/ { print "    " $0; next } { listed = 0 }' "$work/test.log"
echo
installed fresh demo "the demo"
installed demo tests "the test command"
state_report sockets "listening sockets (TCP and UDP) of the container's processes:"
state_report enabled "enabled unit files (systemctl list-unit-files --state=enabled):"
state_report running "running services (systemctl list-units --type=service --state=running):"
state_report failed "failed units (systemctl list-units --state=failed):"

echo
if [ ${#failures[@]} -ne 0 ]; then
    printf 'newcomer test FAILED: %s\n' "${failures[@]}"
    exit 1
fi
echo "newcomer test passed"
