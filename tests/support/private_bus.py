"""A private dbus-daemon of type system for the Python tests and benchmarks,
configured from private-bus.conf.in next to this file, the configuration that
the C++ harness and the scripts use too. Never the machine's bus.

Also what keeps a killed test from leaving anything behind: `guarded()`
commands, which end with the process that started them, and scratch folders
named after their process, which the next one to start removes once that
process has ended (as the C++ harness names and removes its own)."""

from __future__ import annotations

import os
import selectors
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

TEMPLATE = Path(__file__).resolve().with_name("private-bus.conf.in")

SCRATCH = Path("/tmp")
_SCRATCH_KINDS = ("bus", "broker", "nats", "child", "pybus")
_swept = False


def guarded(argv: list[str]) -> list[str]:
    """`argv` run so that it gets SIGKILL when the thread that starts it
    ends, also when its process is killed: a test that a runner's timeout
    ends leaves no daemon or provider running."""
    return ["setpriv", "--pdeathsig", "KILL", "--", *argv]


def _owner(name: str) -> int:
    """The process that made the scratch entry `name` (tarvik-KIND-PID.*),
    or 0 when it is none."""
    head, dot, _ = name.partition(".")
    kind, dash, digits = head.removeprefix("tarvik-").rpartition("-")
    if not (name.startswith("tarvik-") and dot and dash and kind in _SCRATCH_KINDS
            and digits.isdigit()):
        return 0
    return int(digits)


def _running(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def remove_leftovers() -> None:
    """Removes the scratch folders and files of test processes that have
    ended; those of running ones stay."""
    for entry in SCRATCH.iterdir():
        owner = _owner(entry.name)
        if owner and owner != os.getpid() and not _running(owner):
            if entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry, ignore_errors=True)
            else:
                entry.unlink(missing_ok=True)


def scratch_folder(kind: str = "pybus") -> Path:
    """A new folder /tmp/tarvik-KIND-PID.*, the caller's to remove; the first
    of a process removes what ended ones left first."""
    global _swept
    if kind not in _SCRATCH_KINDS:
        raise ValueError(f"no scratch folders of the kind {kind!r}")
    if not _swept:
        remove_leftovers()
        _swept = True
    return Path(tempfile.mkdtemp(prefix=f"tarvik-{kind}-{os.getpid()}.", dir=SCRATCH))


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
            guarded(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile",
                     "--print-address"]),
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
