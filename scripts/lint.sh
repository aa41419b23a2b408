#!/usr/bin/env bash
# Runs the analyzers over the tree, each as CI runs it:
#   bash scripts/lint.sh [format|clang-tidy|shellcheck|python|eslint]...
# Without a name, all of them, one after another; the script fails when any
# of them found something, and says which.
#   - format: clang-format --dry-run over every C and C++ file (.clang-format)
#   - clang-tidy: over build/default/compile_commands.json (.clang-tidy);
#     configures build/default when it has none
#   - shellcheck: every shell script, following what each sources
#   - python: flake8 over every Python file (.flake8), mypy --strict over the
#     package python/tarvik (mypy.ini); Debian's, not another python3 that
#     comes first on PATH
#   - eslint: fleet-view/ (fleet-view/eslint.config.mjs), the version that
#     fleet-view/package-lock.json pins
# It installs what it runs (scripts/install-deps.sh lint). TARVIK_LINT_JOBS
# sets how many files clang-tidy reads at once (default: every core).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

analyzers=(format clang-tidy shellcheck python eslint)
usage() {
    local IFS='|'
    echo "usage: bash scripts/lint.sh [${analyzers[*]}]..."
}

chosen=()
for argument in "$@"; do
    case $argument in
    -h | --help)
        usage
        exit 0
        ;;
    format | clang-tidy | shellcheck | python | eslint) chosen+=("$argument") ;;
    *)
        echo "lint: no analyzer '$argument'" >&2
        usage >&2
        exit 2
        ;;
    esac
done
if [ ${#chosen[@]} -eq 0 ]; then
    chosen=("${analyzers[@]}")
fi

bash scripts/install-deps.sh lint

# The files of the tree, tracked or new but not ignored, that match the
# patterns, NUL-separated.
tree_files() {
    git ls-files -z --cached --others --exclude-standard -- "$@"
}

lint_format() {
    tree_files '*.c' '*.h' '*.cpp' '*.hpp' | xargs -0 -r clang-format --dry-run -Werror
}

lint_clang_tidy() {
    local build=build/default
    if [ ! -f "$build/compile_commands.json" ]; then
        cmake --preset default >/dev/null || return
    fi
    # run-clang-tidy colours its output even into a pipe, and clang-tidy
    # counts on stderr the warnings it left out: both go.
    run-clang-tidy -p "$build" -quiet -j "${TARVIK_LINT_JOBS:-$(nproc)}" 2>&1 |
        sed 's/\x1b\[[0-9;]*m//g' | grep -v -e '^[0-9]* warnings\? generated\.$' -e '^Suppressed [0-9]* warnings'
    return "${PIPESTATUS[0]}"
}

# Every script: the files named *.sh, .ci/run, and the files whose first
# line runs sh or bash (the packages' maintainer scripts).
shell_scripts() {
    local file first
    while IFS= read -r -d '' file; do
        case $file in
        *.sh | .ci/run) printf '%s\0' "$file" ;;
        *)
            first=
            IFS= read -r first <"$file" || true
            if [[ $first =~ ^#!(/usr)?/bin/(env\ )?(ba)?sh([[:space:]]|$) ]]; then
                printf '%s\0' "$file"
            fi
            ;;
        esac
    done < <(tree_files)
}

lint_shellcheck() {
    shell_scripts | xargs -0 -r shellcheck --external-sources
}

lint_python() {
    local status=0
    tree_files '*.py' | xargs -0 -r /usr/bin/python3 -m flake8 || status=$?
    /usr/bin/python3 -m mypy || status=$?
    return $status
}

lint_eslint() {
    env -C fleet-view npx --no-install eslint --max-warnings 0 .
}

failed=()
for analyzer in "${chosen[@]}"; do
    echo "lint: $analyzer"
    status=0
    "lint_${analyzer//-/_}" || status=$?
    if [ $status -ne 0 ]; then
        echo "lint: $analyzer: FAILED (exit $status)" >&2
        failed+=("$analyzer")
    fi
done
if [ ${#failed[@]} -ne 0 ]; then
    echo "lint: findings from ${failed[*]}" >&2
    exit 1
fi
echo "lint: ${chosen[*]}: clean"
