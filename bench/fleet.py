#!/usr/bin/env python3
"""The fleet benchmark: N simulated devices, each a private dbus-daemon, the
simulated provider and tarvik-bridge, publishing into one mosquitto or into
a 3-node nats-server cluster (JetStream, MQTT 3.1.1), all on loopback ports
of its own; and, against it, N plain libmosquitto publishers of the same
messages at the same rate. One subscriber counts what arrives per device.

For each broker, message size and N it prints a row: messages delivered and
lost per device, the broker's CPU time per message, the CPU time and peak
resident size per device of the bridge (or of the plain publisher). The last
line of each broker and size names the largest N without loss. CPU times
count from each device's first delivered message; "CPU/device" is the CPU
time per second of streaming at 20 Hz.

    bench/fleet.py BUILD_DIR [--brokers mosquitto,nats] [--sizes 16384,65536]
                   [--devices 10,50,100] [--seconds 10] [--json FILE]
"""

import argparse
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
from private_bus import configuration as bus_configuration  # noqa: E402

RATE = 20
PREFIX = "fleet"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def broker_program(build, name):
    """The path that the build found `name` at: Debian installs the brokers in
    /usr/sbin, which a normal user's PATH lacks."""
    variable = "TARVIK_" + name.upper().replace("-", "_")
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == variable and not value.endswith("-NOTFOUND"):
                return value
    raise RuntimeError(f"{name} was not found when {build} was configured")


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not happen within {seconds} s")
        time.sleep(0.05)


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def cpu_seconds(pid):
    """utime + stime of a live process, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Processes:
    """Every process the run starts, ended in reverse order."""

    def __init__(self, folder):
        self.folder = folder
        self.started = []

    def start(self, argv, name, env=None, stdout=None):
        log = open(os.path.join(self.folder, name + ".log"), "wb")
        process = subprocess.Popen(argv, stdout=stdout or log, stderr=log, env=env,
                                   stdin=subprocess.DEVNULL)
        self.started.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.started):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in reversed(self.started):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.started.clear()


class Mosquitto:
    version = "5"

    def __init__(self, processes, folder, program):
        self.port = free_port()
        config = os.path.join(folder, "mosquitto.conf")
        with open(config, "w") as f:
            f.write(f"user {pwd.getpwuid(os.getuid()).pw_name}\nlistener {self.port} 127.0.0.1\n"
                    "allow_anonymous true\nmax_queued_messages 0\nmax_inflight_messages 0\n"
                    "log_type error\n")
        self.processes = [processes.start([program, "-c", config], "mosquitto")]
        wait_until(lambda: accepts(self.port), 10, "mosquitto's start")

    def ports(self):
        return [self.port]


class NatsCluster:
    version = "3.1.1"

    def __init__(self, processes, folder, program, nodes=3):
        routes = [free_port() for _ in range(nodes)]
        self.mqtt_ports = [free_port() for _ in range(nodes)]
        self.client_ports = [free_port() for _ in range(nodes)]
        self.processes = []
        for i in range(nodes):
            others = ", ".join(f"nats-route://127.0.0.1:{routes[j]}"
                               for j in range(nodes) if j != i)
            config = os.path.join(folder, f"n{i}.conf")
            with open(config, "w") as f:
                f.write(f"server_name: n{i}\nlisten: 127.0.0.1:{self.client_ports[i]}\n"
                        f'jetstream {{ store_dir: "{folder}/n{i}", max_file_store: 4GB }}\n'
                        f"cluster {{ name: fleet, listen: 127.0.0.1:{routes[i]}, "
                        f"routes: [{others}] }}\n"
                        f"mqtt {{ listen: 127.0.0.1:{self.mqtt_ports[i]}, "
                        f"stream_replicas: {nodes} }}\n")
            self.processes.append(processes.start([program, "-c", config], f"nats-{i}"))
        for port in self.mqtt_ports:
            wait_until(lambda: mqtt_connects(port), 60, "the cluster's MQTT listener")

    def ports(self):
        return self.mqtt_ports


def mqtt_connects(port):
    result = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-V", "mqttv311",
                             "-t", "fleet-probe", "-m", "x", "-q", "1"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return result.returncode == 0


class Counter:
    """mosquitto_sub on the scene topics of every device; counts per device."""

    def __init__(self, processes, port, version):
        argv = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-F", "%t",
                "-t", f"{PREFIX}/+/1/scene", "-V", "mqttv311" if version == "3.1.1" else "mqttv5"]
        self.process = processes.start(argv, "subscriber", stdout=subprocess.PIPE)
        self.counts = {}
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()
        time.sleep(0.5)  # the subscription is in place once its SUBACK has come

    def read(self):
        for line in self.process.stdout:
            device = line.decode().split("/")[1]
            with self.lock:
                self.counts[device] = self.counts.get(device, 0) + 1

    def total(self):
        with self.lock:
            return sum(self.counts.values())

    def of(self, device):
        with self.lock:
            return self.counts.get(device, 0)


def private_bus(processes, folder, name):
    config = os.path.join(folder, name + ".conf")
    path = os.path.join(folder, name)
    with open(config, "w") as f:
        f.write(bus_configuration(f"unix:path={path}"))
    processes.start(["dbus-daemon", "--config-file", config, "--nofork"], name)
    wait_until(lambda: os.path.exists(path), 10, "a bus daemon's start")
    return f"unix:path={path}"


def run(build, kind, size, devices, seconds, plain):
    frames = RATE * seconds
    folder = tempfile.mkdtemp(prefix="tarvik-fleet-")
    processes = Processes(folder)
    try:
        if kind == "mosquitto":
            broker = Mosquitto(processes, folder, broker_program(build, "mosquitto"))
        else:
            broker = NatsCluster(processes, folder, broker_program(build, "nats-server"))
        ports = broker.ports()
        counter = Counter(processes, ports[-1], broker.version)
        publishers = []
        began = time.monotonic()
        for i in range(devices):
            device = f"dev-{i}"
            # Each device starts on another node of a cluster.
            order = ports[i % len(ports):] + ports[:i % len(ports)]
            if plain:
                argv = [os.path.join(build, "bench", "tarvik_bench_plain_publisher"), str(order[0]),
                        str(size), str(frames), str(RATE), "1", f"{PREFIX}/{device}/1/scene",
                        broker.version]
                publishers.append(processes.start(argv, device, stdout=subprocess.PIPE))
                continue
            address = private_bus(processes, folder, f"bus-{i}")
            env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
            sim = processes.start([os.path.join(build, "sim", "tarvik-sim"), "--channels", "1",
                                   "--size", str(size), "--rate", str(RATE), "--frames",
                                   str(frames), "--end", "keep-open"], f"sim-{i}", env=env,
                                  stdout=subprocess.PIPE)
            sim.stdout.readline()  # "ready"
            argv = [os.path.join(build, "bridge", "tarvik-bridge"), "--device-id", device,
                    "--topic-prefix", PREFIX, "--channel", "1", "--qos", "1",
                    "--mqtt-version", broker.version, "--connect-timeout", "3"]
            for port in order:
                argv += ["--broker", f"mqtt://127.0.0.1:{port}"]
            publishers.append(processes.start(argv, device, env=env))
        expected = devices * frames
        # The bridges' CPU counts from each device's first delivered message
        # on, as the plain publishers count from their first publish.
        wait_until(lambda: all(counter.of(f"dev-{i}") for i in range(devices)), 120,
                   "a first message from every device")
        counted_from = [counter.of(f"dev-{i}") for i in range(devices)]
        delivered_from = counter.total()
        broker_cpu_before = sum(cpu_seconds(p.pid) for p in broker.processes)
        cpu_from = [0.0 if plain else cpu_seconds(p.pid) for p in publishers]
        last, last_change = -1, time.monotonic()
        while counter.total() < expected and time.monotonic() - last_change < 10:
            if counter.total() != last:
                last, last_change = counter.total(), time.monotonic()
            time.sleep(0.2)
        elapsed = time.monotonic() - began
        broker_cpu = sum(cpu_seconds(p.pid) for p in broker.processes) - broker_cpu_before
        broker_messages = max(counter.total() - delivered_from, 1)
        delivered = counter.total()
        if plain:
            cpu_us, rss = [], []
            for publisher in publishers:
                out, _ = publisher.communicate(timeout=60)
                fields = out.decode().split()
                cpu_us.append(float(fields[0]) if fields else 0.0)
                rss.append(int(fields[1]) if len(fields) > 1 else 0)
            cpu_us_per_msg = sum(cpu_us) / len(cpu_us)
            rss_per_device = sum(rss) / len(rss)
        else:
            spent = [cpu_seconds(p.pid) - cpu_from[i] for i, p in enumerate(publishers)]
            counted = [max(counter.of(f"dev-{i}") - counted_from[i], 1) for i in range(devices)]
            cpu_us_per_msg = sum(spent) / sum(counted) * 1e6
            rss_per_device = sum(peak_kib(p.pid) for p in publishers) / devices
        losses = [frames - min(frames, counter.of(f"dev-{i}")) for i in range(devices)]
        return {
            "broker": kind, "size": size, "devices": devices,
            "publisher": "plain" if plain else "bridge",
            "sent_per_device": frames, "delivered_per_device": delivered / devices,
            "lost_per_device": sum(losses) / devices,
            "devices_with_loss": sum(1 for lost in losses if lost),
            "broker_cpu_us_per_msg": broker_cpu / broker_messages * 1e6,
            "cpu_us_per_msg": cpu_us_per_msg,
            "cpu_ms_per_device_s": cpu_us_per_msg * RATE / 1000,
            "rss_kib_per_device": rss_per_device, "seconds": elapsed,
        }
    finally:
        processes.stop_all()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--brokers", default="mosquitto,nats")
    parser.add_argument("--sizes", default="16384,65536")
    parser.add_argument("--devices", default="10,50,100")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--json")
    arguments = parser.parse_args()
    rows = []
    print("| broker | size | N | publisher | delivered/device | lost/device | broker CPU/msg | "
          "CPU/msg | CPU/device | peak RSS/device |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for kind in arguments.brokers.split(","):
        for size in (int(s) for s in arguments.sizes.split(",")):
            largest = 0
            for devices in (int(n) for n in arguments.devices.split(",")):
                for plain in (False, True):
                    row = run(arguments.build, kind, size, devices, arguments.seconds, plain)
                    rows.append(row)
                    print(f"| {kind} | {size >> 10} KiB | {devices} | {row['publisher']} | "
                          f"{row['delivered_per_device']:.1f} of {row['sent_per_device']} | "
                          f"{row['lost_per_device']:.1f} | "
                          f"{row['broker_cpu_us_per_msg']:.0f} µs | "
                          f"{row['cpu_us_per_msg']:.0f} µs | "
                          f"{row['cpu_ms_per_device_s']:.1f} ms/s | "
                          f"{row['rss_kib_per_device'] / 1024:.1f} MiB |", flush=True)
                    if not plain and row["devices_with_loss"] == 0:
                        largest = devices
            print(f"| {kind} | {size >> 10} KiB | largest N without loss: {largest} "
                  f"(of {arguments.devices}) | | | | | | | |", flush=True)
    if arguments.json:
        with open(arguments.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
