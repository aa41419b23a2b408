"""Messages per second through the Python package against the C library, in
the same run: a private dbus-daemon, tarvik-sim writing as fast as the socket
takes it, and for each message size the C client (rate_client.c) and the
package's consumer loop taking turns against the same provider.

    python3 bench/python/compare.py BUILD_DIR [--seconds S] [--repetitions N]
        [--queue-size N] [--package DIR] [--json FILE]

Prints a table of the medians and the machine's load while it measured;
exits 1 when a goal is missed (at every size, in both framings, at least 0.8
of the C client's rate).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "support"))
from private_bus import PrivateBus  # noqa: E402
from processes import end_process  # noqa: E402

SIZES = [256, 64 * 1024, 1024 * 1024]
FRAMINGS = [3, 2]
RATIO_GOAL = 0.8

PYTHON_CLIENT = """
import sys, time, tarvik
seconds, data_format, queue_size = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
with tarvik.Subscription(data_format=data_format, queue_size=queue_size) as stream:
    next(stream)
    count, start = 0, time.monotonic()
    end = start + seconds
    for message in stream:
        count += 1
        if count & 63 == 0 and time.monotonic() >= end:
            break
    elapsed = time.monotonic() - start
print(count, elapsed)
"""


def rate(command: list[str], environment: dict[str, str]) -> float:
    result = subprocess.run(command, capture_output=True, text=True, timeout=120, env=environment)
    if result.returncode != 0:
        raise RuntimeError(f"{command[0]} failed: {result.stderr.strip()}")
    count, elapsed = result.stdout.split()
    return int(count) / float(elapsed)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", type=Path, help="the build tree (build/default)")
    parser.add_argument("--seconds", type=float, default=2.0, help="length of one run")
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--queue-size", type=int, default=64,
                        help="the Subscription's queue_size (default 64, the package's own)")
    parser.add_argument("--package", type=Path,
                        help="the folder that holds the tarvik package (default: this tree's)")
    parser.add_argument("--json", type=Path, help="also write the results here")
    arguments = parser.parse_args()
    build = arguments.build.resolve()
    source = Path(__file__).resolve().parents[2]
    environment = {
        **os.environ,
        "TARVIK_LIBRARY": str(build / "libtarvik.so.0"),
        "PYTHONPATH": str((arguments.package or source / "python").resolve()),
    }
    c_client = str(build / "bench" / "python" / "tarvik_bench_rate_client")
    folder = Path(tempfile.mkdtemp(prefix="tarvik-pybench-"))
    processes: list[subprocess.Popen] = []
    results = []
    load_before = os.getloadavg()
    bus = None
    try:
        bus = PrivateBus(folder)
        environment["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
        for data_format in FRAMINGS:
            for size in SIZES:
                provider = subprocess.Popen(
                    [str(build / "sim" / "tarvik-sim"), "--channels", "1", "--size", str(size)],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=environment)
                processes.append(provider)
                if provider.stdout.readline() != b"ready\n":
                    raise RuntimeError("tarvik-sim did not start")
                c_rates, python_rates = [], []
                for _ in range(arguments.repetitions):
                    c_rates.append(rate([c_client, str(arguments.seconds), str(data_format)],
                                        environment))
                    python_rates.append(rate([sys.executable, "-c", PYTHON_CLIENT,
                                              str(arguments.seconds), str(data_format),
                                              str(arguments.queue_size)],
                                             environment))
                end_process(provider)
                processes.remove(provider)
                results.append({
                    "data_format": data_format, "size": size,
                    "c": statistics.median(c_rates), "python": statistics.median(python_rates),
                    "c_runs": c_rates, "python_runs": python_rates,
                })
                print(f"format {data_format}, {size} B: C {c_rates}, Python {python_rates}",
                      file=sys.stderr)
    finally:
        for process in reversed(processes):
            end_process(process)
        if bus is not None:
            bus.stop()
        shutil.rmtree(folder, ignore_errors=True)

    load_after = os.getloadavg()
    print(f"load average (1, 5, 15 min) before: {load_before[0]:.2f} {load_before[1]:.2f} "
          f"{load_before[2]:.2f}, after: {load_after[0]:.2f} {load_after[1]:.2f} "
          f"{load_after[2]:.2f}; {os.cpu_count()} cores; queue_size {arguments.queue_size}")
    print(f"{'format':>6} {'size':>9} {'C msg/s':>12} {'Python msg/s':>13} {'ratio':>6}  goal")
    missed = False
    for result in results:
        ratio = result["python"] / result["c"]
        result["ratio"] = ratio
        met = ratio >= RATIO_GOAL
        missed |= not met
        size = result["size"]
        label = f"{size // 1024 // 1024} MiB" if size >= 1024 * 1024 else (
            f"{size // 1024} KiB" if size >= 1024 else f"{size} B")
        print(f"{result['data_format']:>6} {label:>9} {result['c']:>12,.0f} "
              f"{result['python']:>13,.0f} {ratio:>6.2f}  ratio >= {RATIO_GOAL}: "
              f"{'met' if met else 'MISSED'}")
    if arguments.json:
        arguments.json.write_text(json.dumps(
            {"load_before": load_before, "load_after": load_after, "results": results}, indent=2))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
