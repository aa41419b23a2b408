"""The examples in examples/python run against the simulated provider."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "python"


def run(name: str, *args: str, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], capture_output=True,
                          text=True, timeout=timeout)


def test_tables(provider):
    provider("--channels", "1,3", "--classes", "0=unknown,2=truck")
    result = run("tables.py")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "channels: 1, 3",
        "classes of channel 1:", "      0  unknown", "      2  truck",
        "classes of channel 3:", "      0  unknown", "      2  truck",
    ]


def test_stream_rate(provider):
    provider("--channels", "1", "--rate", "400")
    result = run("stream_rate.py", "1", "2.5")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 2
    rates = [float(line.split()[0]) for line in lines]
    assert all(300 < rate < 500 for rate in rates), lines
    assert "connects 1  losses 0  dropped 0" in lines[-1]


def test_record_and_read(provider, tmp_path):
    provider("--channels", "6", "--classes", "0=unknown,1=car", "--size", "128")
    path = tmp_path / "example.tvr"
    result = run("record_and_read.py", str(path), "50")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == (
        f"{path}: version 2, channel 6, data format 3, classes {{0: 'unknown', 1: 'car'}}"
    )
    assert result.stdout.splitlines()[1].startswith("50 records, 6400 bytes over ")


@pytest.mark.parametrize("name", ["tables.py", "record_and_read.py"])
def test_without_a_service_the_examples_say_why(bus, tmp_path, name):
    result = run(name, str(tmp_path / "none.tvr"))
    assert result.returncode == 1
    assert result.stderr.endswith(
        ": com.ostrel.Plenvora1 is not on the bus (org.freedesktop.DBus.Error.ServiceUnknown)\n")


def test_async_stream(provider):
    provider("--channels", "2", "--rate", "400")
    result = run("async_stream.py", "2", "20")
    assert result.returncode == 0, result.stderr
    connected, summary = result.stdout.splitlines()
    assert connected.startswith("connected to com.ostrel.Plenvora1 after ")
    assert summary == "20 messages, 1 stop, 0 losses"


def test_async_stream_gives_up_on_a_silent_service(provider):
    provider("--channels", "2", "--silent", "SubscribeSocket")
    result = run("async_stream.py", "2", "20", "0.5")
    assert (result.returncode, result.stderr) == (1, "async_stream: no connection within 0.5 s\n")
