"""Fixtures: a private dbus-daemon for the session, a simulated provider per
test, and the check of the provider's messages.

The library is the one at TARVIK_LIBRARY, the provider the program at
TARVIK_SIM and the command-line client TARVIK_CLI (CTest sets all three).
Every process a fixture starts is stopped, by its own PID, on every path,
and gets SIGKILL when the test process ends however it ends; the bus's
folder, left by a killed run, goes when the next run starts.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "support"))
from private_bus import (  # noqa: E402
    PrivateBus,
    end as _end,
    guarded as _guarded,
    read_line_within as _read_line_within,
    scratch_folder as _scratch_folder,
)

# A test that forgets the bus fixture fails to connect instead of reaching
# the machine's own bus.
os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/tarvik-test-bus"


def _program(variable: str) -> str:
    path = os.environ.get(variable)
    if not path:
        pytest.fail(f"{variable} must name the program (CTest sets it)")
    return path


@pytest.fixture(scope="session")
def bus():
    folder = _scratch_folder()
    try:
        daemon = PrivateBus(folder)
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
            _guarded([_program("TARVIK_SIM"), *self.args]),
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
        opened = sum(1 for line in lines
                     if line.startswith("SubscribeSocket") and "-> session" in line)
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
