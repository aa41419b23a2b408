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
# qemu-user cannot emulate. amd64 runs the units as shipped.
#
# Runs as root on a disposable Debian machine, without stdin. The mirror is
# the machine's apt archive for bookworm, or TARVIK_SYSTEM_TEST_MIRROR.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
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
needed=(debootstrap debian-archive-keyring systemd-container util-linux)
[ $emulated -eq 0 ] || needed+=(qemu-user-static)
missing=()
for package in "${needed[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
if [ ${#missing[@]} -ne 0 ]; then
    echo "installing ${missing[*]}"
    apt-get update -qq </dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
        </dev/null >/dev/null
fi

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

mirror=${TARVIK_SYSTEM_TEST_MIRROR:-$(apt-get indextargets --no-release-info \
    --format '$(RELEASE) $(REPO_URI)' 'Identifier: Packages' | awk -v suite=$suite '$1 == suite { print $2; exit }')}
[ -n "$mirror" ] || fail "this machine's apt has no archive for $suite: set TARVIK_SYSTEM_TEST_MIRROR"

make_root() {
    local target=$1
    debootstrap --arch="$arch" --variant=minbase --include="$(
        IFS=,
        echo "${packages[*]}"
    )" "$suite" "$target" "$mirror"
    # Debian's installer writes these; debootstrap leaves them out, and
    # without them "localhost" is no name on the device.
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$target/etc/hosts"
    echo tarvik-test >"$target/etc/hostname"
    rm -rf "$target"/var/cache/apt/archives/*.deb "$target"/var/lib/apt/lists/*
}

key=$(printf '%s\n' "$arch" "$suite" "$mirror" "${packages[@]}" "$(declare -f make_root)" |
    sha256sum | cut -c1-16)
cached=$cache/$key

step "Debian 12 root ($arch, $mirror)"
echo "packages: ${packages[*]}"
root_start=$SECONDS
if [ -d "$cached" ]; then
    echo "cached: $cached"
    root_made=cached
else
    mkdir -p "$cache"
    # Roots made from another package list or recipe are of no more use.
    find "$cache" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
    make_root "$cached.partial" >"$cache/debootstrap.log" 2>&1 ||
        { tail -n 30 "$cache/debootstrap.log"; fail "debootstrap failed (log: $cache/debootstrap.log)"; }
    mv "$cached.partial" "$cached"
    root_made="made in $((SECONDS - root_start)) s"
    echo "made: $cached ($(du -sh "$cached" | cut -f1))"
fi

work=$(mktemp -d /var/tmp/tarvik-system-test.XXXXXX)
container=
cleanup() {
    local status=$?
    if [ -n "$container" ] && kill -0 "$container" 2>/dev/null; then
        kill -KILL "$container" 2>/dev/null || true
        wait "$container" 2>/dev/null || true
    fi
    if [ $status -ne 0 ] && [ -f "$work/console.log" ]; then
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
cp -a --reflink=auto "$cached" "$work/root"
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
echo "copied in $((SECONDS - copy_start)) s: $(ls "$work/root/srv/tarvik-debs" | tr '\n' ' ')"

boot_start=$SECONDS
systemd-nspawn --boot --register=no --keep-unit --private-network --link-journal=no \
    --console=read-only --machine="tarvik-test-$arch" -D "$work/root" \
    </dev/null >"$work/console.log" 2>&1 &
container=$!

# The container's PID 1 is the child of systemd-nspawn that runs systemd.
leader=
find_leader() {
    local pid
    kill -0 "$container" 2>/dev/null || fail "systemd-nspawn ended: $(tail -n 5 "$work/console.log")"
    for pid in $(pgrep -P "$container"); do
        if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ]; then
            leader=$pid
            return 0
        fi
    done
    return 1
}
inside() {
    nsenter --target "$leader" --all -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        TERM=dumb TARVIK_EMULATED=$emulated "$@"
}
booted() {
    local state
    state=$(inside systemctl is-system-running --wait 2>/dev/null) || true
    case $state in
    running | degraded | maintenance) echo "booted in $((SECONDS - boot_start)) s: $state" ;;
    *) return 1 ;;
    esac
}
wait_for() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.2
    done
}
boot_limit=120
checks_limit=600
if [ $emulated -eq 1 ]; then
    boot_limit=600
    checks_limit=1800
fi
wait_for 60 find_leader || fail "the test system's systemd did not start"
wait_for $boot_limit booted || fail "the test system did not finish booting in $boot_limit s"
boot_time=$((SECONDS - boot_start))

step "checks inside ($arch)"
checks_start=$SECONDS
status=0
inside timeout $checks_limit bash /srv/tarvik-system-test/check.sh "$arch" || status=$?
[ $status -ne 124 ] || echo "the checks did not end in $checks_limit s"
checks_time=$((SECONDS - checks_start))

step "power off"
inside systemctl poweroff || true
if ! wait_for 120 eval '! kill -0 "$container" 2>/dev/null'; then
    fail "the test system did not power off in 120 s"
fi
wait "$container" || true
container=

echo
echo "system test ($arch): root $root_made, boot $boot_time s, checks $checks_time s," \
    "$((SECONDS - started)) s in all (exit $status)"
exit $status
