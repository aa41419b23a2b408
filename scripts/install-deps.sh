#!/usr/bin/env bash
# Installs the Debian packages that building and testing libtarvik need, those
# that are missing only, and those named as arguments, then the fleet view's
# npm packages as fleet-view/package-lock.json pins them. Runs as root, or
# through sudo otherwise (npm as the calling user).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
    cmake g++ make pkg-config
    libsystemd-dev dbus-daemon dbus-system-bus-common systemd
    googletest libgtest-dev libbenchmark-dev
    faketime libfaketime
    clang-format
    libmosquitto-dev mosquitto mosquitto-clients nats-server openssl
    scdoc man-db bash-completion
    debootstrap debian-archive-keyring systemd-container
    python3 python3-pytest python3-numpy python3-matplotlib python3-setuptools python3-pip python3-venv
    chromium nodejs
)
# A Node.js from elsewhere than Debian (NodeSource's) brings its own npm,
# which Debian's package would conflict with.
if ! command -v npm >/dev/null; then
    packages+=(npm)
fi

# A caller may name further packages that only it needs.
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -ne 0 ]; then
    as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        as_root=(sudo)
    fi
    echo "install-deps: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${as_root[@]}" apt-get update -qq
    "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm ci again only when the lock file changed since the last one: it starts
# by removing node_modules.
fleet_view=$root/fleet-view
stamp=$fleet_view/node_modules/.installed-from-lock
if ! cmp -s "$fleet_view/package-lock.json" "$stamp"; then
    echo "install-deps: npm ci in fleet-view"
    (cd "$fleet_view" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$fleet_view/package-lock.json" "$stamp"
fi
