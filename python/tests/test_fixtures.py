"""The fixtures themselves: a test that its runner kills, as a timeout of
ctest does, leaves no bus daemon or provider running, and its bus folder
goes when the next run starts."""

from __future__ import annotations

import ctypes
import os
import select
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import wait_until

HELD = Path(__file__).resolve().with_name("held_until_killed.py")
SUPPORT = Path(__file__).resolve().parents[2] / "tests" / "support"
_PR_SET_CHILD_SUBREAPER = 36


def _ends_within(pid: int, timeout: float) -> bool:
    """Whether the process `pid`, a child of this one, ends within
    `timeout` seconds; it is reaped either way."""
    watch = os.pidfd_open(pid)
    try:
        ended = bool(select.select([watch], [], [], timeout)[0])
    finally:
        os.close(watch)
    if not ended:
        os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return ended


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_a_killed_run_leaves_no_process_and_its_folder_goes_at_the_next_start(tmp_path, sig):
    report = tmp_path / "held"
    libc = ctypes.CDLL(None, use_errno=True)
    # The killed run's children come to this process, to be waited for.
    assert libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    try:
        run = subprocess.Popen(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(HELD)],
            env={**os.environ, "TARVIK_HELD_REPORT": str(report)},
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            assert wait_until(lambda: report.exists() or run.poll() is not None, 60)
            assert report.exists(), run.communicate()[0].decode(errors="replace")
        finally:
            run.send_signal(sig)
            run.communicate()
        assert run.returncode == -sig
        held = [line.split(" ", 1) for line in report.read_text().splitlines()]
        pids = [int(value) for kind, value in held if kind == "pid"]
        folders = [Path(value) for kind, value in held if kind == "path"]
        assert len(pids) == 2 and len(folders) == 1
        running = [pid for pid in pids if not _ends_within(pid, 10)]
        assert running == [], f"still running after the run was killed: {running}"
    finally:
        libc.prctl(_PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
    # The next run to start removes the folder, whichever it is.
    remove = "import private_bus; private_bus.scratch_folder().rmdir()"
    subprocess.run([sys.executable, "-c", remove], cwd=SUPPORT, check=True, timeout=60)
    assert not folders[0].exists()
