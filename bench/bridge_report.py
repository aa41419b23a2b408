#!/usr/bin/env python3
"""Prints the bridge benchmark of scripts/bench.sh as two tables: the medians
of the bridge and of the plain libmosquitto publisher at each message size,
with the bridge's share of the plain publisher's rate against the goal of
0.8; and at a steady pace, each one's CPU time per message, with the bridge's
ratio against the goal of 1.2. Argument: the benchmark's JSON file."""

import json
import re
import sys

RATE_GOAL = 0.8
CPU_GOAL = 1.2


def medians(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    rates, cpus = {}, {}
    for run in runs:
        if run.get("aggregate_name") != "median":
            continue
        rate = re.match(r"mqtt/(\w+)/size:(\d+)", run["name"])
        cpu = re.match(r"cpu/(\w+)/size:(\d+)/qos:(\d)", run["name"])
        if rate:
            rates[(rate.group(1), int(rate.group(2)))] = run
        elif cpu:
            cpus[(cpu.group(1), int(cpu.group(2)), int(cpu.group(3)))] = run
    return rates, cpus


def label(size):
    return f"{size >> 10} KiB" if size >= 1024 else f"{size} B"


def main():
    rates, cpus = medians(sys.argv[1])
    print("| size | bridge msg/s | bridge MB/s | plain msg/s | plain MB/s | ratio | goal 0.8 | bridge CPU/msg |")
    print("|---|---|---|---|---|---|---|---|")
    for size in sorted({size for _, size in rates}):
        bridge, plain = rates[("bridge", size)], rates[("plain", size)]
        ratio = bridge["msgs_per_s"] / plain["msgs_per_s"]
        print(f"| {label(size)} | {bridge['msgs_per_s']:.0f} | {bridge['MB_per_s']:.1f} | "
              f"{plain['msgs_per_s']:.0f} | {plain['MB_per_s']:.1f} | {ratio:.2f} | "
              f"{'met' if ratio >= RATE_GOAL else 'MISSED'} | {bridge['bridge_cpu_us_per_msg']:.0f} µs |")
    print()
    print("| size | QoS | pace msg/s | bridge CPU/msg | plain CPU/msg | ratio | goal 1.2 |")
    print("|---|---|---|---|---|---|---|")
    for size, qos in sorted({(size, qos) for _, size, qos in cpus}):
        bridge, plain = cpus[("bridge", size, qos)], cpus[("plain", size, qos)]
        ratio = bridge["cpu_us_per_msg"] / plain["cpu_us_per_msg"]
        print(f"| {label(size)} | {qos} | {bridge['msgs_per_s']:.0f} | "
              f"{bridge['cpu_us_per_msg']:.1f} µs | {plain['cpu_us_per_msg']:.1f} µs | "
              f"{ratio:.2f} | {'met' if ratio <= CPU_GOAL else 'MISSED'} |")


if __name__ == "__main__":
    main()
