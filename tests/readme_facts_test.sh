#!/usr/bin/env bash
# Checks facts that README.md states against the tree, so that the README
# cannot drift from it:
#   - the version nodes it names are those of src/tarvik.map, every one and
#     no other;
#   - its table of Debian packages lists the packages that
#     packaging/cpack.cmake makes, every one and no other.
#   bash tests/readme_facts_test.sh [SOURCE_DIR]
set -euo pipefail

source_dir=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
readme=$source_dir/README.md
map=$source_dir/src/tarvik.map
cpack=$source_dir/packaging/cpack.cmake
status=0

# Prints "< only in the tree" and "> only in the README" lines and fails
# when the two sorted lists differ.
compare() {
    local what=$1 tree=$2 named=$3
    if [ -z "$tree" ]; then
        echo "readme facts: no $what found in the tree: the way they are read needs updating" >&2
        status=1
    elif [ "$tree" = "$named" ]; then
        echo "readme facts: README.md names the $what of the tree: $(echo "$tree" | tr '\n' ' ')"
    else
        echo "readme facts: the $what differ (< in the tree only, > in README.md only):" >&2
        diff <(echo "$tree") <(echo "$named") | grep '^[<>]' >&2 || true
        status=1
    fi
}

# A node opens a line of the version script: "TARVIK_0.3 {".
map_nodes=$(sed -n 's/^\(TARVIK_[0-9][0-9.]*\) {.*$/\1/p' "$map" | sort -u)
readme_nodes=$(grep -oE '\bTARVIK_[0-9]+(\.[0-9]+)*\b' "$readme" | sort -u || true)
compare "version nodes" "$map_nodes" "$readme_nodes"

# cpack.cmake pairs each install component with its package, one pair a
# line, in the list _tarvik_package_names.
packages=$(sed -n '/^set(_tarvik_package_names$/,/)/p' "$cpack" |
    sed -n 's/^ *[a-z_]* \([a-z0-9][a-z0-9.+-]*\)[ )]*$/\1/p' | sort -u)
# The README's table of packages: its rows after the heading "| Package |",
# up to the first line that is no row, each beginning with `name`.
# shellcheck disable=SC2016 # the backquotes are the table's own
table=$(awk '
    /^\| Package \|/ { inside = 1; next }
    inside && !/^\|/ { exit }
    inside { print }
' "$readme" | sed -n 's/^| `\([^`]*\)` |.*/\1/p' | sort -u)
compare "Debian packages" "$packages" "$table"

exit $status
