"""The goals of the receive paths, from tarvik_bench_cost's lines (cpu and
pairs, one JSON object a line) and callgrind_cost.py's JSON:

    python3 bench/cost_report.py [--cpu FILE] [--pairs FILE] [--callgrind FILE]

Each ratio is the reference's cost per message over the way's own, so that
1.0 is as cheap as the reference and the goal is a least ratio: pull against
the callback (0.95; also tarvik_receive_into(), "into"), the receiver (the
callback way) and the reader against the hand-written floor (0.99). The pairs
give the median of their turns and, in brackets, the spread of the middle half
(first to third quartile) and the whole range.
"""

from __future__ import annotations

import argparse
import json
import statistics
from pathlib import Path

# (way, reference, least ratio)
GOALS = [("pull", "callback", 0.95), ("into", "callback", 0.95), ("callback", "floor", 0.99),
         ("reader", "floor", 0.99)]
# The receiver's instructions per message over the floor's, at most.
MOST_EXTRA_INSTRUCTIONS = 100


def size_label(size: int) -> str:
    if size >= 1 << 20:
        return f"{size >> 20} MiB"
    if size >= 1 << 10:
        return f"{size >> 10} KiB"
    return f"{size} B"


def lines(path: Path) -> list[dict]:
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def provider_of(rows: list[dict]) -> str:
    """The stream's source of the rows, as tarvik_bench_cost --provider names it."""
    return ", ".join(sorted({row.get("provider", "sim") for row in rows}))


def verdict(ratio: float, goal: float) -> str:
    return "met" if ratio >= goal else "MISSED"


def report_cpu(rows: list[dict]) -> None:
    cost = {(row["way"], row["size"]): row["cpu_ns_per_message"] for row in rows}
    sizes = sorted({row["size"] for row in rows})
    print("CPU time per message of the consuming threads, each way alone (ns;"
          f" provider {provider_of(rows)})")
    ways = ["floor", "reader", "callback", "pull", "into"]
    print(f"{'size':>8}" + "".join(f"{way:>11}" for way in ways))
    for size in sizes:
        costs = "".join(f"{cost.get((way, size), 0):>11.0f}" for way in ways)
        print(f"{size_label(size):>8}" + costs)
    for way, reference, goal in GOALS:
        for size in sizes:
            if (way, size) in cost and (reference, size) in cost and cost[(way, size)] > 0:
                ratio = cost[(reference, size)] / cost[(way, size)]
                print(f"  {way} against {reference} at {size_label(size)}: {ratio:.3f}"
                      f"  (goal >= {goal}: {verdict(ratio, goal)})")


def quartiles(values: list[float]) -> tuple[float, float, float]:
    if len(values) < 2:
        return values[0], values[0], values[0]
    first, median, third = statistics.quantiles(values, n=4)
    return first, median, third


def report_pairs(rows: list[dict]) -> None:
    print(f"In-process pairs on one core, turn by turn (provider {provider_of(rows)})")
    for row in rows:
        first, second = row["first"], row["second"]
        for way, reference, goal in GOALS:
            if {way, reference} != {first, second}:
                continue
            # Each turn's figure is the first way's cost over the second's.
            ratios = [r if first == reference else 1 / r for r in row["ratios"] if r > 0]
            if not ratios:
                continue
            low, median, high = quartiles(ratios)
            print(f"  {way} against {reference} at {size_label(row['size'])}: {median:.3f}"
                  f" [{low:.3f}-{high:.3f}; {min(ratios):.3f}-{max(ratios):.3f}]"
                  f" over {len(ratios)} turns  (goal >= {goal}: {verdict(median, goal)})")


def report_callgrind(rows: list[dict]) -> None:
    instructions = {(row["way"], row["size"]): row["instructions"] for row in rows}
    print(f"Instructions per message (callgrind, N and 2N; provider {provider_of(rows)})")
    for way, reference, goal in GOALS:
        for size in sorted({row["size"] for row in rows}):
            if (way, size) not in instructions or (reference, size) not in instructions:
                continue
            own, theirs = instructions[(way, size)], instructions[(reference, size)]
            line = (f"  {way} against {reference} at {size_label(size)}: {own:.0f} against"
                    f" {theirs:.0f}, ratio {theirs / own:.3f}, {own - theirs:+.0f}")
            if way == "callback" and reference == "floor":
                line += (f"  (at most +{MOST_EXTRA_INSTRUCTIONS}:"
                         f" {'met' if own - theirs <= MOST_EXTRA_INSTRUCTIONS else 'MISSED'})")
            print(line)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cpu", type=Path)
    parser.add_argument("--pairs", type=Path)
    parser.add_argument("--callgrind", type=Path)
    arguments = parser.parse_args()
    if arguments.cpu:
        report_cpu(lines(arguments.cpu))
    if arguments.pairs:
        report_pairs(lines(arguments.pairs))
    if arguments.callgrind:
        report_callgrind(json.loads(arguments.callgrind.read_text()))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
