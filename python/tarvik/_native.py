"""The library's C functions, declared for ctypes.

The library is found by the environment variable TARVIK_LIBRARY (a path, used
by the build tree's tests and benchmarks) or else by its soname,
libtarvik.so.0, through the dynamic loader's usual search.
"""

from __future__ import annotations

import ctypes
import os
import struct
import threading
from typing import Any, Callable

LIBRARY_SONAME = "libtarvik.so.0"


def _load() -> ctypes.CDLL:
    path = os.environ.get("TARVIK_LIBRARY") or LIBRARY_SONAME
    try:
        return ctypes.CDLL(path)
    except OSError as error:
        raise ImportError(
            f"tarvik: cannot load the library {path!r} ({error}); install libtarvik0 "
            "or point TARVIK_LIBRARY at libtarvik.so.0"
        ) from error


lib = _load()
Handle = ctypes.c_void_p


class Statistics(ctypes.Structure):
    """struct tarvik_statistics: the stream's counters."""

    size: int
    messages: int
    bytes: int
    dropped: int
    connects: int
    losses: int
    failed_attempts: int
    last_message_ns: int
    last_connect_ns: int
    queued: int
    connected: int
    last_failure: int
    stops: int
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("messages", ctypes.c_uint64),
        ("bytes", ctypes.c_uint64),
        ("dropped", ctypes.c_uint64),
        ("connects", ctypes.c_uint64),
        ("losses", ctypes.c_uint64),
        ("failed_attempts", ctypes.c_uint64),
        ("last_message_ns", ctypes.c_int64),
        ("last_connect_ns", ctypes.c_int64),
        ("queued", ctypes.c_uint32),
        ("connected", ctypes.c_int32),
        ("last_failure", ctypes.c_int32),
        ("stops", ctypes.c_uint64),
    ]


class Event(ctypes.Structure):
    """struct tarvik_event: one event of pull mode."""

    _fields_ = [
        ("size", ctypes.c_size_t),
        ("kind", ctypes.c_int32),
        ("code", ctypes.c_int32),
        ("message", ctypes.c_void_p),
        ("message_size", ctypes.c_size_t),
        ("reason", ctypes.c_char_p),
        ("monotonic_ns", ctypes.c_int64),
        ("realtime_ns", ctypes.c_int64),
    ]


QUEUE_BLOCK = 0
QUEUE_DROP_OLDEST = 1

EVENT_MESSAGE = 1
EVENT_CONNECTED = 2
EVENT_LOST = 3
EVENT_FAILED = 4
EVENT_STOPPED = 5


def _declare(name: str, restype: Any, *argtypes: Any) -> None:
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)


_declare("tarvik_version", ctypes.c_char_p)
_declare("tarvik_create", Handle, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p)
_declare("tarvik_delete", ctypes.c_int, Handle)
for _option in ("bounding_box", "polygon", "velocity", "raw"):
    _declare(f"tarvik_set_{_option}_enabled", ctypes.c_int, Handle)
_declare("tarvik_set_reconnect", ctypes.c_int, Handle, ctypes.c_bool)
_declare("tarvik_set_image_transformation_enabled", ctypes.c_int, Handle, ctypes.c_bool)
_declare("tarvik_set_first_connection_timeout", ctypes.c_int, Handle, ctypes.c_int)
_declare("tarvik_set_release_timeout", ctypes.c_int, Handle, ctypes.c_int)
_declare("tarvik_set_queue", ctypes.c_int, Handle, ctypes.c_size_t, ctypes.c_int)
_declare("tarvik_get_service_name", ctypes.c_char_p, Handle)
_declare("tarvik_subscribe", ctypes.c_int, Handle)
_declare("tarvik_cancel", ctypes.c_int, Handle)
_declare("tarvik_get_last_error", ctypes.c_int, Handle, ctypes.c_char_p, ctypes.c_size_t)
# The event is passed as an address: the package lets the library write it
# into a buffer that it unpacks in one call (EVENT_LAYOUT), as a batch's.
_declare("tarvik_receive_event", ctypes.c_int, Handle, ctypes.c_int, ctypes.c_void_p)
_declare("tarvik_get_event_fd", ctypes.c_int, Handle)
_declare("tarvik_get_statistics", ctypes.c_int, Handle, ctypes.POINTER(Statistics))
_declare("tarvik_query_supported_channels", ctypes.c_int, Handle,
         ctypes.POINTER(ctypes.POINTER(ctypes.c_int32)), ctypes.POINTER(ctypes.c_int))
_declare("tarvik_query_object_classifications", ctypes.c_int, Handle,
         ctypes.POINTER(ctypes.POINTER(ctypes.c_char_p)), ctypes.POINTER(ctypes.c_int))
_declare("tarvik_get_supported_channels", ctypes.c_int, Handle,
         ctypes.POINTER(ctypes.POINTER(ctypes.c_int32)))
_declare("tarvik_unsubscribe", ctypes.c_int, Handle)

_declare("tarvik_receive_into", ctypes.c_int, Handle, ctypes.c_int, ctypes.c_void_p,
         ctypes.c_size_t, ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_size_t))

# The same function through PyDLL, which keeps the GIL, for calls that
# never wait (a timeout of 0): the library's receiver never needs the GIL,
# and giving it up and taking it again for each batch would cost more than
# the call.
receive_into_now = ctypes.PyDLL(lib._name).tarvik_receive_into
receive_into_now.restype = ctypes.c_int
receive_into_now.argtypes = lib.tarvik_receive_into.argtypes

# A large message is handed over as the library's own buffer instead of
# copied into a batch's: one event at a time, and the message's free()
# through the same process's libc. Both through PyDLL, which keeps the GIL
# for calls that never wait: giving it up and taking it again would cost
# more than the call.
receive_event_now = ctypes.PyDLL(lib._name).tarvik_receive_event
receive_event_now.restype = ctypes.c_int
receive_event_now.argtypes = lib.tarvik_receive_event.argtypes
libc = ctypes.PyDLL(None)
libc.free.argtypes = [ctypes.c_void_p]
libc.free.restype = None
free = libc.free

# struct tarvik_event as native bytes, for unpacking a whole batch of events
# in one call instead of a ctypes object per event.
EVENT_LAYOUT = struct.Struct("@NiiPNPqq")
assert EVENT_LAYOUT.size == ctypes.sizeof(Event)


def last_error(handle: int) -> str:
    """The reason of this thread's last failed call on `handle`."""
    size = 256
    while True:
        buffer = ctypes.create_string_buffer(size)
        length = lib.tarvik_get_last_error(handle, buffer, size)
        if length < size:
            return buffer.value.decode("utf-8", "replace")
        size = length + 1


def statistics(handle: int) -> Statistics:
    counters = Statistics()
    counters.size = ctypes.sizeof(Statistics)
    lib.tarvik_get_statistics(handle, ctypes.byref(counters))
    return counters


def with_reason(handle: int, call: Callable[[], Any]) -> tuple[int, str]:
    """Makes `call()`, a library call on `handle`, and returns its result
    and the reason of the call if it failed, read on the same thread
    (empty while no call on it has failed)."""
    result = call()
    return result, last_error(handle) if result < 0 else ""


def _wait_out(done: threading.Event) -> None:
    # A second Ctrl-C must not end this wait: the caller deletes the handle
    # afterwards, and the call, just cancelled, returns at once.
    pending: BaseException | None = None
    while True:
        try:
            done.wait()
            break
        except BaseException as error:  # noqa: B902 - raised below
            pending = error
    if pending is not None:
        raise pending


def cancellable(handle: int, call: Callable[[], Any], timeout: float | None = None,
                on_cancel: Callable[[int | None], object] | None = None) -> tuple[int, str, bool]:
    """Runs `call()`, a blocking library call on `handle`, on a thread of
    its own, so that this one can still take Ctrl-C, and waits up to
    `timeout` seconds (None: without end). When the wait ends early, by the
    timeout or by an exception such as KeyboardInterrupt, tarvik_cancel()
    ends the call at once and the wait goes on until it has returned, so
    that the handle is the caller's again; the cancel stays on the handle.
    Returns the call's result, its reason and whether it was cancelled.
    When the wait ends by an exception, `on_cancel(result)` (if given) gets
    the cancelled call's result before the exception goes on, so that a
    call that succeeded all the same can be undone; None when the exception
    came before the call began, which then is never made."""
    outcome: list[Any] = []
    done = threading.Event()
    # Taken by the thread to make the call, or by this one when an exception
    # comes before the thread took it: whichever is first decides whether the
    # call is made. An exception can come anywhere, also inside
    # Thread.start() once the thread runs, so only the lock tells whether
    # there is a call to cancel and wait for.
    call_begun = threading.Lock()

    def run() -> None:
        if not call_begun.acquire(blocking=False):
            return
        try:
            outcome.append(with_reason(handle, call))
        except BaseException as error:  # noqa: B902 - raised on the waiting thread
            outcome.append(error)
        finally:
            done.set()

    worker = threading.Thread(target=run, name="tarvik-call", daemon=True)
    try:
        worker.start()
        # An Event, not Thread.join(): a join that Ctrl-C cut short can
        # report the thread as ended while it still runs.
        finished = done.wait(timeout)
    except BaseException:
        if call_begun.acquire(blocking=False):
            if on_cancel is not None:
                on_cancel(None)
            raise
        lib.tarvik_cancel(handle)
        _wait_out(done)
        if on_cancel is not None and isinstance(outcome[0], tuple):
            on_cancel(outcome[0][0])
        raise
    if not finished:
        lib.tarvik_cancel(handle)
        _wait_out(done)
    if isinstance(outcome[0], BaseException):
        raise outcome[0]
    result, reason = outcome[0]
    return result, reason, not finished
