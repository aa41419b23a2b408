#!/usr/bin/env bash
# Builds the benchmarks with the default preset (RelWithDebInfo) and runs them:
# the reader side by side with the hand-written baseline and the raw limit,
# then the end-to-end throughput and the latency over a private dbus-daemon.
# Prints one table per part; the JSON files stay in build/default/bench/results.
# Takes about two minutes.
#
# Repetitions are short and run interleaved, so that the slow and fast spells
# of a shared machine fall on all three readers alike and the ratios of the
# medians stay meaningful.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

cmake --preset default >/dev/null
cmake --build --preset default --target tarvik_bench_reader tarvik_bench_stream >/dev/null

bin="build/default/bench"
results="$bin/results"
mkdir -p "$results"

run() {
    local name="$1"
    shift
    echo "running $name ..." >&2
    "$@" --benchmark_out="$results/$name.json" --benchmark_out_format=json \
        >"$results/$name.log" 2>&1 || {
        echo "$name failed; see $results/$name.log" >&2
        tail -n 20 "$results/$name.log" >&2
        exit 1
    }
}

run reader "$bin/tarvik_bench_reader" --benchmark_min_time=0.05 --benchmark_repetitions=15 \
    --benchmark_enable_random_interleaving=true
run throughput "$bin/tarvik_bench_stream" --benchmark_filter='^stream/' --benchmark_repetitions=3
run latency "$bin/tarvik_bench_stream" --benchmark_filter='^latency/'

echo
python3 bench/report.py "$results/reader.json" "$results/throughput.json" "$results/latency.json"
