"""Fixtures: a private dbus-daemon for the session, a simulated provider per
test, and the check of the provider's messages.

The library is the one at TARVIK_LIBRARY, the provider the program at
TARVIK_SIM and the command-line client TARVIK_CLI (CTest sets all three).
Every process a fixture starts is stopped, by its own PID, on every path.
"""

from __future__ import annotations

import os
import selectors
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

# A test that forgets the bus fixture fails to connect instead of reaching
# the machine's own bus.
os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/tarvik-test-bus"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


def _program(variable: str) -> str:
    path = os.environ.get(variable)
    if not path:
        pytest.fail(f"{variable} must name the program (CTest sets it)")
    return path


def _read_line_within(stream, timeout: float) -> bytes:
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


def _end(process: subprocess.Popen, sig: int = signal.SIGTERM) -> None:
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Bus:
    def __init__(self, folder: Path) -> None:
        self.folder = folder
        socket = folder / "bus"
        self.address = f"unix:path={socket}"
        config = folder / "bus.conf"
        config.write_text(BUS_CONFIG.format(socket=socket))
        self.log = open(folder / "dbus-daemon.log", "wb")
        self.process = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile", "--print-address"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=self.log,
        )
        printed = _read_line_within(self.process.stdout, 10)
        if not printed.decode().startswith(self.address + ","):
            self.stop()
            raise RuntimeError(f"dbus-daemon did not start at {self.address}: {printed!r}")

    def stop(self) -> None:
        _end(self.process)
        self.process.stdout.close()
        self.log.close()


@pytest.fixture(scope="session")
def bus():
    folder = Path(tempfile.mkdtemp(prefix="tarvik-pybus-"))
    try:
        daemon = Bus(folder)
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise
    previous = os.environ["DBUS_SYSTEM_BUS_ADDRESS"]
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = daemon.address
    try:
        yield daemon
    finally:
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = previous
        daemon.stop()
        shutil.rmtree(folder, ignore_errors=True)


class Provider:
    """A running tarvik-sim; its standard error tells the calls it got."""

    def __init__(self, args: list[str], folder: Path) -> None:
        self.args = args
        self.folder = folder
        self.process: subprocess.Popen | None = None
        self.start()

    def start(self) -> None:
        self.errors_path = self.folder / f"sim-{time.monotonic_ns()}.err"
        self._errors = open(self.errors_path, "wb")
        self.process = subprocess.Popen(
            [_program("TARVIK_SIM"), *self.args],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=self._errors,
        )
        line = _read_line_within(self.process.stdout, 10)
        if line != b"ready\n":
            self.stop()
            raise RuntimeError(
                f"tarvik-sim {' '.join(self.args)} did not start: {line!r}, "
                f"{self.errors_path.read_text()}"
            )

    def stop(self, sig: int = signal.SIGTERM) -> None:
        if self.process is not None:
            _end(self.process, sig)
            self.process.stdout.close()
            self._errors.close()
            self.process = None

    def restart(self) -> None:
        """Kills the provider outright, as a crash would, and starts it again."""
        self.stop(signal.SIGKILL)
        self.start()

    def log(self) -> list[str]:
        return self.errors_path.read_text().splitlines()

    def subscribe_calls(self) -> list[str]:
        return [line for line in self.log() if line.startswith("SubscribeSocket")]

    def sessions(self) -> tuple[int, int]:
        """Sessions handed out and sessions released, by this process."""
        lines = self.log()
        opened = sum(1 for line in lines if line.startswith("SubscribeSocket") and "-> session" in line)
        released = sum(1 for line in lines if line.startswith("UnsubscribeSocket"))
        return opened, released


@pytest.fixture
def provider(bus, tmp_path):
    """Starts tarvik-sim with the given arguments; stopped after the test."""
    started: list[Provider] = []

    def start(*args: str) -> Provider:
        running = Provider(list(args), tmp_path)
        started.append(running)
        return running

    try:
        yield start
    finally:
        for running in started:
            running.stop()
