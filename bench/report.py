#!/usr/bin/env python3
"""Prints the benchmark results of scripts/bench.sh as tables.

Arguments: the JSON files of the reader benchmark, the throughput benchmark and
the latency benchmark, as Google Benchmark writes them. Every figure printed
comes from these files; the goal columns compare measured values with the
project's goals: the library at 0.95 of the hand-written baseline or better at
every size, and at 0.9 of the raw limit or better from 64 KiB on.
"""

import json
import re
import sys

FRAMING = {0: "header", 3: "prefix"}
BASELINE_GOAL = 0.95
RAW_GOAL = 0.9
RAW_GOAL_FROM = 64 << 10


def load(path):
    with open(path) as f:
        return json.load(f)["benchmarks"]


def parameters(run_name):
    return {key: int(value) for key, value in re.findall(r"(\w+):(\d+)", run_name)}


def size_text(size):
    if size >= 1 << 20 and size % (1 << 20) == 0:
        return f"{size >> 20} MiB"
    if size >= 1 << 10 and size % (1 << 10) == 0:
        return f"{size >> 10} KiB"
    return f"{size} B"


def rate_text(rate):
    if rate >= 1e6:
        return f"{rate / 1e6:.2f} M"
    return f"{rate / 1e3:.1f} k"


def print_table(header, rows):
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    line = "  ".join(f"{{:>{w}}}" for w in widths)
    print(line.format(*header))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line.format(*row))


def failed(entries):
    return [e["name"] + ": " + e.get("error_message", "")
            for e in entries if e.get("error_occurred")]


def by_aggregate(entries, aggregate):
    """The `aggregate` entries by run name; single runs count as their own median."""
    result = {}
    for e in entries:
        if e.get("error_occurred"):
            continue
        if e.get("run_type") == "aggregate":
            if e.get("aggregate_name") == aggregate:
                result[e["run_name"]] = e
        elif aggregate == "median" and e.get("repetitions", 1) <= 1:
            result[e["run_name"]] = e
    return result


def reader_table(entries):
    medians = by_aggregate(entries, "median")
    cvs = by_aggregate(entries, "cv")
    rows = []
    misses = []
    sndbuf = None
    for run_name, e in sorted(medians.items(),
                              key=lambda item: tuple(parameters(item[0]).values())):
        if not run_name.startswith("compare/"):
            continue
        p = parameters(run_name)
        data_format, size = p["format"], p["size"]
        to_baseline = e["library_to_baseline"]
        to_raw = e["library_to_raw"]
        goal = to_baseline >= BASELINE_GOAL and (size < RAW_GOAL_FROM or to_raw >= RAW_GOAL)
        framing = FRAMING.get(data_format, str(data_format))
        if not goal:
            misses.append(f"{size_text(size)} {framing}")
        cv = cvs.get(run_name, {})

        def spread(key):
            return f"{100 * cv[key]:.1f}" if key in cv else "-"

        sndbuf = e.get("sndbuf", sndbuf)
        rows.append([
            size_text(size),
            f"{framing} ({data_format})",
            rate_text(e["library_msg_per_s"]),
            rate_text(e["baseline_msg_per_s"]),
            rate_text(e["raw_msg_per_s"]),
            f"{to_baseline:.3f}",
            f"{to_raw:.3f}",
            f"{e['library_to_raw_cpu']:.3f}",
            f"{e['library_bytes_per_s'] / 1e6:.0f}",
            f"{e['library_allocs_per_msg']:.2f}",
            f"{e['library_faults_per_msg']:.3f}",
            f"{spread('library_to_baseline')}/{spread('library_to_raw')}",
            "met" if goal else "MISSED",
        ])
    print("Reader: library, hand-written baseline and raw limit taking turns on one stream "
          "(medians of the repetitions)")
    print_table(
        ["size", "framing", "library msg/s", "baseline msg/s", "raw msg/s", "lib/base",
         "lib/raw", "lib/raw cpu", "lib MB/s", "allocs/msg", "faults/msg",
         "cv% base/raw", "goal"],
        rows,
    )
    if sndbuf:
        print(f"socket send buffer (effective): {int(sndbuf)} bytes; 'lib/raw cpu' compares "
              "messages per second of the reader thread's CPU time")
    print(f"goals: lib/base >= {BASELINE_GOAL} at every size; lib/raw >= {RAW_GOAL} "
          f"from {size_text(RAW_GOAL_FROM)} on; missed: {', '.join(misses) if misses else 'none'}")


def throughput_table(entries):
    medians = by_aggregate(entries, "median")
    rows = []
    for run_name, e in sorted(medians.items(),
                              key=lambda item: tuple(parameters(item[0]).values())):
        if not run_name.startswith("stream/throughput"):
            continue
        p = parameters(run_name)
        rows.append([
            p["handles"],
            f"{FRAMING.get(p['format'], p['format'])} ({p['format']})",
            size_text(p["size"]),
            rate_text(e["items_per_second"]),
            f"{e['bytes_per_second'] / 1e6:.0f}",
            f"{e['faults_per_msg']:.3f}",
        ])
    print("End to end: provider -> private dbus-daemon session -> library -> callback "
          "(medians of repetitions, 1 s each)")
    print_table(["handles", "framing", "size", "msg/s", "MB/s", "faults/msg (process)"], rows)


def latency_table(entries):
    rows = []
    for e in entries:
        if e.get("error_occurred") or not e["name"].startswith("latency/"):
            continue
        p = parameters(e["run_name"])
        path = e["run_name"].split("/")[1]
        if "way" in p:
            path += " (receive)" if p["way"] == 1 else " (callback)"
        rows.append([
            path,
            f"{FRAMING.get(p['format'], p['format'])} ({p['format']})",
            size_text(p["size"]),
            f"{e['p50_us']:.1f}",
            f"{e['p99_us']:.1f}",
            f"{e['p999_us']:.1f}",
            f"{e['max_us']:.1f}",
            int(e["samples"]),
        ])
    print("Latency at 200 frames/s, send() to message in hand (socketpair: "
          "scene_socket_receive returned; end_to_end: callback entered, or "
          "tarvik_receive() returned)")
    print_table(["path", "framing", "size", "median us", "p99 us", "p99.9 us", "max us",
                 "samples"], rows)


def main():
    reader, throughput, latency = (load(path) for path in sys.argv[1:4])
    reader_table(reader)
    print()
    throughput_table(throughput)
    print()
    latency_table(latency)
    errors = failed(reader) + failed(throughput) + failed(latency)
    if errors:
        print()
        print("failed benchmarks:")
        for error in errors:
            print("  " + error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
