#!/usr/bin/env python3
"""Prints the bridge benchmark of scripts/bench.sh as three tables: the
medians of the bridge and of the plain libmosquitto publisher at each message
size, with the bridge's share of the plain publisher's rate against the goal
of 0.8; at a steady pace, each one's CPU time per message and the bridge's
ratio against the goal of 1.2, as the median of the repetitions' ratios with
their lowest and highest, and each one's minor page faults per message; and
what one message costs each of them in
instructions, allocations, mutex locks and system calls. Argument: the
benchmark's JSON file."""

import json
import re
import statistics
import sys

RATE_GOAL = 0.8
CPU_GOAL = 1.2


def read(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    rates, cpus, calls = {}, {}, {}
    for run in runs:
        if run.get("error_occurred"):
            continue
        rate = re.match(r"mqtt/(\w+)/size:(\d+)", run["name"])
        cpu = re.match(r"cpu/compare/size:(\d+)/qos:(\d)", run["name"])
        counted = re.match(r"calls/compare/size:(\d+)/qos:(\d)", run["name"])
        if rate and run.get("aggregate_name") == "median":
            rates[(rate.group(1), int(rate.group(2)))] = run
        elif cpu and run.get("run_type") == "iteration":
            cpus.setdefault((int(cpu.group(1)), int(cpu.group(2))), []).append(run)
        elif counted and run.get("run_type") == "iteration":
            calls[(int(counted.group(1)), int(counted.group(2)))] = run
    return rates, cpus, calls


def label(size):
    return f"{size >> 10} KiB" if size >= 1024 else f"{size} B"


def print_rates(rates):
    if not rates:
        return
    print("| size | bridge msg/s | bridge MB/s | plain msg/s | plain MB/s | ratio | goal 0.8 "
          "| bridge CPU/msg |")
    print("|---|---|---|---|---|---|---|---|")
    for size in sorted({size for _, size in rates}):
        bridge, plain = rates[("bridge", size)], rates[("plain", size)]
        ratio = bridge["msgs_per_s"] / plain["msgs_per_s"]
        print(f"| {label(size)} | {bridge['msgs_per_s']:.0f} | {bridge['MB_per_s']:.1f} | "
              f"{plain['msgs_per_s']:.0f} | {plain['MB_per_s']:.1f} | {ratio:.2f} | "
              f"{'met' if ratio >= RATE_GOAL else 'MISSED'} | "
              f"{bridge['bridge_cpu_us_per_msg']:.0f} µs |")
    print()


def print_cpus(cpus):
    if not cpus:
        return
    print("| size | QoS | bridge CPU/msg | plain CPU/msg | ratio [lowest–highest] | runs "
          "| goal 1.2 | page faults/msg bridge / plain |")
    print("|---|---|---|---|---|---|---|---|")
    for size, qos in sorted(cpus):
        runs = cpus[(size, qos)]
        ratios = [run["ratio"] for run in runs]
        ratio = statistics.median(ratios)
        bridge = statistics.median(run["bridge_cpu_us_per_msg"] for run in runs)
        plain = statistics.median(run["plain_cpu_us_per_msg"] for run in runs)
        bridge_faults = statistics.median(run["bridge_faults_per_msg"] for run in runs)
        plain_faults = statistics.median(run["plain_faults_per_msg"] for run in runs)
        print(f"| {label(size)} | {qos} | {bridge:.1f} µs | {plain:.1f} µs | "
              f"{ratio:.2f} [{min(ratios):.2f}–{max(ratios):.2f}] | {len(runs)} | "
              f"{'met' if ratio <= CPU_GOAL else 'MISSED'} | "
              f"{bridge_faults:.2f} / {plain_faults:.2f} |")
    print()


def print_calls(calls):
    if not calls:
        return
    print("| size | QoS | who | instructions | allocations | locks | system calls | of which |")
    print("|---|---|---|---|---|---|---|---|")
    for size, qos in sorted(calls):
        run = calls[(size, qos)]
        for who in ("bridge", "plain"):
            prefix = who + "_sys_"
            named = sorted(((key[len(prefix):-len("_per_msg")], value)
                            for key, value in run.items()
                            if key.startswith(prefix) and key.endswith("_per_msg")),
                           key=lambda item: -item[1])
            detail = ", ".join(f"{name} {value:.2f}" for name, value in named)
            print(f"| {label(size)} | {qos} | {who} | {run[who + '_instructions_per_msg']:.0f} | "
                  f"{run[who + '_allocations_per_msg']:.2f} | {run[who + '_locks_per_msg']:.2f} | "
                  f"{run[who + '_syscalls_per_msg']:.2f} | {detail} |")
        print(f"| {label(size)} | {qos} | ratio | {run['instructions_ratio']:.2f} | | | | |")
    print()


def main():
    rates, cpus, calls = read(sys.argv[1])
    print_rates(rates)
    print_cpus(cpus)
    print_calls(calls)


if __name__ == "__main__":
    main()
