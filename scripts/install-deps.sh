#!/usr/bin/env bash
# Installs what the named groups need: the Debian packages that are missing,
# without their recommendations, and for the fleet view the npm packages that
# fleet-view/package-lock.json pins. Each script names only its own groups.
#   bash scripts/install-deps.sh GROUP...     (--help lists the groups)
#   bash scripts/install-deps.sh              (every group)
# apt-get and dpkg run as root, through sudo for another user; npm runs as the
# caller, so that the tree stays the caller's.
#
# Debian starts and enables a service when its package is installed
# (mosquitto, nats-server, prometheus and its node exporter): the install
# runs under a policy-rc.d that refuses every start, and every unit that the
# newly installed packages bring is left disabled and stopped, as it was
# before they came. Without systemd running (a container) the same holds for
# the units and the init scripts.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/steps.sh
source "$root/scripts/steps.sh"

toolchain=(cmake g++ make pkg-config)
declare -A group_packages=(
    # The demo builds tarvik-sim and tarvik-cli and runs them on a private
    # bus; the simulator's MQTT relay links libmosquitto and OpenSSL, its
    # metrics listener libmicrohttpd, its NATS relay and the bridge's
    # JetStream publisher the NATS C client.
    [demo]="${toolchain[*]} libsystemd-dev libmosquitto-dev libssl-dev libmicrohttpd-dev
        libnats-dev dbus-daemon"
    # What the test suite runs: GoogleTest suites, some under libfaketime,
    # real brokers (mosquitto, a nats-server cluster) with TLS certificates
    # made by openssl, a Prometheus server, its promtool and a node exporter
    # that scrape the programs' metrics, busctl, the manual pages rendered by
    # man, the bash completions, and the Python package's pytest suites with
    # numpy and matplotlib, pip and venv; ccache, which the builds use when it
    # is there.
    [test]="${toolchain[*]} ccache libsystemd-dev libmosquitto-dev libssl-dev libmicrohttpd-dev
        libnats-dev dbus-daemon dbus-system-bus-common systemd
        googletest libgtest-dev faketime libfaketime mosquitto mosquitto-clients nats-server openssl
        prometheus prometheus-node-exporter
        scdoc man-db bash-completion tmux
        python3 python3-pytest python3-numpy python3-matplotlib python3-setuptools python3-pip
        python3-venv"
    # The fleet view's test drives Debian's chromium from Node.js.
    [browser]="chromium nodejs"
    # scripts/packages.sh: the packages' build (manual pages, the fleet
    # view's bundle from npm), Debian's tools to make and check them, and
    # mosquitto to serve the fleet view with the shipped snippet.
    [packaging]="${toolchain[*]} libsystemd-dev libmosquitto-dev libssl-dev libmicrohttpd-dev
        libnats-dev scdoc python3 nodejs
        dpkg-dev file binutils gzip lintian systemd mosquitto"
    # scripts/system-test.sh: a Debian 12 root booted under systemd-nspawn.
    [system-test]="debootstrap debian-archive-keyring systemd-container util-linux"
    # scripts/newcomer-test.sh: the same, git to hand the clone over, and ss
    # to list the sockets of the booted Debian's services.
    [newcomer]="debootstrap debian-archive-keyring systemd-container util-linux git iproute2"
    # scripts/bench.sh: Google Benchmark, the bridge's brokers (mosquitto, a
    # nats-server cluster), Python.
    [bench]="${toolchain[*]} libsystemd-dev libmosquitto-dev libssl-dev libmicrohttpd-dev
        libnats-dev dbus-daemon libbenchmark-dev
        mosquitto nats-server python3"
    # scripts/fuzz.sh: libFuzzer comes with clang; the fuzzers link GoogleTest.
    [fuzz]="clang libclang-rt-14-dev make cmake pkg-config libsystemd-dev libmosquitto-dev libssl-dev
        libmicrohttpd-dev libnats-dev googletest libgtest-dev"
    # scripts/aarch64.sh: Debian's cross toolchain, the arm64 libraries beside
    # the machine's own, and qemu-user for the tests; the bus daemon, the
    # brokers, Prometheus, cmake and binutils run natively.
    [aarch64]="cmake make pkg-config binutils dbus-daemon dbus-system-bus-common systemd
        mosquitto mosquitto-clients nats-server openssl tmux prometheus prometheus-node-exporter
        crossbuild-essential-arm64 qemu-user-static
        libc6:arm64 libstdc++6:arm64 libsystemd-dev:arm64 libgtest-dev:arm64 libbenchmark-dev:arm64
        libfaketime:arm64 libmosquitto-dev:arm64 libssl-dev:arm64 libmicrohttpd-dev:arm64
        libnats-dev:arm64"
    # scripts/valgrind.sh and scripts/broker.sh run the test suites.
    [valgrind]="valgrind"
    [broker]="dbus-broker python3"
    # The formatting check of .ci/run.
    [format]="clang-format"
    # scripts/lint.sh: clang-format, clang-tidy over the default preset's
    # compile_commands.json (so what configures it), shellcheck, flake8 and
    # mypy for Debian's python3, and Node.js for the eslint that
    # fleet-view/package-lock.json pins.
    [lint]="clang-format clang-tidy ${toolchain[*]} libsystemd-dev libssl-dev libmicrohttpd-dev
        libnats-dev googletest libgtest-dev libbenchmark-dev shellcheck git python3 python3-flake8
        python3-mypy python3-numpy python3-matplotlib nodejs"
)
declare -A group_summaries=(
    [demo]="build and run the demo (bash scripts/demo.sh)"
    [test]="build and run the test suite (bash scripts/test.sh, with browser)"
    [browser]="the fleet view's browser test: chromium, Node.js, npm, npm ci in fleet-view"
    [packaging]="build and check the Debian packages (bash scripts/packages.sh)"
    [system-test]="the packages on a booted Debian 12 (bash scripts/system-test.sh)"
    [newcomer]="the README's quick start on a fresh Debian 12 (bash scripts/newcomer-test.sh)"
    [bench]="the benchmarks (bash scripts/bench.sh)"
    [fuzz]="the fuzzers (bash scripts/fuzz.sh)"
    [aarch64]="the AArch64 cross build and its tests (bash scripts/aarch64.sh)"
    [valgrind]="the suites under valgrind (bash scripts/valgrind.sh, with test)"
    [broker]="the suites on dbus-broker (bash scripts/broker.sh, with test)"
    [format]="the formatting check of .ci/run"
    [lint]="the analyzers (bash scripts/lint.sh)"
)
# The groups whose build takes the fleet view's bundle from npm.
npm_groups=(browser packaging aarch64 lint)

usage() {
    local group
    echo "usage: bash scripts/install-deps.sh [GROUP...]"
    echo
    echo "Installs the Debian packages of each GROUP that are missing; without a GROUP, of every group."
    echo "Groups:"
    for group in "${!group_summaries[@]}"; do
        printf '  %-12s %s\n' "$group" "${group_summaries[$group]}"
    done | sort
}

groups=()
for argument in "$@"; do
    case $argument in
    -h | --help)
        usage
        exit 0
        ;;
    *)
        if [ -z "${group_packages[$argument]+set}" ]; then
            echo "install-deps: no group '$argument'" >&2
            usage >&2
            exit 2
        fi
        groups+=("$argument")
        ;;
    esac
done
# A developer's machine or CI that runs every script.
if [ ${#groups[@]} -eq 0 ]; then
    groups=("${!group_packages[@]}")
fi
steps_begin install-deps "$root/build/logs"

packages=()
needs_npm=false
for group in "${groups[@]}"; do
    # The lists span lines: read them whole, up to the end.
    read -r -d '' -a listed <<<"${group_packages[$group]}" || true
    packages+=("${listed[@]}")
    for npm_group in "${npm_groups[@]}"; do
        [ "$group" != "$npm_group" ] || needs_npm=true
    done
done
# A Node.js from elsewhere than Debian (NodeSource's) brings its own npm,
# which Debian's package would conflict with.
if $needs_npm && ! command -v npm >/dev/null; then
    packages+=(npm)
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
for package in "${packages[@]}"; do
    if ! installed "$package" && [[ " ${missing[*]} " != *" $package "* ]]; then
        missing+=("$package")
    fi
done

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}

installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 == "ii" { print $2 }'; }
policy=/usr/sbin/policy-rc.d
placed_policy=false
remove_policy() {
    if $placed_policy; then
        as_root rm -f "$policy"
    fi
}
trap remove_policy EXIT

apt_install() {
    local architecture
    # Packages of another architecture (libc6:arm64) need it added first.
    for architecture in $(printf '%s\n' "$@" | sed -n 's/^[^:]*:\(.*\)$/\1/p' | sort -u); do
        if ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
            as_root dpkg --add-architecture "$architecture" || return
        fi
    done
    as_root apt-get update </dev/null || return
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@" </dev/null
}

# Disables and stops each unit and init script that the named packages ship,
# except systemd's own: the machine had none of them before. Prints what it
# changed; the commands' own output goes to the log.
leave_services_as_they_were() {
    local log=$steps_logs/install-deps-services.log package unit file booted=false changed=()
    [ -d /run/systemd/system ] && booted=true
    for package in "$@"; do
        case ${package%%:*} in systemd | systemd-sysv) continue ;; esac
        while read -r file; do
            unit=${file##*/}
            case $file in
            */systemd/system/*@.*) ;;
            */systemd/system/*.service | */systemd/system/*.socket | */systemd/system/*.timer | \
                */systemd/system/*.path)
                if command -v systemctl >/dev/null; then
                    # As root, systemctl reaches systemd without a system bus.
                    if [ "$(as_root systemctl is-enabled "$unit" 2>/dev/null)" = enabled ]; then
                        as_root systemctl disable "$unit" </dev/null >>"$log" 2>&1 || return
                        changed+=("$unit disabled")
                    fi
                    if $booted && as_root systemctl --quiet is-active "$unit"; then
                        as_root systemctl stop "$unit" </dev/null >>"$log" 2>&1 || return
                        changed+=("$unit stopped")
                    fi
                elif deb-systemd-helper --quiet is-enabled "$unit"; then
                    as_root deb-systemd-helper disable "$unit" </dev/null >>"$log" 2>&1 || return
                    changed+=("$unit disabled")
                fi
                ;;
            /etc/init.d/*)
                # Its rc links; systemctl disable turned them off already when
                # a unit has the same name.
                if compgen -G "/etc/rc[2-5].d/S??$unit" >/dev/null; then
                    as_root update-rc.d "$unit" disable </dev/null >>"$log" 2>&1 || return
                    changed+=("/etc/init.d/$unit disabled")
                fi
                ;;
            esac
        done < <(dpkg -L "$package" 2>/dev/null)
    done
    echo "${changed[*]:-none enabled or running}"
}

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: ${groups[*]}: every package is installed"
else
    before=$(installed_packages)
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\n# Placed by libtarvik'\''s install-deps.sh while it installs.\nexit 101\n' |
            as_root tee "$policy" >/dev/null
        as_root chmod 755 "$policy"
        placed_policy=true
    fi
    echo "install-deps: ${groups[*]} need ${missing[*]}"
    step "installing ${#missing[@]} packages with apt-get" apt_install "${missing[@]}"
    remove_policy
    placed_policy=false
    mapfile -t new < <(comm -13 <(sort <<<"$before") <(installed_packages | sort))
    echo "install-deps: ${#new[@]} packages newly installed," \
        "$(dpkg-query -W -f='${Installed-Size}\n' "${new[@]}" | awk '{ s += $1 } END { printf "%d", s / 1024 }') MB"
    mkdir -p "$steps_logs"
    services=$(leave_services_as_they_were "${new[@]}")
    echo "install-deps: services of the new packages: $services"
fi

# npm ci again only when the lock file changed since the last one: it starts
# by removing node_modules. A pinned package whose engines exclude this
# Node.js fails the install instead of only warning.
fleet_view=$root/fleet-view
stamp=$fleet_view/node_modules/.installed-from-lock
if $needs_npm && ! cmp -s "$fleet_view/package-lock.json" "$stamp"; then
    step_shown "npm ci in fleet-view" env -C "$fleet_view" npm ci --no-audit --no-fund --no-progress --engine-strict
    cp "$fleet_view/package-lock.json" "$stamp"
fi
