"""A private dbus-daemon of type system for the Python tests and benchmarks,
configured from private-bus.conf.in next to this file, the configuration that
the C++ harness and the scripts use too. Never the machine's bus."""

from __future__ import annotations

import os
import selectors
import signal
import subprocess
import time
from pathlib import Path

TEMPLATE = Path(__file__).resolve().with_name("private-bus.conf.in")


def configuration(address: str) -> str:
    """The configuration text that listens on `address`."""
    text = TEMPLATE.read_text()
    if "<listen>@ADDRESS@</listen>" not in text:
        raise RuntimeError(f"{TEMPLATE} lacks its address placeholder")
    return text.replace("@ADDRESS@", address)


def read_line_within(stream, timeout: float) -> bytes:
    """One line from a pipe, or what came before the deadline."""
    selector = selectors.DefaultSelector()
    selector.register(stream, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    line = b""
    try:
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(left):
                break
            chunk = os.read(stream.fileno(), 1)
            if not chunk:
                break
            line += chunk
    finally:
        selector.close()
    return line


def end(process: subprocess.Popen, sig: int = signal.SIGTERM) -> None:
    """Stops `process` by its PID: `sig`, then SIGKILL after ten seconds."""
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class PrivateBus:
    """The daemon listens on `folder`/bus once the constructor returns (it
    raises RuntimeError with the daemon's log when that does not happen within
    ten seconds); stop() ends it. The caller owns and removes the folder."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.address = f"unix:path={folder / 'bus'}"
        config = folder / "bus.conf"
        config.write_text(configuration(self.address))
        log_path = folder / "dbus-daemon.log"
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile", "--print-address"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=self.log,
        )
        printed = read_line_within(self.process.stdout, 10)
        if not printed.decode(errors="replace").startswith(self.address + ","):
            self.stop()
            raise RuntimeError(
                f"dbus-daemon did not start at {self.address}: {printed!r} {log_path.read_text()}"
            )

    def stop(self) -> None:
        end(self.process)
        self.process.stdout.close()
        self.log.close()
