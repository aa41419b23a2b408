"""Run by test_fixtures.py only, in a pytest of its own that it then kills:
a test that holds the bus and a provider until its process is killed, and
says what it holds in the file at TARVIK_HELD_REPORT, a "pid N" or
"path P" a line."""

from __future__ import annotations

import os
import threading
from pathlib import Path


def test_holds_the_bus_and_a_provider_until_killed(bus, provider):
    running = provider("--channels", "1")
    report = Path(os.environ["TARVIK_HELD_REPORT"])
    written = report.with_suffix(".part")
    written.write_text(f"pid {bus.process.pid}\npid {running.process.pid}\npath {bus.folder}\n")
    # Whole or not at all, for the killer that waits for it.
    written.rename(report)
    threading.Event().wait()
