#!/usr/bin/env bash
# Builds the benchmarks with the default preset (RelWithDebInfo) and runs them:
# the library's reader taking turns with a hand-written baseline and the raw
# limit on one stream, then the end-to-end throughput and the latency over a
# private dbus-daemon, the cost of a message to the threads that take it
# (CPU time of each way alone, ways taking turns on one core, and callgrind's
# instructions per message; against the simulated provider and against a
# minimal one that fills the socket before it replies), the MQTT bridge
# against a plain publisher through a mosquitto broker, and the Python
# package against a C client (the rates of separate runs, the CPU time per
# message taking turns in one process, and callgrind's instructions per
# message). Prints one table per part; the JSON files and the console output
# stay in build/default/bench/results. Takes a few minutes.
#
#   bash scripts/bench.sh                 everything above
#   bash scripts/bench.sh --gate          only the instructions per message,
#                                         failing when one lies more than 5 %
#                                         above its figure in bench/gate.json
#   bash scripts/bench.sh --update-gate   measures them and writes
#                                         bench/gate.json
#
# The single-reader benchmarks (read/library/..., read/baseline/...,
# read/raw/...) are not run here; they exist to run one reader alone under a
# profiler or strace, e.g.
#   build/default/bench/tarvik_bench_reader --benchmark_filter='read/library/format:3/size:16/'
set -euo pipefail

usage() {
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
}

mode=all
case "${1:-}" in
"") ;;
--gate) mode=gate ;;
--update-gate) mode=update ;;
-h | --help)
    usage
    exit 0
    ;;
*)
    echo "bench.sh: unknown option '$1'" >&2
    usage >&2
    exit 2
    ;;
esac

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bin="build/default/bench"
results="$bin/results"

if [ "$mode" != all ]; then
    bash scripts/install-deps.sh bench valgrind
    cmake --preset default -DTARVIK_BUILD_BENCHMARKS=ON >/dev/null
    cmake --build --preset default -j4 --target tarvik_bench_cost >/dev/null
    mkdir -p "$results"
    if [ "$mode" = update ]; then
        exec python3 bench/callgrind_cost.py build/default --update bench/gate.json \
            --json "$results/callgrind.json"
    fi
    exec python3 bench/callgrind_cost.py build/default --gate bench/gate.json \
        --json "$results/callgrind.json"
fi

bash scripts/install-deps.sh bench valgrind
cmake --preset default -DTARVIK_BUILD_BENCHMARKS=ON >/dev/null
cmake --build --preset default --target tarvik_bench_reader tarvik_bench_stream \
    tarvik_bench_bridge tarvik_bench_rate_client tarvik_bench_cost tarvik-sim >/dev/null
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

# Against the simulated provider, which keeps the socket full, and the
# minimal one, which fills it before it replies.
providers=(sim filled)
echo "running the cost per message: each way alone, in pairs, under callgrind ..." >&2
uptime >"$results/load.txt"
for provider in "${providers[@]}"; do
    "$bin/tarvik_bench_cost" --provider="$provider" cpu 2 >"$results/cpu-$provider.jsonl"
    "$bin/tarvik_bench_cost" --provider="$provider" pairs 20 200 \
        >"$results/pairs-$provider.jsonl"
    python3 bench/callgrind_cost.py build/default --provider "$provider" \
        --json "$results/callgrind-$provider.json" >"$results/callgrind-$provider.log" 2>&1
done
uptime >>"$results/load.txt"

echo
python3 bench/report.py "$results/reader.json" "$results/throughput.json" "$results/latency.json"
echo
echo "Load while the cost was measured (before, after):"
cat "$results/load.txt"
for provider in "${providers[@]}"; do
    python3 bench/cost_report.py --cpu "$results/cpu-$provider.jsonl" \
        --pairs "$results/pairs-$provider.jsonl" --callgrind "$results/callgrind-$provider.json"
done
echo
echo "The bridge: provider -> library -> tarvik-bridge -> mosquitto -> subscriber, QoS 1"
python3 bench/bridge_report.py "$results/bridge.json"

echo
echo "running the Python package against the C client ..." >&2
python_missed=0
/usr/bin/python3 bench/python/compare.py "build/default" --json "$results/python.json" \
    2>"$results/python.log" || python_missed=1
echo
echo "The Python package against the C client by CPU time per message, taking turns on one core"
/usr/bin/python3 bench/python/cost.py "build/default" --json "$results/python-cost.json" \
    2>>"$results/python.log" || python_missed=1
echo
echo "The Python package by callgrind (instructions and calls per message, all its threads)"
/usr/bin/python3 bench/python/callgrind.py "build/default" \
    --json "$results/python-callgrind.json" 2>>"$results/python.log"
exit "$python_missed"
