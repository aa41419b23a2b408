"""Checks that the tests share: the provider's messages, the process's
descriptors and threads, and the wait for a condition."""

from __future__ import annotations

import os
import struct
import threading
import time


def wait_until(condition, timeout: float = 10.0) -> bool:
    """Looks at `condition` until it holds; False when `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


# The provider's messages: [0,4) size, [4,12) sequence number, [12,16) check
# value over [0,12) and [16,size), [16,size) filler; all big-endian.
_MASK = (1 << 64) - 1
_FNV_BASIS = 0xCBF29CE484222325
_FNV_PRIME = 0x100000001B3


def _mix(state: int, word: int) -> int:
    return ((state ^ word) * _FNV_PRIME) & _MASK


def _filler_digest(filler: bytes) -> int:
    lanes = [_FNV_BASIS, _FNV_BASIS ^ 1, _FNV_BASIS ^ 2, _FNV_BASIS ^ 3]
    whole = len(filler) // 32 * 32
    words = struct.unpack_from(f"<{whole // 8}Q", filler)
    for index, word in enumerate(words):
        lanes[index % 4] = _mix(lanes[index % 4], word)
    position = whole
    while len(filler) - position >= 8:
        lanes[0] = _mix(lanes[0], struct.unpack_from("<Q", filler, position)[0])
        position += 8
    state = _mix(lanes[0], int.from_bytes(filler[position:], "little"))
    return _mix(_mix(_mix(state, lanes[1]), lanes[2]), lanes[3])


def _check_value(digest: int, message: bytes) -> int:
    state = _mix(_mix(digest, int.from_bytes(message[0:8], "little")),
                 int.from_bytes(message[8:12], "little"))
    state ^= state >> 33
    state = (state * 0xFF51AFD7ED558CCD) & _MASK
    state ^= state >> 33
    return (state ^ (state >> 32)) & 0xFFFFFFFF


def provider_sequence(message) -> int:
    """The sequence number of an intact provider message; AssertionError
    names what is damaged otherwise."""
    data = bytes(message)
    size, sequence, check = struct.unpack_from(">IQI", data)
    assert size == len(data), f"message states {size} bytes, holds {len(data)}"
    filler = data[16:]
    pattern = (sequence * 131) & 0xFF
    expected = bytes((pattern + 16 + i) & 0xFF for i in range(min(len(filler), 256)))
    assert filler[:256] == expected, f"filler of message {sequence} damaged"
    assert _check_value(_filler_digest(filler), data) == check, f"check value of message {sequence}"
    return sequence


def open_descriptors() -> set[str]:
    """This process's open descriptors, without the one that lists them."""
    listing = f"/proc/{os.getpid()}/fd"
    with os.scandir("/proc/self/fd") as entries:
        return {entry.name for entry in entries if _target(entry.name) != listing}


def _target(fd: str) -> str:
    try:
        return os.readlink(f"/proc/self/fd/{fd}")
    except FileNotFoundError:
        return "closed"


def descriptors_changed(baseline: set[str]) -> dict[str, str]:
    """The descriptors opened or closed since `open_descriptors()` gave
    `baseline`, each with what it refers to ("closed" for one that was
    closed): empty when none changed. A left handle shows as its eventfds."""
    return {fd: _target(fd) for fd in sorted(open_descriptors() ^ baseline, key=int)}


def ctrl_c_as_the_call_starts(monkeypatch, began=None) -> None:
    """Makes the start of the thread on which the package makes a blocking
    library call raise KeyboardInterrupt, as Ctrl-C does that comes while
    Thread.start() waits for the new thread: before the thread runs, or,
    with `began`, once it runs and `began()` holds."""
    original = threading.Thread.start

    def start(thread: threading.Thread) -> None:
        if thread.name != "tarvik-call":
            return original(thread)
        if began is not None:
            original(thread)
            assert wait_until(began)
        raise KeyboardInterrupt

    monkeypatch.setattr(threading.Thread, "start", start)


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))
