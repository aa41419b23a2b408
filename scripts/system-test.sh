#!/usr/bin/env bash
# Installs the built Debian packages on a booted Debian 12 and checks them
# there as a device's administrator and users would:
#   bash scripts/system-test.sh amd64    # after scripts/packages.sh
#   bash scripts/system-test.sh arm64    # after scripts/aarch64.sh
#
# The packages are those in build/packages/ARCH. A minimal Debian 12 root
# with what they depend on and a broker is made with debootstrap from the
# machine's own apt archive and kept in /var/cache/tarvik-system-test/ARCH,
# under a key of its package list and of how it is made, so that later runs
# on this machine only copy it. The copy boots under systemd-nspawn with
# systemd as its PID 1, the stock system bus and no network, and
# system-test/check.sh runs inside it (see there for what it checks). arm64
# runs under qemu-user through binfmt_misc (mounted and registered here when
# missing); there a drop-in of the test's root turns off the sandboxing that
# qemu-user cannot emulate. amd64 runs the units as shipped. Making, booting
# and entering the root are scripts/nspawn.sh's, which the newcomer test
# shares.
#
# Runs as root on a disposable Debian machine, without stdin. The mirror is
# the machine's apt archive for bookworm, or TARVIK_SYSTEM_TEST_MIRROR.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=nspawn.sh source-path=SCRIPTDIR
source "$root/scripts/nspawn.sh"
started=$SECONDS
machine_arch=$(dpkg --print-architecture)
arch=${1:-$machine_arch}
suite=bookworm
cache=/var/cache/tarvik-system-test/$arch

step() {
    echo
    echo "--- [$(date -u +%H:%M:%S)] $*"
}

fail() {
    echo "system-test: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "booting a test system needs root"

emulated=0
case $arch in
"$machine_arch") ;;
arm64) emulated=1 ;;
*) fail "no system test for '$arch' here (this machine's own or arm64)" ;;
esac

debs=$root/build/packages/$arch
mapfile -t built < <(find "$debs" -maxdepth 1 \( -name '*.deb' -o -name '*.ddeb' \) 2>/dev/null | sort)
[ ${#built[@]} -ne 0 ] ||
    fail "no packages in $debs: build them first (scripts/packages.sh, or scripts/aarch64.sh for arm64)"

step "tools"
bash "$root/scripts/install-deps.sh" system-test
# arm64's packages come from scripts/aarch64.sh, which installs qemu-user.
[ $emulated -eq 0 ] || [ -e /usr/lib/binfmt.d/qemu-aarch64.conf ] ||
    fail "no qemu-user-static: scripts/aarch64.sh installs it with the arm64 packages"

if [ $emulated -eq 1 ]; then
    step "qemu-user in binfmt_misc"
    binfmt=/proc/sys/fs/binfmt_misc
    [ -e $binfmt/register ] || mount -t binfmt_misc binfmt_misc $binfmt
    # The F flag opens the interpreter now, so that it runs inside the root.
    [ -e $binfmt/qemu-aarch64 ] || cat /usr/lib/binfmt.d/qemu-aarch64.conf >$binfmt/register
    sed -n '1,2p' $binfmt/qemu-aarch64
fi

# What the packages depend on, first alternatives, without our own packages;
# then the init, the system bus and a broker with its clients.
names=()
for deb in "${built[@]}"; do
    names+=("$(dpkg-deb -f "$deb" Package)")
done
mapfile -t packages < <(
    for deb in "${built[@]}"; do
        dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g'
    done | grep -v '^$' | grep -vxF -f <(printf '%s\n' "${names[@]}")
    printf '%s\n' systemd systemd-sysv dbus mosquitto mosquitto-clients
)
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)

mirror=${TARVIK_SYSTEM_TEST_MIRROR:-$(nspawn_mirror $suite)}
[ -n "$mirror" ] || fail "this machine's apt has no archive for $suite: set TARVIK_SYSTEM_TEST_MIRROR"

# shellcheck disable=SC2317 # nspawn_cached_root calls it by name
make_root() {
    nspawn_debootstrap "$1" "$arch" "$suite" "$mirror" tarvik-test "$(
        IFS=,
        echo "${packages[*]}"
    )"
}

key=$(printf '%s\n' "$arch" "$suite" "$mirror" "${packages[@]}" "$(declare -f make_root nspawn_debootstrap)" |
    sha256sum | cut -c1-16)

step "Debian 12 root ($arch, $mirror)"
echo "packages: ${packages[*]}"
nspawn_cached_root "$cache" "$key" make_root || fail "no Debian 12 root"

work=$(mktemp -d /var/tmp/tarvik-system-test.XXXXXX)
# shellcheck disable=SC2317 # the EXIT trap calls it
cleanup() {
    local status=$?
    nspawn_kill
    if [ "$status" -ne 0 ] && [ -f "$work/console.log" ]; then
        echo "the test system's console, last lines:"
        tail -n 40 "$work/console.log" | sed 's/^/    /'
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "the test system"
copy_start=$SECONDS
cp -a --reflink=auto "$nspawn_root" "$work/root"
mkdir -p "$work/root/srv/tarvik-debs" "$work/root/srv/tarvik-system-test"
for deb in "${built[@]}"; do
    # apt takes a debug symbols package only by the name .deb.
    name=${deb##*/}
    cp "$deb" "$work/root/srv/tarvik-debs/${name%.*}.deb"
done
cp "$root/system-test/check.sh" "$work/root/srv/tarvik-system-test/"
if [ $emulated -eq 1 ]; then
    for unit in tarvik-sim tarvik-bridge; do
        mkdir -p "$work/root/etc/systemd/system/$unit.service.d"
        cp "$root/system-test/qemu-user.conf" "$work/root/etc/systemd/system/$unit.service.d/"
    done
fi
copied=("$work"/root/srv/tarvik-debs/*)
echo "copied in $((SECONDS - copy_start)) s: ${copied[*]##*/}"

boot_limit=120
checks_limit=600
if [ $emulated -eq 1 ]; then
    boot_limit=600
    checks_limit=1800
fi
nspawn_boot "$work/root" "$work/console.log" "tarvik-test-$arch" $boot_limit --private-network ||
    fail "the test system did not boot"
echo "booted in $nspawn_boot_time s: $nspawn_state"
nspawn_env=("TARVIK_EMULATED=$emulated")

step "checks inside ($arch)"
checks_start=$SECONDS
status=0
nspawn_inside timeout $checks_limit bash /srv/tarvik-system-test/check.sh "$arch" || status=$?
[ $status -ne 124 ] || echo "the checks did not end in $checks_limit s"
checks_time=$((SECONDS - checks_start))

step "power off"
nspawn_power_off || fail "the test system did not power off"

echo
echo "system test ($arch): root $nspawn_root_made, boot $nspawn_boot_time s, checks $checks_time s," \
    "$((SECONDS - started)) s in all (exit $status)"
exit $status
