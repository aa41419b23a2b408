#!/usr/bin/env bash
# Builds the benchmarks with the default preset (RelWithDebInfo) and runs them:
# the library's reader taking turns with a hand-written baseline and the raw
# limit on one stream, then the end-to-end throughput and the latency over a
# private dbus-daemon, the MQTT bridge against a plain publisher through a
# mosquitto broker, and the Python package's rate against a C client's.
# Prints one table per part; the JSON files and the
# console output stay in build/default/bench/results. Takes a few minutes.
#
# The single-reader benchmarks (read/library/..., read/baseline/...,
# read/raw/...) are not run here; they exist to run one reader alone under a
# profiler or strace, e.g.
#   build/default/bench/tarvik_bench_reader --benchmark_filter='read/library/format:3/size:16/'
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh bench
cmake --preset default -DTARVIK_BUILD_BENCHMARKS=ON >/dev/null
cmake --build --preset default --target tarvik_bench_reader tarvik_bench_stream \
    tarvik_bench_bridge tarvik_bench_rate_client tarvik-sim >/dev/null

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

run reader "$bin/tarvik_bench_reader" --benchmark_filter="^compare/" --benchmark_min_time=0.5 \
    --benchmark_repetitions=3
run throughput "$bin/tarvik_bench_stream" --benchmark_filter='^stream/' --benchmark_repetitions=3
run latency "$bin/tarvik_bench_stream" --benchmark_filter='^latency/'
run bridge "$bin/tarvik_bench_bridge" --benchmark_repetitions=3

echo
python3 bench/report.py "$results/reader.json" "$results/throughput.json" "$results/latency.json"
echo
echo "The bridge: provider -> library -> tarvik-bridge -> mosquitto -> subscriber, QoS 1"
python3 bench/bridge_report.py "$results/bridge.json"

echo
echo "running the Python package against the C client ..." >&2
/usr/bin/python3 bench/python/compare.py "build/default" --json "$results/python.json" \
    2>"$results/python.log"
