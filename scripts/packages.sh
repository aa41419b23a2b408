#!/usr/bin/env bash
# Builds the Debian packages with CPack and checks them:
#   bash scripts/packages.sh          # for this machine's architecture
#   bash scripts/packages.sh arm64    # cross-built for AArch64
#
# Every package whose install component this build has is made, each with
# its -dbgsym package, into build/packages/ARCH. All are checked with lintian
# (an error fails the run; every warning is listed) and the library's
# exported names against its symbols file. Packages of this machine's
# architecture are then installed with apt-get (which brings what they
# depend on), the examples are built against them (with pkg-config and with
# find_package) and run without a bus, the service's user, unit and policy
# are checked, and so are the bridge's user, unit and conffile, and that
# mosquitto serves the fleet view with the shipped snippet, and the
# packages are removed again. Cross-built packages are
# only checked, not installed.
#
# The Maintainer field comes from TARVIK_MAINTAINER ("Name <address>") when it
# is set. Runs as the user who owns the tree, without stdin: apt-get and dpkg
# run through sudo (as they are for root), nothing else does, and so
# build/packages/ stays the user's. It installs what it needs itself
# (scripts/install-deps.sh packaging, and aarch64 for arm64), the fleet
# view's npm packages included. The configuration's and the build's output go
# to build/logs/, shown when they fail; each step ends with its time.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# ldconfig, and the mosquitto that serves the fleet view, are in the sbin
# folders, which a user's PATH lacks.
PATH=$PATH:/usr/sbin:/sbin
# shellcheck source=scripts/steps.sh
source "$root/scripts/steps.sh"
started=$SECONDS
machine_arch=$(dpkg --print-architecture)
arch=${1:-$machine_arch}
steps_begin packages "$root/build/logs/packages-$arch"

# Each step's heading; the one before it ends with its time.
current_step=
current_step_started=$SECONDS
end_step() {
    if [ -n "$current_step" ]; then
        echo "packages: $current_step: done in $((SECONDS - current_step_started)) s"
    fi
    current_step=
}
step_heading() {
    end_step
    current_step=$*
    current_step_started=$SECONDS
    echo
    echo "--- packages: $*"
}

fail() {
    echo "packages: $*" >&2
    exit 1
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

cross=()
case $arch in
"$machine_arch") ;;
arm64)
    cross=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake")
    export CC=aarch64-linux-gnu-gcc
    ;;
*) fail "packages for '$arch' cannot be built here (this machine's own or arm64)" ;;
esac

step_heading "tools"
groups=(packaging)
if [ ${#cross[@]} -ne 0 ]; then
    groups+=(aarch64)
fi
bash "$root/scripts/install-deps.sh" "${groups[@]}"

step_heading "build ($arch, Release, /usr)"
build=$root/build/packages/$arch
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
libdir=/usr/lib/$multiarch
# Debian's flags for the architecture, as a package build through debhelper
# gets them: they choose the optimisation (-O2 -g; the debug information goes
# into the -dbgsym packages) and add the hardening; the Release type adds only
# NDEBUG.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
buildflags() { dpkg-architecture -a"$arch" -c dpkg-buildflags --get "$1" 2>/dev/null; }
cflags="$(buildflags CPPFLAGS) $(buildflags CFLAGS)"
cxxflags="$(buildflags CPPFLAGS) $(buildflags CXXFLAGS)"
ldflags=$(buildflags LDFLAGS)
maintainer=()
if [ -n "${TARVIK_MAINTAINER:-}" ]; then
    maintainer=(-DTARVIK_PACKAGE_MAINTAINER="$TARVIK_MAINTAINER")
fi
rm -rf "$build"
# Debian 12 keeps units in /lib/systemd/system: /usr/lib would be outside
# what its dpkg knows as the same folder. Every package has its manual pages.
step "configuring $build" cmake -S "$root" -B "$build" "${cross[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
    -DTARVIK_SYSTEMD_UNIT_DIR=/lib/systemd/system -DTARVIK_BUILD_MANUALS=ON \
    -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_BENCHMARKS=OFF "${maintainer[@]}" \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags"
step "building $build" cmake --build "$build" -j"$(nproc)"

step_heading "cpack -G DEB"
# dpkg-shlibdeps looks for the libraries of the packages' architecture.
step "cpack -G DEB in $build" env -C "$build" dpkg-architecture -a"$arch" -c cpack -G DEB
version=$(dpkg-parsechangelog -l "$root/packaging/changelog" -S Version)
mapfile -t debs < <(find "$build" -maxdepth 1 \( -name '*.deb' -o -name '*.ddeb' \) | sort)
names=()
step_heading "the packages' control files and contents"
for deb in "${debs[@]}"; do
    names+=("$(dpkg-deb -f "$deb" Package)")
    echo
    echo "--- $(basename "$deb")"
    dpkg-deb -I "$deb"
    dpkg-deb -c "$deb"
done
for name in libtarvik0 libtarvik-dev tarvik-sim libtarvik0-dbgsym tarvik-sim-dbgsym tarvik-fleet-view; do
    printf '%s\n' "${names[@]}" | grep -qx "$name" || fail "no package $name was made"
done
for deb in "${debs[@]}"; do
    [[ $deb == *"_${version}_"* ]] || fail "${deb##*/} is not of version $version"
done
fleet_view=$build/tarvik-fleet-view_${version}_all.deb
[ "$(dpkg-deb -f "$fleet_view" Architecture)" = all ] || fail "tarvik-fleet-view is not Architecture: all"
library=$build/libtarvik0_${version}_${arch}.deb
development=$build/libtarvik-dev_${version}_${arch}.deb
for deb in "$library" "$development"; do
    [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "${deb##*/} is not Multi-Arch: same"
done
if dpkg-deb --ctrl-tarfile "$library" | tar -t | grep -qE '(preinst|postinst|prerm|postrm)$'; then
    fail "libtarvik0 has maintainer scripts; its ldconfig trigger is all it needs"
fi
[ "$(dpkg-deb -f "$development" Depends)" = "libtarvik0 (= $version)" ] ||
    fail "libtarvik-dev depends on '$(dpkg-deb -f "$development" Depends)', not only on libtarvik0 (= $version)"

work=$(mktemp -d /tmp/tarvik-packages.XXXXXX)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
# lintian and apt-get take the debug symbols packages only by the name .deb.
mkdir "$work/debs"
for deb in "${debs[@]}"; do
    name=${deb##*/}
    ln -s "$deb" "$work/debs/${name%.ddeb}.deb"
done

step_heading "lintian ($arch)"
# Only lintian's errors fail the run; with --fail-on none a non-zero status
# means that lintian itself failed.
lintian_status=0
report=$(lintian --fail-on none --tag-display-limit 0 "$work"/debs/*.deb 2>&1) || lintian_status=$?
echo "${report:-(no tags)}"
[ $lintian_status -eq 0 ] || fail "lintian failed to run (exit $lintian_status)"
errors=$(grep -c '^E: ' <<<"$report" || true)
warnings=$(grep -c '^W: ' <<<"$report" || true)
echo "lintian ($arch): $errors errors, $warnings warnings"
[ "$errors" -eq 0 ] || fail "lintian found errors"

step_heading "symbols file of libtarvik0 ($arch)"
# dpkg-gensymbols compares the names the packaged library exports, with their
# version nodes, to the symbols file; -c4 fails on any difference.
tree=$work/libtarvik0
dpkg-deb -R "$library" "$tree"
mkdir -p "$work/source/debian"
touch "$work/source/debian/control"
(cd "$work/source" && dpkg-gensymbols -a"$arch" -v"${version%-*}" -plibtarvik0 -P"$tree" \
    -e"$tree$libdir/libtarvik.so.0" -I"$root/packaging/libtarvik0/symbols" \
    -O"$work/symbols" -c4) || fail "the library's exported names differ from packaging/libtarvik0/symbols"
echo "the exported names of $libdir/libtarvik.so.0 are those of packaging/libtarvik0/symbols"

if [ ${#cross[@]} -ne 0 ]; then
    end_step
    echo
    echo "packages ($arch): built and checked in $((SECONDS - started)) s; not installed on $machine_arch"
    exit 0
fi

step_heading "install"
remove_packages() {
    local name present=()
    for name in "${names[@]}"; do
        installed "$name" && present+=("$name")
    done
    if [ ${#present[@]} -ne 0 ]; then
        as_root dpkg --purge "${present[@]}" >/dev/null
    fi
}
trap 'remove_packages; cleanup' EXIT
# A fresh install: files left by an earlier installation would hide files
# missing from these packages.
remove_packages
step "installing ${names[*]} with apt-get" \
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$work"/debs/*.deb
dpkg -L libtarvik0
soname=$(objdump -p "$libdir/libtarvik.so.0" | awk '$1 == "SONAME" { print $2 }')
echo "SONAME: $soname"
[ "$soname" = libtarvik.so.0 ] || fail "the installed library's SONAME is '$soname'"
ldconfig -p | grep -F 'libtarvik.so.0 (' || fail "ldconfig's cache lacks libtarvik.so.0"
echo "pkg-config tarvik: $(pkg-config --modversion tarvik)"
build_id=$(readelf -n "$libdir/libtarvik.so.0" | awk '/Build ID/ { print $3 }')
debug_file=/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
[ -f "$debug_file" ] || fail "libtarvik0-dbgsym lacks $debug_file"
readelf -S "$debug_file" | grep -q '\.debug_info' || fail "$debug_file holds no debug information"
echo "debug symbols of libtarvik.so.0: $debug_file"

step_heading "examples with pkg-config (examples/standalone/Makefile)"
mkdir "$work/make"
make -C "$work/make" -f "$root/examples/standalone/Makefile"

step_heading "examples with find_package (examples/standalone/CMakeLists.txt)"
cmake -S "$root/examples/standalone" -B "$work/cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
found=$(sed -n 's/^tarvik_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
echo "tarvik_DIR: $found"
[ "$found" = "$libdir/cmake/tarvik" ] || fail "find_package(tarvik) did not find the installed package"
cmake --build "$work/cmake"

step_heading "runs without a bus"
# The address names a socket that does not exist, so every bus call fails at
# once and the machine's own bus is never touched.
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus"
# The plain C client names the code; the others name the library's reason.
for program in "$work"/{make,cmake}/{minimal_client,cpp_client,cpp_pull_client,poll_client}; do
    loaded=$(ldd "$program" | awk '$1 == "libtarvik.so.0" { print $3 }')
    [ "$(realpath "$loaded")" = "$(realpath "$libdir/libtarvik.so.0")" ] ||
        fail "$program loads libtarvik.so.0 from '$loaded', not from the package"
    expected="no system bus at $DBUS_SYSTEM_BUS_ADDRESS: No such file or directory"
    [ "$(basename "$program")" = minimal_client ] && expected="subscribe failed: -1"
    status=0
    timeout 30 "$program" </dev/null >"$work/out" 2>&1 || status=$?
    sed 's/^/    /' "$work/out"
    if [ $status -ne 1 ] || ! grep -qF "$expected" "$work/out"; then
        fail "$program: expected a failed subscription (exit 1, \"$expected\"), got exit $status"
    fi
    echo "$program: linked, started and failed cleanly without a bus"
done
dpkg -L tarvik-sim | grep -qx /usr/bin/tarvik-sim || fail "tarvik-sim lacks /usr/bin/tarvik-sim"
/usr/bin/tarvik-sim --help >/dev/null || fail "/usr/bin/tarvik-sim --help failed"
echo "/usr/bin/tarvik-sim --help: exit 0"
if printf '%s\n' "${names[@]}" | grep -qx tarvik-tools; then
    dpkg -L tarvik-tools | grep -qx /usr/bin/tarvik || fail "tarvik-tools lacks /usr/bin/tarvik"
    /usr/bin/tarvik --help >/dev/null || fail "/usr/bin/tarvik --help failed"
    echo "/usr/bin/tarvik --help: exit 0"
fi

step_heading "the service"
for file in /usr/share/dbus-1/system.d/com.ostrel.Plenvora1.conf \
    /usr/share/dbus-1/system.d/com.ostrel.Quastel1.conf /lib/systemd/system/tarvik-sim.service \
    /usr/lib/sysusers.d/tarvik-sim.conf; do
    dpkg -L tarvik-sim | grep -qx "$file" || fail "tarvik-sim lacks $file"
done
account=$(getent passwd tarvik-sim) || fail "installing tarvik-sim made no user tarvik-sim"
echo "user: $account"
shell=${account##*:}
[ "$shell" = /usr/sbin/nologin ] || [ "$shell" = /sbin/nologin ] ||
    fail "the user tarvik-sim can log in (shell $shell)"
# The unit's exposure as systemd rates its hardening: 0 is best, 10 worst;
# the threshold counts in tenths.
systemd-analyze security --offline=yes --threshold=20 /lib/systemd/system/tarvik-sim.service |
    tail -n 1 || fail "tarvik-sim.service is rated above 2.0 by systemd-analyze security"

if printf '%s\n' "${names[@]}" | grep -qx tarvik-bridge; then
    step_heading "the bridge"
    for file in /usr/bin/tarvik-bridge /lib/systemd/system/tarvik-bridge.service \
        /usr/lib/sysusers.d/tarvik-bridge.conf /etc/default/tarvik-bridge \
        /usr/share/man/man1/tarvik-bridge.1.gz /usr/share/bash-completion/completions/tarvik-bridge \
        /usr/share/tarvik-bridge/prometheus/tarvik.rules.yml; do
        dpkg -L tarvik-bridge | grep -qx "$file" || fail "tarvik-bridge lacks $file"
    done
    # The administrator's settings survive an upgrade only as a conffile.
    dpkg-query -W -f='${Conffiles}\n' tarvik-bridge | grep -q '^ /etc/default/tarvik-bridge ' ||
        fail "/etc/default/tarvik-bridge is not a conffile of tarvik-bridge"
    echo "conffile: /etc/default/tarvik-bridge"
    /usr/bin/tarvik-bridge --version || fail "/usr/bin/tarvik-bridge --version failed"
    account=$(getent passwd tarvik-bridge) || fail "installing tarvik-bridge made no user tarvik-bridge"
    echo "user: $account"
    shell=${account##*:}
    [ "$shell" = /usr/sbin/nologin ] || [ "$shell" = /sbin/nologin ] ||
        fail "the user tarvik-bridge can log in (shell $shell)"
    systemd-analyze security --offline=yes --threshold=20 /lib/systemd/system/tarvik-bridge.service |
        tail -n 1 || fail "tarvik-bridge.service is rated above 2.0 by systemd-analyze security"
fi

step_heading "the fleet view"
www=/usr/share/tarvik-fleet-view/www
snippet=/usr/share/tarvik-fleet-view/mosquitto-fleet-view.conf
for file in "$www/index.html" "$www/fleet.js" "$www/fleet.css" "$www/mqtt.min.js" \
    "$www/mqtt.min.js.LICENSE.md" "$www/nats.ws.LICENSE" "$snippet"; do
    dpkg -L tarvik-fleet-view | grep -qx "$file" || fail "tarvik-fleet-view lacks $file"
done
grep -qx "http_dir $www" "$snippet" || fail "$snippet does not serve $www"
# The snippet as shipped, on a free port instead of 9001, beside a plain
# listener (mosquitto 2.0.11 does not start with WebSockets alone), must
# serve the page.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
{
    echo "user $(id -un)"
    echo "log_dest stderr"
    echo "listener $(free_port) 127.0.0.1"
    sed -E "s/^listener 9001( .*)?\$/listener $port 127.0.0.1/" "$snippet"
} >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" 2>"$work/mosquitto.log" &
broker_pid=$!
served=$(python3 - "$port" <<'PYTHON'
import sys, time, urllib.request
deadline = time.monotonic() + 10
while True:
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/index.html", timeout=2) as reply:
            print(reply.read().decode())
            break
    except OSError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.1)
PYTHON
) || true
kill "$broker_pid" 2>/dev/null || true
wait "$broker_pid" || true
grep -q '<script src="mqtt.min.js"' <<<"$served" ||
    fail "mosquitto with $snippet did not serve the page: $(cat "$work/mosquitto.log")"
echo "mosquitto with $snippet serves $www/index.html"

step_heading "remove"
remove_packages
for name in "${names[@]}"; do
    ! installed "$name" || fail "$name is still installed"
done
echo "removed ${names[*]}"
end_step
echo
echo "packages ($arch): passed in $((SECONDS - started)) s"
