#!/usr/bin/env bash
# The library and its development files installed under a prefix of one's
# own (`cmake --install BUILD --prefix P`), then moved elsewhere, build the
# examples from where they now are: with pkg-config through PKG_CONFIG_PATH
# (examples/standalone/Makefile) and with find_package through
# CMAKE_PREFIX_PATH (examples/standalone/CMakeLists.txt). The programs load
# the moved library and fail cleanly without a bus.
#   bash tests/install_prefix_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$1
source_dir=$2
work=$(mktemp -d /tmp/tarvik-install-prefix.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "install prefix: $*" >&2
    exit 1
}

for component in runtime development; do
    cmake --install "$build" --prefix "$work/installed" --component "$component" >/dev/null
done
mv "$work/installed" "$work/moved"
prefix=$work/moved

mapfile -t pc_files < <(find "$prefix" -name tarvik.pc)
[ ${#pc_files[@]} -eq 1 ] || fail "expected one tarvik.pc under the prefix, found ${#pc_files[@]}"
export PKG_CONFIG_PATH=${pc_files[0]%/*}
for variable in includedir libdir; do
    folder=$(pkg-config --variable="$variable" tarvik)
    [ -d "$folder" ] || fail "pkg-config's $variable '$folder' does not exist"
    [[ $(realpath "$folder") == "$prefix"/* ]] || fail "pkg-config's $variable '$folder' is not under $prefix"
done
libdir=$(realpath "$(pkg-config --variable=libdir tarvik)")
echo "tarvik.pc at ${pc_files[0]#"$prefix"/}: $(pkg-config --cflags --libs tarvik)"

mkdir "$work/make"
make -s -C "$work/make" -f "$source_dir/examples/standalone/Makefile" >/dev/null
cmake -S "$source_dir/examples/standalone" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
found=$(sed -n 's/^tarvik_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
[[ $found == "$prefix"/* ]] || fail "find_package(tarvik) found '$found', not the package under $prefix"
cmake --build "$work/cmake" >/dev/null

# The address names a socket that does not exist, so the call fails at once
# and no bus is touched.
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus"
for program in "$work"/{make,cmake}/poll_client; do
    loaded=$(LD_LIBRARY_PATH=$libdir ldd "$program" | awk '$1 == "libtarvik.so.0" { print $3 }')
    [ "$(realpath "$loaded")" = "$(realpath "$libdir/libtarvik.so.0")" ] ||
        fail "$program loads libtarvik.so.0 from '$loaded', not from $libdir"
    status=0
    output=$(LD_LIBRARY_PATH=$libdir timeout 30 "$program" </dev/null 2>&1) || status=$?
    if [ $status -ne 1 ] || ! grep -qF "no system bus at $DBUS_SYSTEM_BUS_ADDRESS" <<<"$output"; then
        fail "$program: expected a failed subscription for want of a bus, got exit $status: $output"
    fi
done
echo "install prefix: the examples build with pkg-config and find_package against a moved installation"
