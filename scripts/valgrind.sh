#!/usr/bin/env bash
# Runs the end-to-end suites of the default preset's build under valgrind's
# memcheck: every memory error and every definite or possible leak fails the
# run, and so does any descriptor left open at exit that the process did not
# inherit (valgrind lists those but does not count them as errors). The
# private dbus-daemon and tarvik-sim processes that the tests start are not
# run under valgrind.
#
#   bash scripts/valgrind.sh [SUITE...]
#
# Without arguments it runs the suites listed below. Each suite runs as one
# process with a time limit; the reports stay in build/default/valgrind/.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

suites=("$@")
if [ ${#suites[@]} -eq 0 ]; then
    suites=(core_test bus_calls_test capability_test reader_test stream_test fault_test soak_test)
fi
limit=${TARVIK_VALGRIND_TIMEOUT:-1200}

bash scripts/install-deps.sh test valgrind
cmake --preset default -DTARVIK_BUILD_TESTS=ON >/dev/null
cmake --build --preset default -j"$(nproc)" --target tarvik-sim "${suites[@]}" >/dev/null

reports="build/default/valgrind"
rm -rf "$reports"
mkdir -p "$reports"

# Prints the descriptors that a report lists as open at exit without the mark
# "<inherited from parent>", one indented line each.
leaked_descriptors() {
    awk '
        function flush() {
            if (entry != "" && !inherited)
                print "    " entry
            entry = ""
            inherited = 0
        }
        /FILE DESCRIPTORS: [0-9]+ open/ { listing = 1; next }
        listing && /HEAP SUMMARY/ { flush(); listing = 0 }
        listing && /== Open .* [0-9]+:/ {
            flush()
            entry = $0
            sub(/^==[0-9]+== /, "", entry)
            next
        }
        listing && /<inherited from parent>/ { inherited = 1 }
        END { flush() }
    ' "$1"
}

# Prints the report's error entries (memory errors and definite or possible
# leaks), at most 120 lines, so that a failure can be read from a CI log.
error_entries() {
    awk '
        /^--[0-9]+--/ || /^==[0-9]+== Warning:/ { next }
        /^==[0-9]+== $/ { if (keep) print block; block = ""; keep = 0; next }
        /^==[0-9]+== (Conditional jump|Use of uninitialised|Invalid|Mismatched|Syscall param|Source and destination overlap|Jump to)/ { keep = 1 }
        /^==[0-9]+== .*bytes in .* blocks are (definitely|possibly) lost/ { keep = 1 }
        { block = block $0 "\n" }
        END { if (keep) print block }
    ' "$1" | head -n 120
}

failed=()
for suite in "${suites[@]}"; do
    echo "=== $suite"
    status=0
    timeout --kill-after=30 "$limit" \
        valgrind --tool=memcheck --error-exitcode=1 --leak-check=full --track-fds=yes \
        --trace-children=no --num-callers=30 --log-file="$reports/$suite.%p.log" \
        "build/default/tests/$suite" >"$reports/$suite.out" 2>&1 || status=$?

    # The report of the test process is the one with a heap summary; a child
    # forked by the harness leaves at most a header before it executes its
    # program without valgrind.
    report=""
    for log in "$reports/$suite".*.log; do
        if grep -q "ERROR SUMMARY" "$log"; then
            report=$log
        fi
    done
    if [ -z "$report" ]; then
        echo "$suite: no valgrind report (exit $status)"
        failed+=("$suite")
        continue
    fi
    summary=$(grep "ERROR SUMMARY" "$report" | sed 's/^==[0-9]*== //')
    open_line=$(grep -o "FILE DESCRIPTORS: [0-9]* open.*" "$report" || true)
    leaked=$(leaked_descriptors "$report")
    tests=$(grep -E "^\[  (PASSED|FAILED)  \]" "$reports/$suite.out" | tr '\n' ' ' || true)
    echo "$suite: exit $status; $summary; $open_line; $tests"
    if [ -n "$leaked" ]; then
        echo "$suite: descriptors left open at exit:"
        echo "$leaked"
    fi
    if [ $status -ne 0 ] || [ -n "$leaked" ]; then
        failed+=("$suite")
        if [ $status -eq 124 ] || [ $status -eq 137 ]; then
            echo "$suite: stopped after $limit s"
        fi
        grep -E "^\[  FAILED  \]" "$reports/$suite.out" || true
        error_entries "$report"
    fi
done

echo
if [ ${#failed[@]} -ne 0 ]; then
    echo "valgrind.sh: failed: ${failed[*]} (reports in $reports)"
    exit 1
fi
echo "valgrind.sh: ${#suites[@]} suites clean: no memory errors, no leaks, no descriptors left open"
