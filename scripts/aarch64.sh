#!/usr/bin/env bash
# Cross-builds libtarvik for AArch64 Linux with the aarch64 preset, runs its
# tests under qemu-user, and builds and checks the arm64 Debian packages:
# bash scripts/aarch64.sh
#
# Installs what is missing (Debian's cross toolchain, the arm64 libraries
# beside the machine's own, qemu-user-static), then configures, builds and
# runs ctest, then scripts/packages.sh arm64; fails when either failed. Runs
# as root, or through sudo otherwise, without stdin.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

start=$SECONDS
phase_start=$SECONDS
timings=()
phase_done() {
    timings+=("$1 $((SECONDS - phase_start)) s")
    phase_start=$SECONDS
}
report() {
    local status=$?
    echo "aarch64: ${timings[*]:-nothing done}; $((SECONDS - start)) s in all (exit $status)"
}
trap report EXIT

# The private bus daemon, cmake and the host's binutils run natively; the
# libraries that the tests link come as arm64 packages.
packages=(
    cmake make pkg-config binutils dbus-daemon dbus-system-bus-common systemd
    mosquitto mosquitto-clients nats-server openssl
    crossbuild-essential-arm64 qemu-user-static
    libc6:arm64 libstdc++6:arm64 libsystemd-dev:arm64
    libgtest-dev:arm64 libbenchmark-dev:arm64 libfaketime:arm64 libmosquitto-dev:arm64
)

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -ne 0 ]; then
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        "${as_root[@]}" dpkg --add-architecture arm64
    fi
    echo "aarch64: installing ${missing[*]}"
    "${as_root[@]}" apt-get update -qq </dev/null
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
fi
phase_done "install"

cmake --preset aarch64
phase_done "configure"
cmake --build --preset aarch64 -j"$(nproc)"
phase_done "build"

status=0
ctest --preset aarch64 -j"$(nproc)" --no-tests=error </dev/null || status=$?
phase_done "test"
"${as_root[@]}" bash scripts/packages.sh arm64 </dev/null || status=1
phase_done "packages"
exit $status
