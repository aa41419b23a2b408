"""The library's C functions, declared for ctypes.

The library is found by the environment variable TARVIK_LIBRARY (a path, used
by the build tree's tests and benchmarks) or else by its soname,
libtarvik.so.0, through the dynamic loader's usual search.
"""

from __future__ import annotations

import ctypes
import os
import threading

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
# The library's buffers come from malloc(), so they go back through the same
# process's free(). Through PyDLL, which keeps the GIL: free() never blocks,
# and giving the GIL up and taking it again for each message would cost more
# than the call.
libc = ctypes.PyDLL(None)

libc.free.argtypes = [ctypes.c_void_p]
libc.free.restype = None
free = libc.free


class Endpoint(ctypes.Structure):
    """The bus name, object path and interface of a service; its holder
    frees the three strings."""

    _fields_ = [
        ("destination", ctypes.c_void_p),
        ("object_path", ctypes.c_void_p),
        ("interface", ctypes.c_void_p),
    ]


Handle = ctypes.c_void_p


class Statistics(ctypes.Structure):
    """struct tarvik_statistics: the stream's counters."""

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
    ]


QUEUE_BLOCK = 0
QUEUE_DROP_OLDEST = 1

# Callbacks run on the library's receiver thread; ctypes takes the GIL for
# them and releases it again when they return.
SIZED_MESSAGE_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)
EVENT_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


def _declare(name: str, restype, *argtypes) -> None:
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)


_declare("tarvik_version", ctypes.c_char_p)
_declare("tarvik_create", Handle, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p)
_declare("tarvik_delete", ctypes.c_int, Handle)
_declare("tarvik_set_on_connect_callback", ctypes.c_int, Handle, EVENT_CALLBACK)
_declare("tarvik_set_on_disconnect_callback", ctypes.c_int, Handle, EVENT_CALLBACK)
_declare(
    "tarvik_set_on_sized_message_arrived_callback", ctypes.c_int, Handle, SIZED_MESSAGE_CALLBACK
)
for _option in ("bounding_box", "polygon", "velocity", "raw"):
    _declare(f"tarvik_set_{_option}_enabled", ctypes.c_int, Handle)
_declare("tarvik_set_reconnect", ctypes.c_int, Handle, ctypes.c_bool)
_declare("tarvik_set_image_transformation_enabled", ctypes.c_int, Handle, ctypes.c_bool)
_declare("tarvik_set_first_connection_timeout", ctypes.c_int, Handle, ctypes.c_int)
_declare("tarvik_set_queue", ctypes.c_int, Handle, ctypes.c_size_t, ctypes.c_int)
_declare("tarvik_subscribe", ctypes.c_int, Handle)
_declare("tarvik_interrupt", ctypes.c_int, Handle)
_declare("tarvik_get_last_error", ctypes.c_int, Handle, ctypes.c_char_p, ctypes.c_size_t)
_declare(
    "tarvik_receive_batch",
    ctypes.c_int,
    Handle,
    ctypes.c_int,
    ctypes.POINTER(ctypes.c_void_p),
    ctypes.POINTER(ctypes.c_size_t),
    ctypes.c_int,
)
_declare("tarvik_get_event_fd", ctypes.c_int, Handle)
_declare("tarvik_get_statistics", ctypes.c_int, Handle, ctypes.POINTER(Statistics))
_declare("tarvik_get_supported_channels", ctypes.c_int, Handle,
         ctypes.POINTER(ctypes.POINTER(ctypes.c_int32)))
_declare("tarvik_get_object_classifications", ctypes.c_int, Handle,
         ctypes.POINTER(ctypes.POINTER(ctypes.c_char_p)))
_declare("tarvik_unsubscribe", ctypes.c_int, Handle)
_declare("plenvora_endpoint", Endpoint)
_declare("quastel_endpoint", Endpoint)
_declare(
    "get_supported_channels",
    ctypes.c_int,
    ctypes.POINTER(Endpoint),
    ctypes.POINTER(ctypes.POINTER(ctypes.c_int32)),
    ctypes.POINTER(ctypes.c_int32),
)
_declare(
    "get_object_classifications",
    ctypes.c_int,
    ctypes.POINTER(Endpoint),
    ctypes.POINTER(ctypes.POINTER(ctypes.c_void_p)),
    ctypes.POINTER(ctypes.c_int32),
    ctypes.c_int32,
)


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


def _interrupt_until(handle: int, done: threading.Event) -> None:
    # Again until the call has returned: an interrupt that comes before the
    # call begins is forgotten by it.
    lib.tarvik_interrupt(handle)
    while not done.wait(0.05):
        lib.tarvik_interrupt(handle)


def interruptible(handle: int, call, timeout: float | None = None, undo=None) -> tuple[int, str]:
    """Runs `call()` (a library call on `handle`) on a thread of its own,
    so that this one can still take Ctrl-C, which tarvik_interrupt() turns
    into the call's end within 100 ms. After `timeout` seconds the call is
    interrupted too, and TimeoutError raised. Returns the call's result and
    the handle's last reason, read on the thread that made the call (empty
    while no call on it has failed). When the wait ends by an exception
    after the call succeeded all the same, `undo()` reverses it."""
    outcome: list = []
    done = threading.Event()

    def run() -> None:
        try:
            result = call()
            outcome.append((result, last_error(handle)))
        finally:
            done.set()

    # An Event, not Thread.join(): a join that Ctrl-C cut short can report
    # the thread as ended while it still runs.
    threading.Thread(target=run, name="tarvik-call", daemon=True).start()
    try:
        finished = done.wait(timeout)
    except BaseException:
        _interrupt_until(handle, done)
        if undo is not None and outcome[0][0] >= 0:
            undo()
        raise
    if not finished:
        _interrupt_until(handle, done)
        # A call that ended just before the interrupt, without a failure,
        # stands; the handles here are new, so a reason means this call failed.
        if outcome[0][0] >= 0 and not outcome[0][1]:
            return outcome[0]
        raise TimeoutError(f"no answer within {timeout} s")
    return outcome[0]


class OwnedEndpoint:
    """An endpoint record whose strings are freed when the block ends."""

    def __init__(self, transformed: bool) -> None:
        self.record = lib.quastel_endpoint() if transformed else lib.plenvora_endpoint()

    def __enter__(self) -> Endpoint:
        return self.record

    def __exit__(self, *exc_info: object) -> None:
        for field, _ in Endpoint._fields_:
            free(getattr(self.record, field))
            setattr(self.record, field, None)
