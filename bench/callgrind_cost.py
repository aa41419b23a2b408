"""Instructions and calls per message of the threads that take the stream,
by callgrind: each case runs twice, with N and 2N messages, and the
difference divided by N is the cost of a message without the setup.

    python3 bench/callgrind_cost.py BUILD_DIR [--gate FILE] [--update FILE]
        [--json FILE] [--provider sim|full|filled]

Prints a table: instructions per message, and per message the calls that
cost a lock, an allocation or a system call. With --gate, exits 1 when an
instruction count per message lies more than 5 % above the figure kept in
FILE; --update writes the figures measured into FILE instead; both measure
only the sizes that the gate holds. --provider chooses the stream's source
(tarvik_bench_cost --provider; the gate's figures are the simulated
provider's). Copies count as callgrind counts them:
the string instructions of memcpy() one step per byte, so the ways that
copy a message (into) cost about one instruction per byte under it.
"""

from __future__ import annotations

import argparse
import json
import re
import subprocess
import sys
import tempfile
from pathlib import Path

# (way, message size, N): N small enough for a run under callgrind to take
# seconds, large enough for the setup to stay out of the difference.
CASES = [
    ("floor", 256, 4000), ("reader", 256, 4000), ("callback", 256, 4000), ("pull", 256, 4000),
    ("into", 256, 4000),
    ("floor", 65536, 1000), ("reader", 65536, 1000), ("callback", 65536, 1000),
    ("pull", 65536, 1000), ("into", 65536, 1000),
    ("callback", 1048576, 150), ("pull", 1048576, 150), ("into", 1048576, 150),
]


# What the gate holds to its figures. A message larger than the socket's
# buffer takes as many reads as the writer's pace happens to allow, and pull
# mode at 64 KiB hands over batches as large as the two threads' turns
# happen to make them (1133 to 1235 instructions seen): both move by more
# than the gate's tolerance, so they are measured and shown, not gated.
def gated(way: str, size: int) -> bool:
    return size == 256 or (size == 65536 and way != "pull")


# Only what these functions run, on whichever thread, is counted.
COLLECTED = ["*receiver_loop*", "pull_way", "into_way", "floor_way", "reader_way"]
# Calls counted per message, by the names glibc gives them.
CALLS = {
    "malloc": ["malloc"],
    "_int_malloc": ["_int_malloc"],
    "free": ["free"],
    "mutex locks": ["pthread_mutex_lock", "___pthread_mutex_lock"],
    "futex waits": ["__futex_abstimed_wait_common", "__futex_abstimed_wait_common64",
                    "__lll_lock_wait"],
    "futex wakes": ["__lll_lock_wake", "pthread_cond_signal", "pthread_cond_broadcast"],
    "poll": ["poll", "__poll"],
    "recv": ["recv", "__libc_recv"],
    "read": ["read", "__libc_read"],
    "write": ["write", "__libc_write"],
    "sched_yield": ["sched_yield"],
    "clock_gettime": ["clock_gettime", "__clock_gettime"],
}
TOLERANCE = 0.05
# A way of two threads meets their interleaving, which moves its count by a
# few percent from run to run and only ever upwards from its least: such a
# way runs this many times and its lowest count stands.
THREADED_RUNS = {"pull": 3, "into": 3}


def parse(path: Path) -> tuple[int, dict[str, int]]:
    """The collected instructions and the number of calls of each function."""
    names: dict[str, str] = {}
    calls: dict[str, int] = {}
    callee = None
    total = 0
    name_line = re.compile(r"^c?fn=\((\d+)\)(?: (.*))?$")
    for line in path.read_text(errors="replace").splitlines():
        match = name_line.match(line)
        if match:
            number, name = match.groups()
            if name is not None:
                # Versioned names: "pthread_mutex_lock@@GLIBC_2.2.5".
                names[number] = name.split("@")[0]
            if line.startswith("cfn="):
                callee = names.get(number)
            continue
        if line.startswith("calls=") and callee is not None:
            calls[callee] = calls.get(callee, 0) + int(line[6:].split()[0])
        elif line.startswith("summary:") or line.startswith("totals:"):
            total = int(line.split()[1])
    return total, calls


def run_case(build: Path, folder: Path, way: str, size: int, messages: int,
             provider: str) -> dict:
    runs = [measure_case(build, folder, way, size, messages, provider)
            for _ in range(THREADED_RUNS.get(way, 1))]
    return min(runs, key=lambda run: run["instructions"])


def measure_case(build: Path, folder: Path, way: str, size: int, messages: int,
                 provider: str) -> dict:
    program = build / "bench" / "tarvik_bench_cost"
    figures = []
    for count in (messages, 2 * messages):
        out = folder / f"{way}.{size}.{count}.out"
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                   "--fair-sched=yes"]
        command += [f"--toggle-collect={name}" for name in COLLECTED]
        command += [str(program), f"--provider={provider}", "count", way, str(size),
                    str(count)]
        result = subprocess.run(command, capture_output=True, text=True, timeout=600)
        if result.returncode != 0:
            raise RuntimeError(f"{way} {size} {count}: {result.stderr.strip()[-2000:]}")
        figures.append(parse(out))
    (small, small_calls), (large, large_calls) = figures
    per_message = {"instructions": (large - small) / messages}
    for label, functions in CALLS.items():
        count = sum(large_calls.get(f, 0) - small_calls.get(f, 0) for f in functions)
        per_message[label] = count / messages
    return {"way": way, "size": size, "messages": messages, "provider": provider,
            **per_message}


def key(row: dict) -> str:
    return f"{row['way']}/{row['size']}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", type=Path)
    parser.add_argument("--gate", type=Path, help="the figures to stay within")
    parser.add_argument("--update", type=Path, help="write the figures measured here")
    parser.add_argument("--json", type=Path, help="also write the results here")
    parser.add_argument("--provider", choices=["sim", "full", "filled"], default="sim",
                        help="the stream's source")
    arguments = parser.parse_args()
    rows = []
    # The gate and its update measure only what the gate holds.
    only_gated = arguments.gate is not None or arguments.update is not None
    with tempfile.TemporaryDirectory(prefix="tarvik-callgrind-") as folder:
        for way, size, messages in CASES:
            if only_gated and not gated(way, size):
                continue
            print(f"callgrind: {way} at {size} B ...", file=sys.stderr)
            rows.append(run_case(arguments.build, Path(folder), way, size, messages,
                                 arguments.provider))
    labels = ["instructions", *CALLS]
    print(f"{'way/size':<18}" + "".join(f"{label:>14}" for label in labels))
    for row in rows:
        print(f"{key(row):<18}" + "".join(f"{row[label]:>14.2f}" for label in labels))
    if arguments.json:
        arguments.json.write_text(json.dumps(rows, indent=1) + "\n")
    if arguments.update:
        kept = {key(row): round(row["instructions"], 1) for row in rows
                if gated(row["way"], row["size"])}
        arguments.update.write_text(json.dumps(kept, indent=1, sort_keys=True) + "\n")
        print(f"figures written to {arguments.update}")
    if not arguments.gate:
        return 0
    kept = json.loads(arguments.gate.read_text())
    failed = False
    for row in (row for row in rows if gated(row["way"], row["size"])):
        limit = kept.get(key(row))
        if limit is None:
            print(f"gate: {key(row)} has no figure in {arguments.gate}")
            failed = True
            continue
        rise = row["instructions"] / limit - 1
        verdict = "ok" if rise <= TOLERANCE else "ROSE"
        print(f"gate: {key(row):<18} {row['instructions']:10.1f} against {limit:10.1f}"
              f" ({rise:+.1%}) {verdict}")
        failed |= rise > TOLERANCE
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
