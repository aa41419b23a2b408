"""Instructions and calls per message of the Python package, by callgrind:
a consumer loop over a tarvik.Subscription takes N and then 2N messages
from a provider that writes as fast as the socket takes them, and the
difference of the whole process's counts divided by N is the cost of a
message without the interpreter's start, the import and the connection.

    /usr/bin/python3 bench/python/callgrind.py BUILD_DIR [--sizes B ...]
        [--package DIR] [--json FILE]

All the process's threads are counted: the library's receiver and the
Python thread, which valgrind runs one at a time, as on one core. The
provider runs outside valgrind and keeps the queue full, so batches are as
large as they come. Set beside the C ways of bench/callgrind_cost.py
(callback: its receiver's thread alone). Copies count as callgrind counts
them, the string instructions of memcpy() one step per byte.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "support"))
sys.path.insert(0, str(SOURCE / "bench"))
from callgrind_cost import CALLS, parse  # noqa: E402
from private_bus import PrivateBus  # noqa: E402
from processes import end_process  # noqa: E402

# (size, N): a run takes seconds under callgrind, and the setup stays out
# of the difference.
CASES = [(256, 4000), (65536, 1000), (1048576, 150)]

CONSUMER = """
import sys, tarvik
count = int(sys.argv[1])
with tarvik.Subscription() as stream:
    taken = 0
    for message in stream:
        taken += 1
        if taken == count:
            break
"""


def measure(folder: Path, size: int, messages: int, environment: dict[str, str]) -> dict:
    figures = []
    for count in (messages, 2 * messages):
        out = folder / f"python.{size}.{count}.out"
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                   "--fair-sched=yes", "/usr/bin/python3", "-c", CONSUMER, str(count)]
        result = subprocess.run(command, capture_output=True, text=True, timeout=900,
                                env=environment)
        if result.returncode != 0:
            raise RuntimeError(f"{size} B, {count}: {result.stderr.strip()[-2000:]}")
        figures.append(parse(out))
    (small, small_calls), (large, large_calls) = figures
    row = {"size": size, "messages": messages, "instructions": (large - small) / messages}
    for label, functions in CALLS.items():
        count = sum(large_calls.get(f, 0) - small_calls.get(f, 0) for f in functions)
        row[label] = count / messages
    return row


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", type=Path, help="the build tree (build/default)")
    parser.add_argument("--sizes", type=int, nargs="+", default=[size for size, _ in CASES])
    parser.add_argument("--package", type=Path, default=SOURCE / "python",
                        help="the folder that holds the tarvik package (default: this tree's)")
    parser.add_argument("--json", type=Path, help="also write the results here")
    arguments = parser.parse_args()
    build = arguments.build.resolve()
    environment = {**os.environ, "TARVIK_LIBRARY": str(build / "libtarvik.so.0"),
                   "PYTHONPATH": str(arguments.package.resolve())}
    folder = Path(tempfile.mkdtemp(prefix="tarvik-pycallgrind-"))
    rows = []
    bus = provider = None
    try:
        bus = PrivateBus(folder)
        environment["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
        for size, messages in CASES:
            if size not in arguments.sizes:
                continue
            provider = subprocess.Popen(
                [str(build / "sim" / "tarvik-sim"), "--channels", "1", "--size", str(size)],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=environment)
            if provider.stdout.readline() != b"ready\n":
                raise RuntimeError("tarvik-sim did not start")
            print(f"callgrind: Python at {size} B ...", file=sys.stderr)
            rows.append(measure(folder, size, messages, environment))
            end_process(provider)
            provider = None
    finally:
        if provider is not None:
            end_process(provider)
        if bus is not None:
            bus.stop()
        shutil.rmtree(folder, ignore_errors=True)
    labels = ["instructions", *CALLS]
    print(f"{'python/size':<18}" + "".join(f"{label:>14}" for label in labels))
    for row in rows:
        print(f"{'python/' + str(row['size']):<18}"
              + "".join(f"{row[label]:>14.2f}" for label in labels))
    if arguments.json:
        arguments.json.write_text(json.dumps(rows, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
