#!/usr/bin/env python3
"""Prints the bridge benchmark of scripts/bench.sh as a table: the medians of
the bridge and of the plain libmosquitto publisher at each message size, the
bridge's share of the plain publisher's rate against the goal of 0.8, and the
bridge's CPU time per message. Argument: the benchmark's JSON file."""

import json
import re
import sys

GOAL = 0.8


def medians(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    found = {}
    for run in runs:
        if run.get("aggregate_name") != "median":
            continue
        kind, size = re.match(r"mqtt/(\w+)/size:(\d+)", run["name"]).groups()
        found[(kind, int(size))] = run
    return found


def main():
    found = medians(sys.argv[1])
    print("| size | bridge msg/s | bridge MB/s | plain msg/s | plain MB/s | ratio | goal 0.8 | bridge CPU/msg |")
    print("|---|---|---|---|---|---|---|---|")
    for size in sorted({size for _, size in found}):
        bridge, plain = found[("bridge", size)], found[("plain", size)]
        ratio = bridge["msgs_per_s"] / plain["msgs_per_s"]
        label = f"{size >> 10} KiB" if size >= 1024 else f"{size} B"
        print(f"| {label} | {bridge['msgs_per_s']:.0f} | {bridge['MB_per_s']:.1f} | "
              f"{plain['msgs_per_s']:.0f} | {plain['MB_per_s']:.1f} | {ratio:.2f} | "
              f"{'met' if ratio >= GOAL else 'MISSED'} | {bridge['bridge_cpu_us_per_msg']:.0f} µs |")


if __name__ == "__main__":
    main()
