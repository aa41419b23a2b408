#!/usr/bin/env bash
# Installs the Debian packages that building and testing libtarvik need, those
# that are missing only, and those named as arguments. Runs as root, or
# through sudo otherwise.
set -euo pipefail

packages=(
    cmake g++ make pkg-config
    libsystemd-dev dbus-daemon dbus-system-bus-common systemd
    googletest libgtest-dev libbenchmark-dev
    faketime libfaketime
    clang-format
    libmosquitto-dev mosquitto mosquitto-clients openssl
    scdoc man-db
    python3 python3-pytest python3-numpy python3-matplotlib python3-setuptools python3-pip python3-venv
)

# A caller may name further packages that only it needs.
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
