#!/usr/bin/env bash
# Checks that the built library exports exactly the names of
# scripts/exported-symbols.txt (besides its version nodes TARVIK_0 and
# TARVIK_0.2) and has the SONAME libtarvik.so.0:
#   bash scripts/check-exports.sh [path/to/libtarvik.so.0]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
library=${1:-$root/build/default/libtarvik.so.0}

if [ ! -e "$library" ]; then
    echo "check-exports: $library does not exist" >&2
    exit 1
fi

expected=$(sort -u "$root/scripts/exported-symbols.txt")
actual=$(nm -D --defined-only "$library" | awk '{ sub(/@.*/, "", $3); print $3 }' |
    grep -vxF -e 'TARVIK_0' -e 'TARVIK_0.2' | sort -u)
status=0
if [ "$actual" != "$expected" ]; then
    echo "check-exports: exported names differ (< expected, > exported):" >&2
    diff <(echo "$expected") <(echo "$actual") | grep '^[<>]' >&2 || true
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
