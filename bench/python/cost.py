"""The Python package against the C library by CPU time per message, in one
process: a C client in callback mode (paced_client.c, loaded with ctypes)
and a tarvik.Subscription take one provider's stream in alternating short
slices, each on a session of its own, while the other is held back. The
machine's load moves both sides of a pair alike, so the ratio of a pair
stays where the rates of separate runs spread.

    /usr/bin/python3 bench/python/cost.py BUILD_DIR [--sizes B ...]
        [--data-format N] [--turns N] [--slice S] [--queue-size N]
        [--all-cores] [--package DIR] [--json FILE]

Each turn is a C slice and a Python slice. A side's cost in a turn is the
CPU time its threads took over the whole turn (the C client's receiver; the
package's receiver and the Python thread), so the reads that refill a held
side's socket and queue are paid by that side, divided by the messages it
took in its slice. The benchmark's own bookkeeping (a few reads of /proc
and a sleep a turn, tens of nanoseconds a message) counts against the
Python thread. By default the process runs on one core, so each hand-over
between the package's two threads is paid as a switch on it.

Printed per size, median [first–third quartile] over the turns:
  cpu ratio    C's CPU per message / Python's (the goal: at least 0.8);
  bottleneck   C's / Python's busiest thread per message: the rate that
               free cores would give, since the two threads overlap;
  rate ratio   messages per second in the slices (with one core, a held
               queue refilled on the other side's time flatters Python).
Exits 1 when the median cpu ratio misses the goal at a size.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "support"))
from private_bus import PrivateBus  # noqa: E402
from processes import end_process  # noqa: E402

SIZES = [256, 64 * 1024, 1024 * 1024]
RATIO_GOAL = 0.8


def task_cost(tid: int) -> tuple[int, int]:
    """The CPU time a thread of this process has taken, in nanoseconds, and
    its minor page faults."""
    with open(f"/proc/self/task/{tid}/schedstat") as stat:
        cpu_ns = int(stat.read().split()[0])
    with open(f"/proc/self/task/{tid}/stat") as stat:
        # The fields after the name, which is in parentheses; minflt is 10th.
        minor_faults = int(stat.read().rpartition(")")[2].split()[7])
    return cpu_ns, minor_faults


def receiver_tids() -> set[int]:
    tids = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                if comm.read().strip() == "tarvik-rx":
                    tids.add(int(task))
        except FileNotFoundError:
            pass  # a thread that has just ended
    return tids


def quartiles(values: list[float]) -> tuple[float, float, float]:
    first, median, third = statistics.quantiles(values, n=4, method="inclusive")
    return first, median, third


class PacedClient:
    """The C client of paced_client.c; held until run()."""

    def __init__(self, module: ctypes.CDLL, data_format: int) -> None:
        self.module = module
        result = ctypes.c_int(0)
        self.client = module.paced_client_start(-1, data_format, ctypes.byref(result))
        if not self.client:
            raise RuntimeError(f"the C client could not subscribe: {result.value}")

    def run(self) -> int:
        return self.module.paced_client_run(self.client)

    def hold(self) -> int:
        return self.module.paced_client_hold(self.client)

    def delivered(self) -> int:
        return self.module.paced_client_delivered(self.client)

    def stop(self) -> None:
        self.module.paced_client_stop(self.client)


def load_module(path: Path) -> ctypes.CDLL:
    module = ctypes.CDLL(str(path))
    module.paced_client_start.restype = ctypes.c_void_p
    module.paced_client_start.argtypes = [ctypes.c_int32, ctypes.c_int32,
                                          ctypes.POINTER(ctypes.c_int)]
    for name in ("paced_client_run", "paced_client_hold", "paced_client_delivered"):
        getattr(module, name).restype = ctypes.c_ulong
        getattr(module, name).argtypes = [ctypes.c_void_p]
    module.paced_client_stop.restype = None
    module.paced_client_stop.argtypes = [ctypes.c_void_p]
    return module


def measure_size(tarvik, module: ctypes.CDLL, data_format: int, arguments) -> dict:
    """The turns of one size, against the provider that runs."""
    with tarvik.Subscription(data_format=data_format, queue_size=arguments.queue_size) as stream:
        messages = iter(stream)
        next(messages)
        python_receiver = receiver_tids()
        client = PacedClient(module, data_format)
        try:
            # The receiver that the C client's subscription started, once it
            # has named itself.
            deadline = time.monotonic() + 10
            while not (c_receiver := receiver_tids() - python_receiver):
                if time.monotonic() >= deadline:
                    break
                time.sleep(0.001)
            if len(python_receiver) != 1 or len(c_receiver) != 1:
                raise RuntimeError(f"expected a receiver thread each, found "
                                   f"{sorted(python_receiver)} and {sorted(c_receiver)}")
            return alternate(messages, client, python_receiver.pop(), c_receiver.pop(),
                             arguments)
        finally:
            client.stop()


def alternate(messages, client: PacedClient, python_receiver: int, c_receiver: int,
              arguments) -> dict:
    python_thread = threading.get_native_id()
    slice_seconds = arguments.slice
    # A first C slice fills both sides' sockets before anything is counted.
    client.run()
    deadline = time.monotonic() + 10
    while not client.delivered():
        if time.monotonic() >= deadline:
            raise RuntimeError("the C client got no message within 10 s")
        time.sleep(0.001)
    time.sleep(slice_seconds)
    client.hold()

    def python_cost() -> tuple[tuple[int, int], tuple[int, int]]:
        return task_cost(python_receiver), task_cost(python_thread)

    turns = []
    for _ in range(arguments.turns + 1):
        c_start = task_cost(c_receiver)
        start = time.monotonic()
        c_first = client.run()
        time.sleep(slice_seconds)
        c_last = client.hold()
        c_wall = time.monotonic() - start

        python_start = python_cost()
        count, start = 0, time.monotonic()
        end = start + slice_seconds
        for _message in messages:
            count += 1
            if count & 15 == 0 and time.monotonic() >= end:
                break
        python_wall = time.monotonic() - start
        c_end = task_cost(c_receiver)
        turns.append({
            "c_messages": c_last - c_first, "c_wall": c_wall,
            "c_receiver": [end - begin for begin, end in zip(c_start, c_end)],
            "python_messages": count, "python_wall": python_wall,
            "python_start": python_start,
        })
    # The Python side's turn runs from its slice to the next turn's.
    for turn, following in zip(turns, turns[1:]):
        for thread, begin, end in zip(("python_receiver", "python_thread"),
                                      turn.pop("python_start"), following["python_start"]):
            turn[thread] = [last - first for first, last in zip(begin, end)]
    del turns[-1]
    return {"turns": turns}


def summarise(size: int, data_format: int, turns: list[dict]) -> dict:
    """Ratios with their quartiles, and each thread's median CPU time and
    minor page faults per message."""
    ratios: dict[str, list[float]] = {"cpu_ratio": [], "bottleneck_ratio": [], "rate_ratio": []}
    per_message: dict[str, list[list[float]]] = {
        thread: [[], []] for thread in ("c_receiver", "python_receiver", "python_thread")}
    for turn in turns:
        c_messages, python_messages = turn["c_messages"], turn["python_messages"]
        if not c_messages or not python_messages:
            raise RuntimeError(f"a slice at {size} B took no message: {turn}")
        for thread, (cpu, faults) in per_message.items():
            messages = c_messages if thread.startswith("c_") else python_messages
            cpu.append(turn[thread][0] / messages)
            faults.append(turn[thread][1] / messages)
        c_cost = per_message["c_receiver"][0][-1]
        receiver, thread = (per_message[name][0][-1]
                            for name in ("python_receiver", "python_thread"))
        ratios["cpu_ratio"].append(c_cost / (receiver + thread))
        ratios["bottleneck_ratio"].append(c_cost / max(receiver, thread))
        ratios["rate_ratio"].append(
            (python_messages / turn["python_wall"]) / (c_messages / turn["c_wall"]))
    return {
        "size": size, "data_format": data_format, "turns": turns,
        **{name: quartiles(values) for name, values in ratios.items()},
        **{f"{thread}_ns": statistics.median(cpu) for thread, (cpu, _) in per_message.items()},
        **{f"{thread}_faults": statistics.median(faults)
           for thread, (_, faults) in per_message.items()},
    }


def label(size: int) -> str:
    if size >= 1024 * 1024:
        return f"{size // 1024 // 1024} MiB"
    return f"{size // 1024} KiB" if size >= 1024 else f"{size} B"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", type=Path, help="the build tree (build/default)")
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES)
    parser.add_argument("--data-format", type=int, default=3)
    parser.add_argument("--turns", type=int, default=20)
    parser.add_argument("--slice", type=float, default=0.2, help="seconds of one slice")
    parser.add_argument("--queue-size", type=int, default=64,
                        help="the Subscription's queue_size (default 64, the package's own)")
    parser.add_argument("--all-cores", action="store_true",
                        help="run on every core this process may use, not on one")
    parser.add_argument("--package", type=Path, default=SOURCE / "python",
                        help="the folder that holds the tarvik package (default: this tree's)")
    parser.add_argument("--json", type=Path, help="also write the results here")
    arguments = parser.parse_args()
    if arguments.turns < 2:
        parser.error("at least 2 turns, for the quartiles")
    build = arguments.build.resolve()
    os.environ["TARVIK_LIBRARY"] = str(build / "libtarvik.so.0")
    sys.path.insert(0, str(arguments.package.resolve()))
    import tarvik

    module = load_module(build / "bench" / "python" / "paced_client.so")
    allowed = os.sched_getaffinity(0)
    if not arguments.all_cores:
        os.sched_setaffinity(0, {max(allowed)})
    cores = sorted(os.sched_getaffinity(0))
    # The provider runs on the other cores: only the consumers share one.
    provider_cores = ",".join(map(str, sorted(allowed - set(cores) or allowed)))
    folder = Path(tempfile.mkdtemp(prefix="tarvik-pycost-"))
    results = []
    load_before = os.getloadavg()
    bus = provider = None
    try:
        bus = PrivateBus(folder)
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
        for size in arguments.sizes:
            provider = subprocess.Popen(
                ["taskset", "-c", provider_cores, str(build / "sim" / "tarvik-sim"),
                 "--channels", "1", "--size", str(size)],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            if provider.stdout.readline() != b"ready\n":
                raise RuntimeError("tarvik-sim did not start")
            measured = measure_size(tarvik, module, arguments.data_format, arguments)
            end_process(provider)
            provider = None
            results.append(summarise(size, arguments.data_format, measured["turns"]))
            print(f"{label(size)} measured", file=sys.stderr)
    finally:
        if provider is not None:
            end_process(provider)
        if bus is not None:
            bus.stop()
        shutil.rmtree(folder, ignore_errors=True)

    load_after = os.getloadavg()
    print(f"load average (1, 5, 15 min) before: {load_before[0]:.2f} {load_before[1]:.2f} "
          f"{load_before[2]:.2f}, after: {load_after[0]:.2f} {load_after[1]:.2f} "
          f"{load_after[2]:.2f}; {os.cpu_count()} cores, consumers on {cores}; "
          f"{sys.executable} {sys.version.split()[0]}; data format {arguments.data_format}; "
          f"{arguments.turns} turns of 2 x {arguments.slice:g} s; "
          f"queue_size {arguments.queue_size}")
    print("CPU ns (minor faults) per message of the C receiver, the package's receiver "
          "and the Python thread; ratios median [quartiles]")
    print(f"{'size':>8} {'C':>14} {'Py receiver':>14} {'Py thread':>14}  "
          f"{'cpu ratio':<22} {'bottleneck':<22} {'rate ratio':<22} goal")
    missed = False
    for result in results:
        met = result["cpu_ratio"][1] >= RATIO_GOAL
        missed |= not met
        spread = {key: "{1:.3f} [{0:.3f}-{2:.3f}]".format(*result[key])
                  for key in ("cpu_ratio", "bottleneck_ratio", "rate_ratio")}
        threads = " ".join(
            f"{result[thread + '_ns']:>7.0f} ({result[thread + '_faults']:>4.1f})"
            for thread in ("c_receiver", "python_receiver", "python_thread"))
        print(f"{label(result['size']):>8} {threads}  "
              f"{spread['cpu_ratio']:<22} {spread['bottleneck_ratio']:<22} "
              f"{spread['rate_ratio']:<22} cpu ratio >= {RATIO_GOAL}: "
              f"{'met' if met else 'MISSED'}")
    if arguments.json:
        arguments.json.write_text(json.dumps(
            {"load_before": load_before, "load_after": load_after, "cores": cores,
             "python": sys.version, "results": results}, indent=2))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
