#!/usr/bin/env python3
"""Where each broker saturates on this machine: the load generator
(tarvik_bench_load: plain publishers of many devices in one process, each with
a window of messages awaiting the broker's acknowledgement, and one
subscriber) against one mosquitto (MQTT 5, QoS 1), a 3-node nats-server
cluster through its MQTT gateway (3.1.1, QoS 1, stream_replicas 3) and the
same cluster natively (JetStream PubAcks, streams of 1 and 3 replicas), at
16 KiB and 64 KiB, with ever more messages in flight until the rate stops
growing. Each row: messages acknowledged and delivered per second, the
brokers' CPU time per acknowledged message (all nodes), the generator's.

Then the bridge against a plain libnats publisher: tarvik-sim at a fixed rate
into tarvik-bridge into the cluster natively (3 replicas), and the load
generator publishing the same messages (the bridge's headers and
Nats-Msg-Id) at the same rate as one device, and once more without the
headers; the CPU time per message of each.

    bench/saturation.py BUILD_DIR [--sizes 16384,65536] [--seconds 8]
                        [--loads 1x8,10x8,50x8,100x8] [--json FILE]
                        [--paths WORD,...] [--storage file|memory]
                        [--headers] [--duplicates SECONDS]

--paths runs the paths whose names hold one of the words (mosquitto,
gateway, R1, R3). --storage, --headers (each message with the bridge's headers and a
Nats-Msg-Id) and --duplicates (the stream's window of remembered ids) set the
native paths' streams and messages, to measure what each setting costs. The
brokers inherit the environment (GOGC for nats-server, say).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fleet  # noqa: E402


def generate(build, mode, urls, devices, window, size, seconds, pids, replicas=3,
             mqtt_version="3.1.1", rate=0, subscriber=True, native=()):
    argv = [os.path.join(build, "bench", "tarvik_bench_load"), "--mode", mode,
            "--devices", str(devices), "--window", str(window), "--size", str(size),
            "--seconds", str(seconds), "--warmup", "2", "--replicas", str(replicas),
            "--mqtt-version", mqtt_version, "--rate", str(rate),
            "--subscriber", "1" if subscriber else "0"]
    if mode == "nats":
        argv += list(native)
    for url in urls:
        argv += ["--url", url]
    for pid in pids:
        argv += ["--pid", str(pid)]
    result = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 120)
    if result.returncode != 0:
        raise RuntimeError(f"the load generator failed: {result.stderr.strip()}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def paths(processes, folder, build):
    """Each broker and path, started in turn: (name, mode, urls, pids, extra)."""
    mosquitto = fleet.Mosquitto(processes, folder, fleet.broker_program(build, "mosquitto"))
    yield ("mosquitto", "mqtt", [f"mqtt://127.0.0.1:{mosquitto.port}"],
           [p.pid for p in mosquitto.processes], {"mqtt_version": "5"})
    processes.stop_all()
    cluster_folder = os.path.join(folder, "cluster")
    os.makedirs(cluster_folder)
    cluster = fleet.NatsCluster(processes, cluster_folder,
                                fleet.broker_program(build, "nats-server"))
    pids = [p.pid for p in cluster.processes]
    yield ("NATS x3, MQTT gateway", "mqtt",
           [f"mqtt://127.0.0.1:{cluster.mqtt_ports[0]}"], pids, {"mqtt_version": "3.1.1"})
    urls = [f"nats://127.0.0.1:{port}" for port in cluster.client_ports]
    yield ("NATS x3, native R1", "nats", urls, pids, {"replicas": 1})
    yield ("NATS x3, native R3", "nats", urls, pids, {"replicas": 3})


def bridge_against_plain(build, folder, processes, size, rate, seconds):
    folder = os.path.join(folder, f"bridge-{size}")
    os.makedirs(folder)
    cluster_folder = os.path.join(folder, "bridge-cluster")
    os.makedirs(cluster_folder)
    cluster = fleet.NatsCluster(processes, cluster_folder,
                                fleet.broker_program(build, "nats-server"))
    urls = [f"nats://127.0.0.1:{port}" for port in cluster.client_ports]
    address = fleet.private_bus(processes, folder, f"bridge-bus-{size}")
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    sim = processes.start([os.path.join(build, "sim", "tarvik-sim"), "--channels", "1",
                           "--size", str(size), "--rate", str(rate)], f"bridge-sim-{size}", env=env,
                          stdout=subprocess.PIPE)
    sim.stdout.readline()  # "ready"
    argv = [os.path.join(build, "bridge", "tarvik-bridge"), "--device-id", "bench-bridge",
            "--stream", "bridge", "--stream-max-bytes", "512M", "-c", "1"]
    for url in urls:
        argv += ["--broker", url]
    bridge = processes.start(argv, f"bridge-{size}", env=env)
    time.sleep(3)
    before = fleet.cpu_seconds(bridge.pid)
    began = time.monotonic()
    time.sleep(seconds)
    bridge_cpu = fleet.cpu_seconds(bridge.pid) - before
    elapsed = time.monotonic() - began
    bridge_messages = rate * elapsed
    # The bridge first, while the cluster takes its last messages.
    bridge.terminate()
    bridge.wait(timeout=30)
    processes.stop_all()
    log = Path(processes.folder, f"bridge-{size}.log").read_text()
    if "stopped: " not in log:
        raise RuntimeError("the bridge did not stop as it should:\n" + log[-2000:])
    summary = json.loads(log[log.rindex("stopped: ") + 9:].splitlines()[0])

    cluster_folder = os.path.join(folder, "plain-cluster")
    os.makedirs(cluster_folder)
    cluster = fleet.NatsCluster(processes, cluster_folder,
                                fleet.broker_program(build, "nats-server"))
    urls = [f"nats://127.0.0.1:{port}" for port in cluster.client_ports]
    # The same messages: with the bridge's headers and Nats-Msg-Id, and, for
    # what they cost, without.
    plain = generate(build, "nats", urls, 1, 256, size, seconds, [], replicas=3, rate=rate,
                     subscriber=False, native=["--headers", "1"])
    bare = generate(build, "nats", urls, 1, 256, size, seconds, [], replicas=3, rate=rate,
                    subscriber=False)
    processes.stop_all()
    return {
        "size": size, "rate": rate,
        "bridge_us_per_message": 1e6 * bridge_cpu / bridge_messages,
        "bridge_dropped": summary["dropped"], "bridge_published": summary["published"],
        "plain_us_per_message": 1e6 * plain["generator_cpu_s"] / max(plain["acknowledged"], 1),
        "plain_per_s": plain["acknowledged_per_s"],
        "bare_us_per_message": 1e6 * bare["generator_cpu_s"] / max(bare["acknowledged"], 1),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--sizes", default="16384,65536")
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--loads", default="1x8,10x8,50x8,100x8",
                        help="devices x window, in the order run")
    parser.add_argument("--json")
    parser.add_argument("--only", choices=["saturation", "bridge"],
                        help="run one part only")
    parser.add_argument("--paths", help="the paths to run, by a word of their names (default: all)")
    parser.add_argument("--storage", choices=["file", "memory"], default="file")
    parser.add_argument("--headers", action="store_true")
    parser.add_argument("--duplicates", type=float, default=0)
    arguments = parser.parse_args()
    native = ["--storage", arguments.storage, "--headers", "1" if arguments.headers else "0",
              "--duplicates", str(arguments.duplicates)]
    chosen = arguments.paths.split(",") if arguments.paths else None
    sizes = [int(size) for size in arguments.sizes.split(",")]
    loads = [tuple(int(n) for n in load.split("x")) for load in arguments.loads.split(",")]

    rows = []
    with tempfile.TemporaryDirectory(prefix="tarvik-saturation-") as folder:
        processes = fleet.Processes(folder)
        try:
            for name, mode, urls, pids, extra in (paths(processes, folder, arguments.build)
                                                  if arguments.only != "bridge" else []):
                if chosen is not None and not any(word in name for word in chosen):
                    continue
                for size in sizes:
                    best = None
                    for devices, window in loads:
                        print(f"{name}, {size} B, {devices} devices x {window} ...",
                              file=sys.stderr)
                        result = generate(arguments.build, mode, urls, devices, window, size,
                                          arguments.seconds, pids, native=native, **extra)
                        result["path"] = name
                        result["broker_us_per_message"] = (
                            1e6 * result["broker_cpu_s"] / max(result["acknowledged"], 1))
                        result["generator_us_per_message"] = (
                            1e6 * result["generator_cpu_s"] / max(result["acknowledged"], 1))
                        rows.append(result)
                        print(json.dumps(result), file=sys.stderr, flush=True)
                        if best and result["acknowledged_per_s"] < 1.1 * best["acknowledged_per_s"]:
                            result["saturated"] = True
                            break
                        best = result
            comparisons = []
            if arguments.only != "saturation":
                for size in sizes:
                    comparisons.append(bridge_against_plain(arguments.build, folder, processes,
                                                            size, 200, arguments.seconds))
                    print(json.dumps(comparisons[-1]), file=sys.stderr, flush=True)
        finally:
            processes.stop_all()

    print("| path | size | devices x window | acked/s | delivered/s | broker CPU/msg | "
          "generator CPU/msg |")
    print("|---|---|---|---|---|---|---|")
    for row in rows:
        print(f"| {row['path']} | {row['size'] // 1024} KiB | {row['devices']} x {row['window']}"
              f"{' (saturated)' if row.get('saturated') else ''} | "
              f"{row['acknowledged_per_s']:.0f} | "
              f"{row['delivered_per_s']:.0f} | {row['broker_us_per_message']:.0f} µs | "
              f"{row['generator_us_per_message']:.0f} µs |")
    print()
    print("| size | rate | bridge CPU/msg | plain libnats CPU/msg | ratio | "
          "plain without headers | bridge dropped |")
    print("|---|---|---|---|---|---|---|")
    for row in comparisons:
        print(f"| {row['size'] // 1024} KiB | {row['rate']} Hz | "
              f"{row['bridge_us_per_message']:.0f} µs | "
              f"{row['plain_us_per_message']:.0f} µs | "
              f"{row['bridge_us_per_message'] / row['plain_us_per_message']:.2f} | "
              f"{row['bare_us_per_message']:.0f} µs | {row['bridge_dropped']} |")
    if arguments.json:
        with open(arguments.json, "w") as f:
            json.dump({"rows": rows, "bridge": comparisons}, f, indent=1)


if __name__ == "__main__":
    main()
