#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time on a scratch
# copy of its seed corpus, so the repository's corpus stays as it is; then
# the broker fuzzer for as long, a scripted broker that feeds mutated and
# random packets to tarvik-bridge and tarvik-sim --from-mqtt of the asan
# preset's build:
#   bash scripts/fuzz.sh [seconds per fuzzer, default 60]
# Prints the inputs each target executed and its coverage. Fails on any
# finding: a crash or failed check, a leak, a timeout, running out of memory,
# a sanitizer report, a program that hangs on or is ended by a broker's
# input. The inputs that caused one are kept in build/fuzz/artifacts and
# printed in hex.
set -euo pipefail

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [seconds per target, a positive integer]" >&2
    exit 2
fi
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh fuzz test

build=build/fuzz
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_BUILD_FUZZERS=ON -DTARVIK_BUILD_TESTS=OFF \
    -DTARVIK_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j"$(nproc)" --target reader_fuzzer reply_fuzzer json_fuzzer packet_fuzzer \
    broker_fuzzer
# The programs that the broker fuzzer runs, configured as scripts/test.sh
# configures the preset, so that the two share one build.
cmake --preset asan -DTARVIK_BUILD_TESTS=ON -DTARVIK_BUILD_MANUALS=ON
cmake --build --preset asan -j"$(nproc)" --target tarvik-bridge tarvik-sim

scratch=$(mktemp -d /tmp/tarvik-fuzz-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
artifacts=$build/artifacts
mkdir -p "$artifacts"

export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
for target in reader reply json packet; do
    corpus=$scratch/$target
    log=$scratch/$target.log
    cp -r "fuzz/corpus/$target" "$corpus"
    rm -f "$artifacts/$target-"*
    echo
    echo "=== fuzz: ${target}_fuzzer for $seconds s"
    status=0
    "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$corpus" \
        </dev/null >"$log" 2>&1 || status=$?
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1 || true)
    echo "${target}_fuzzer: executed ${executed:-no} inputs, ${coverage:-no coverage line}, exit $status"
    finding=()
    if [ "$status" -ne 0 ]; then
        finding+=("exit status $status")
    fi
    if [ -z "$executed" ]; then
        finding+=("no final statistics")
    fi
    if grep -qE '^==[0-9]+==ERROR|runtime error:|^SUMMARY: |check failed:' "$log"; then
        finding+=("a sanitizer or check report")
    fi
    if compgen -G "$artifacts/$target-*" >/dev/null; then
        finding+=("artifacts")
    fi
    if [ ${#finding[@]} -ne 0 ]; then
        echo "${target}_fuzzer: FINDING (${finding[*]}); the end of its output:"
        tail -n 80 "$log"
        for artifact in "$artifacts/$target-"*; do
            [ -e "$artifact" ] || continue
            echo "--- $artifact ($(stat -c %s "$artifact") bytes):"
            od -An -tx1 -v "$artifact" | head -n 64
        done
        failed+=("$target")
    fi
done

rm -f "$artifacts/relay-"* "$artifacts/bridge-"*
echo
echo "=== fuzz: broker_fuzzer for $seconds s"
status=0
"$build/fuzz/broker_fuzzer" --bridge build/asan/bridge/tarvik-bridge --sim build/asan/sim/tarvik-sim \
    --corpus fuzz/corpus/packet --artifacts "$artifacts" --seconds "$seconds" </dev/null || status=$?
if [ "$status" -ne 0 ]; then
    echo "broker_fuzzer: FINDING (exit status $status)"
    failed+=(broker)
fi

echo
if [ ${#failed[@]} -ne 0 ]; then
    echo "=== fuzz: findings in ${failed[*]}"
    exit 1
fi
echo "=== fuzz: no findings"
