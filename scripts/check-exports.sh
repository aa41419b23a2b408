#!/usr/bin/env bash
# Checks that the built library exports exactly the names and version nodes
# of its version script, src/tarvik.map, that the Debian symbols file lists
# the same, and that it has the SONAME libtarvik.so.0:
#   bash scripts/check-exports.sh [path/to/libtarvik.so.0]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
library=${1:-$root/build/default/libtarvik.so.0}

if [ ! -e "$library" ]; then
    echo "check-exports: $library does not exist" >&2
    exit 1
fi

# The version script names each node ("TARVIK_0.3 {") and, under "global:",
# one name per line ("tarvik_interrupt;").
map=$root/src/tarvik.map
expected=$( (sed -n 's/^\(TARVIK_[0-9.]*\) {$/\1/p' "$map"
    sed -n 's/^ *\([a-z_][a-z_0-9]*\);$/\1/p' "$map") | sort -u)
actual=$(nm -D --defined-only "$library" | awk '{ sub(/@.*/, "", $3); print $3 }' | sort -u)
listed=$(sed -n 's/^ \([A-Za-z_][A-Za-z_0-9.]*\)@.*/\1/p' "$root/packaging/libtarvik0/symbols" | sort -u)
status=0
if [ "$actual" != "$expected" ]; then
    echo "check-exports: exported names differ (< version script, > exported):" >&2
    diff <(echo "$expected") <(echo "$actual") | grep '^[<>]' >&2 || true
    status=1
fi
if [ "$listed" != "$expected" ]; then
    echo "check-exports: the symbols file differs (< version script, > symbols file):" >&2
    diff <(echo "$expected") <(echo "$listed") | grep '^[<>]' >&2 || true
    status=1
fi

soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
if [ "$soname" != "libtarvik.so.0" ]; then
    echo "check-exports: SONAME is '$soname', not libtarvik.so.0" >&2
    status=1
fi

if [ $status -eq 0 ]; then
    echo "check-exports: $(echo "$expected" | wc -l) names and SONAME libtarvik.so.0 as expected"
fi
exit $status
