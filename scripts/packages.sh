#!/usr/bin/env bash
# Builds the Debian packages libtarvik0, libtarvik-dev and tarvik-tools with
# CPack into build/packages, checks them with lintian, installs them with
# dpkg, builds the examples against what was installed (with pkg-config and
# with find_package), runs them without a bus, and removes the packages again.
# Runs as root on a disposable Debian machine, without stdin.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/packages
started=$SECONDS
names=(libtarvik0 libtarvik-dev tarvik-tools)

step() { echo; echo "--- $*"; }

fail() {
    echo "packages: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "dpkg -i needs root"

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

step "tools"
needed=(cmake g++ make pkg-config libsystemd-dev dpkg-dev file binutils gzip lintian)
missing=()
for package in "${needed[@]}"; do
    installed "$package" || missing+=("$package")
done
if [ ${#missing[@]} -ne 0 ]; then
    echo "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

step "build (Release, /usr)"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch
# Debian's flags, as a package build through debhelper gets them: they choose
# the optimisation (-O2 -g; the binaries are stripped into the packages) and
# add the hardening; the Release type adds only NDEBUG.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
rm -rf "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
    -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_BENCHMARKS=OFF \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j"$(nproc)"

step "cpack -G DEB"
(cd "$build" && cpack -G DEB)
version=$(dpkg-parsechangelog -l "$root/packaging/changelog" -S Version)
debs=()
for name in "${names[@]}"; do
    debs+=("$build/${name}_${version}_$(dpkg --print-architecture).deb")
    [ -f "${debs[-1]}" ] || fail "no package ${debs[-1]##*/} was made"
done
for deb in "${debs[@]}"; do
    step "$(basename "$deb")"
    dpkg-deb -I "$deb"
    dpkg-deb -c "$deb"
done

step "lintian"
# Only lintian's errors fail the run; with --fail-on none a non-zero status
# means that lintian itself failed.
lintian_status=0
report=$(lintian --fail-on none --tag-display-limit 0 "${debs[@]}" 2>&1) || lintian_status=$?
echo "${report:-(no tags)}"
[ $lintian_status -eq 0 ] || fail "lintian failed to run (exit $lintian_status)"
errors=$(grep -c '^E: ' <<<"$report" || true)
warnings=$(grep -c '^W: ' <<<"$report" || true)
echo "lintian: $errors errors, $warnings warnings"
[ "$errors" -eq 0 ] || fail "lintian found errors"

step "install"
work=$(mktemp -d /tmp/tarvik-packages.XXXXXX)
remove_packages() {
    local name present=()
    for name in "${names[@]}"; do
        installed "$name" && present+=("$name")
    done
    if [ ${#present[@]} -ne 0 ]; then
        dpkg --purge "${present[@]}" >/dev/null
    fi
}
trap 'remove_packages; rm -rf "$work"' EXIT
# A fresh install: files left by an earlier installation would hide files
# missing from these packages.
remove_packages
dpkg -i "${debs[@]}"
dpkg -L libtarvik0
soname=$(objdump -p "$libdir/libtarvik.so.0" | awk '$1 == "SONAME" { print $2 }')
echo "SONAME: $soname"
[ "$soname" = libtarvik.so.0 ] || fail "the installed library's SONAME is '$soname'"
ldconfig -p | grep -F 'libtarvik.so.0 (' || fail "ldconfig's cache lacks libtarvik.so.0"
echo "pkg-config tarvik: $(pkg-config --modversion tarvik)"

step "examples with pkg-config (examples/standalone/Makefile)"
mkdir "$work/make"
make -C "$work/make" -f "$root/examples/standalone/Makefile"

step "examples with find_package (examples/standalone/CMakeLists.txt)"
cmake -S "$root/examples/standalone" -B "$work/cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
found=$(sed -n 's/^tarvik_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
echo "tarvik_DIR: $found"
[ "$found" = "$libdir/cmake/tarvik" ] || fail "find_package(tarvik) did not find the installed package"
cmake --build "$work/cmake"

step "runs without a bus"
# The address names a socket that does not exist, so every bus call fails at
# once and the machine's own bus is never touched.
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus"
for program in "$work"/make/minimal_client "$work"/make/cpp_client \
    "$work"/cmake/minimal_client "$work"/cmake/cpp_client; do
    loaded=$(ldd "$program" | awk '$1 == "libtarvik.so.0" { print $3 }')
    [ "$(realpath "$loaded")" = "$(realpath "$libdir/libtarvik.so.0")" ] ||
        fail "$program loads libtarvik.so.0 from '$loaded', not from the package"
    status=0
    timeout 30 "$program" >"$work/out" 2>&1 || status=$?
    sed 's/^/    /' "$work/out"
    if [ $status -ne 1 ] || ! grep -q '^subscribe failed: -1$' "$work/out"; then
        fail "$program: expected a failed subscription (exit 1), got exit $status"
    fi
    echo "$program: linked, started and failed cleanly without a bus"
done
programs=(tarvik-sim)
if [ -f "$root/cli/CMakeLists.txt" ]; then
    programs+=(tarvik)
fi
for program in "${programs[@]}"; do
    dpkg -L tarvik-tools | grep -qx "/usr/bin/$program" || fail "tarvik-tools lacks /usr/bin/$program"
    "/usr/bin/$program" --help >/dev/null || fail "/usr/bin/$program --help failed"
    echo "/usr/bin/$program --help: exit 0"
done

step "remove"
remove_packages
for name in "${names[@]}"; do
    ! installed "$name" || fail "$name is still installed"
done
echo "removed ${names[*]}"
echo
echo "packages: passed in $((SECONDS - started)) s"
