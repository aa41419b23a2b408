"""Scene streams: the subscription, its queue and its messages.

The library queues the messages itself (its pull mode); Python takes them in
batches with ``tarvik_receive_batch``, which waits with the GIL released, so
no Python runs on the library's receiver thread and the two threads never
take turns on the GIL per message. asyncio consumers watch the queue's
event descriptor instead of waiting in a thread.
"""

from __future__ import annotations

import asyncio
import collections
import ctypes
import functools
import threading
import time
import weakref
from typing import AsyncIterator, Iterator

from . import _native
from ._native import QUEUE_BLOCK, QUEUE_DROP_OLDEST, free, lib
from .errors import StreamEnded, code_of_reason, raise_for

BLOCK = "block"
DROP_OLDEST = "drop-oldest"

# Messages taken from the library in one call.
_BATCH = 64
# The longest a wait stays in the library before the interpreter can take a
# signal: Ctrl-C in a loop over a quiet stream ends it within this.
_SLICE_MS = 50


class Message:
    """One scene message: the library's own buffer, handed over without a
    copy and freed once when the last reference (a memoryview or a numpy
    array over it included) is gone.

    It is bytes-like: ``bytes(msg)``, ``len(msg)``, ``memoryview(msg)``,
    ``numpy.frombuffer(msg, ...)``, ``msg[i]`` (an int) and ``msg[a:b]``
    (bytes) work as for ``bytes``. In data formats 3 and above it is the
    whole frame, beginning with its own four-byte big-endian length; in 2
    and below the payload alone.

    ``channel`` and ``data_format`` are the subscription's. ``arrival_ns``
    is the moment Python took it from the library's queue, as
    ``time.monotonic_ns()`` tells it: for a consumer that keeps up, the
    moment it arrived.
    """

    __slots__ = ()
    arrival_ns: int
    channel: int
    data_format: int

    def __getitem__(self, key: int | slice) -> int | bytes:
        view = memoryview(self).cast("B")  # type: ignore[arg-type]
        if isinstance(key, slice):
            return view[key].tobytes()
        return view[key]

    def __eq__(self, other: object) -> bool:
        try:
            return memoryview(self).cast("B") == memoryview(other).cast("B")  # type: ignore[arg-type]
        except TypeError:
            return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return (
            f"<tarvik.Message of {len(self)} bytes from channel {self.channel}, "  # type: ignore[arg-type]
            f"arrived at {self.arrival_ns} ns>"
        )

    # Bound at definition, so that a message still held while the interpreter
    # tears its modules down is freed too.
    def __del__(self, _free=free, _addressof=ctypes.addressof) -> None:
        _free(_addressof(self))  # type: ignore[arg-type]


@functools.lru_cache(maxsize=1024)
def _message_type(size: int, channel: int, data_format: int) -> type:
    # A ctypes array over the library's buffer exports it as a buffer of its
    # own, which a plain class cannot do; one type per size and stream, and a
    # stream's sizes repeat.
    return type(
        "Message",
        (Message, ctypes.c_ubyte * size),
        {"__slots__": ("arrival_ns",), "channel": channel, "data_format": data_format},
    )


class _Stream:
    """The handle and what the consumers share: the messages of the last
    batch, and the count of calls in the library, which the handle must
    outlive.

    It refers to nothing of the Subscription, so that dropping the last
    reference to a Subscription stops it.
    """

    def __init__(self, handle: int, channel: int, data_format: int, reconnect: bool) -> None:
        self.handle = handle
        self.reconnect = reconnect
        self.taken = 0  # messages taken from the library
        self.channel = channel
        self.data_format = data_format
        self.lock = threading.Lock()
        self.idle = threading.Condition(self.lock)
        self.items: collections.deque = collections.deque()
        self.pointers = (ctypes.c_void_p * _BATCH)()
        self.sizes = (ctypes.c_size_t * _BATCH)()
        self.users = 0  # threads in a call on the handle
        self.async_users = 0  # coroutines watching its event descriptor
        self.waiters: set = set()  # (loop, future) of those coroutines
        self.unsubscribed = False
        self.closed = False  # stop() was called
        self.ended = False  # the library said the stream ended
        self.final: _native.Statistics | None = None

    # A consumer enters before a call into the library and leaves after it;
    # stop() deletes the handle once the last one has left.
    def _enter(self) -> bool:
        with self.lock:
            if self.handle is None:
                return False
            self.users += 1
            return True

    def _leave(self) -> None:
        with self.lock:
            self.users -= 1
            if self.users == 0:
                self.idle.notify_all()

    def _fill(self, timeout_ms: int) -> int:
        """Takes a batch into `items`; the library's result."""
        if not self._enter():
            return -1
        try:
            count = lib.tarvik_receive_batch(
                self.handle, timeout_ms, self.pointers, self.sizes, _BATCH
            )
        finally:
            self._leave()
        if count > 0:
            self.taken += count
            arrival = time.monotonic_ns()
            pointers, sizes, append = self.pointers, self.sizes, self.items.append
            channel, data_format = self.channel, self.data_format
            kind, kind_size = None, -1
            for index in range(count):
                size = sizes[index]
                if size != kind_size:
                    kind, kind_size = _message_type(size, channel, data_format), size
                message = kind.from_address(pointers[index])
                message.arrival_ns = arrival
                append(message)
        elif count < 0 and not self.closed:
            self.ended = True
        return count

    def take(self, timeout: float | None) -> Message:
        """The next message; StreamEnded once the stream has ended or was
        stopped, TimeoutError after `timeout` seconds."""
        items = self.items
        if items:
            return items.popleft()
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            if self.closed or self.ended:
                raise StreamEnded(context=f"channel {self.channel}")
            wait_ms = _SLICE_MS
            if deadline is not None:
                left = deadline - time.monotonic()
                wait_ms = max(0, min(_SLICE_MS, int(left * 1000)))
            if self._fill(wait_ms) > 0:
                return items.popleft()
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError(f"no message within {timeout} s")

    def take_waiting(self) -> Message | None:
        """A message if one waits, else None; StopAsyncIteration at the end."""
        if self.items:
            return self.items.popleft()
        if self.closed or self.ended:
            raise StopAsyncIteration
        if self._fill(0) > 0:
            return self.items.popleft()
        if self.closed or self.ended:
            raise StopAsyncIteration
        return None

    async def wait_readable(self) -> None:
        """Waits in the event loop until the event descriptor is readable
        (messages wait, or the stream has ended) or stop() is called."""
        loop = asyncio.get_running_loop()
        woken = loop.create_future()
        with self.lock:
            if self.closed:
                return
            self.async_users += 1
            fd = lib.tarvik_get_event_fd(self.handle)
            self.waiters.add((loop, woken))
        try:
            loop.add_reader(fd, lambda: woken.done() or woken.set_result(None))
            try:
                await woken
            finally:
                loop.remove_reader(fd)
        finally:
            with self.lock:
                self.waiters.discard((loop, woken))
                self.async_users -= 1
                handle = self._release_locked()
            if handle is not None:
                lib.tarvik_delete(handle)

    def statistics(self) -> _native.Statistics:
        if self._enter():
            try:
                return _native.statistics(self.handle)
            finally:
                self._leave()
        return self.final or _native.Statistics()

    def _release_locked(self) -> int | None:
        """The handle to delete, once it is unsubscribed and nobody uses it,
        its last counters kept; None while it is still needed."""
        if not self.unsubscribed or self.users or self.async_users or self.handle is None:
            return None
        handle, self.handle = self.handle, None
        self.final = _native.statistics(handle)
        return handle

    def stop(self) -> None:
        """Stops the subscription and releases the handle; runs once. A
        consumer waiting in the library returns at once, one waiting in an
        event loop is woken; the handle is deleted once the last has gone."""
        with self.lock:
            if self.closed:
                return
            self.closed = True
            self.items.clear()
            handle = self.handle
            waiters = list(self.waiters)
        for loop, woken in waiters:
            try:
                loop.call_soon_threadsafe(lambda woken=woken: woken.done() or woken.set_result(None))
            except RuntimeError:
                pass  # its loop is closed: nothing waits there any more
        lib.tarvik_unsubscribe(handle)
        with self.lock:
            while self.users > 0:
                self.idle.wait()
            self.unsubscribed = True
            handle = self._release_locked()
        if handle is not None:
            lib.tarvik_delete(handle)


class Subscription:
    """A scene stream of one channel: an iterator (and async iterator) of
    ``tarvik.Message``, and a context manager (``with`` and ``async with``)
    that stops it.

    The subscription starts in the constructor, which raises ``tarvik.Error``
    (a subclass per code, with the ``reason``) when the service refuses.
    Without ``reconnect`` a service that is not available is asked again
    once a second for up to ``timeout`` seconds (None: the library's 180 s;
    0: one attempt), and a service that does not answer is given up after
    ``timeout`` too (TimeoutError); Ctrl-C ends the wait within 100 ms. With
    ``reconnect`` the constructor returns after one attempt and the stream
    comes once the service is there, and after every loss.

    ``channel``: None lets the library choose the service's only channel.
    ``data_format``: 2 and below are framed by a 12-byte header (messages are
    the payload), 3 and above by a length prefix (messages are the frame).
    ``bounding_box``, ``polygon``, ``velocity``, ``raw``: content options.
    ``transformed``: subscribe at the image-transformation service.

    The library queues up to ``queue_size`` messages for Python. With
    ``overflow="block"`` (the default) a full queue holds the receiver back,
    and so the service, as a slow C client would: nothing is lost. With
    ``overflow="drop-oldest"`` the oldest queued message gives way and
    ``dropped`` counts it.

    Leaving the ``with`` block, ``stop()``, Ctrl-C in a loop over it, or
    dropping the last reference stops it promptly, also while the queue is
    full: queued messages are discarded and the receiver is released.
    """

    def __init__(
        self,
        channel: int | None = None,
        data_format: int = 3,
        bounding_box: bool = False,
        polygon: bool = False,
        velocity: bool = False,
        raw: bool = False,
        reconnect: bool = False,
        transformed: bool = False,
        queue_size: int = 64,
        overflow: str = BLOCK,
        timeout: float | None = None,
    ) -> None:
        if overflow not in (BLOCK, DROP_OLDEST):
            raise ValueError(f"overflow is {BLOCK!r} or {DROP_OLDEST!r}, not {overflow!r}")
        if queue_size < 1:
            raise ValueError(f"queue_size must be at least 1, not {queue_size}")
        if timeout is not None and timeout < 0:
            raise ValueError(f"timeout must be None or at least 0, not {timeout}")
        self.channel = channel
        self.data_format = data_format
        handle = lib.tarvik_create(-1 if channel is None else channel, data_format, None)
        if not handle:
            raise MemoryError("the library could not create a handle")
        try:
            self._configure(handle, bounding_box, polygon, velocity, raw, reconnect, transformed,
                            queue_size, overflow, timeout)
            # The library's window ends at most a pause after the timeout;
            # a service that does not answer at all is interrupted then.
            result, reason = _native.interruptible(
                handle, lambda: lib.tarvik_subscribe(handle),
                None if timeout is None else timeout + 1,
                undo=lambda: lib.tarvik_unsubscribe(handle),
            )
        except BaseException:
            lib.tarvik_delete(handle)
            raise
        if result != 0:
            lib.tarvik_delete(handle)
            raise_for(
                code_of_reason(reason) if result == -1 else result,
                f"subscription to channel {'(only)' if channel is None else channel}",
                reason,
            )
        self._stream = _Stream(handle, -1 if channel is None else channel, data_format, reconnect)
        if channel is None:
            listed = ctypes.POINTER(ctypes.c_int32)()
            if lib.tarvik_get_supported_channels(handle, ctypes.byref(listed)) == 1:
                self._stream.channel = listed[0]
        self._stop = weakref.finalize(self, self._stream.stop)

    @staticmethod
    def _configure(handle, bounding_box, polygon, velocity, raw, reconnect, transformed,
                   queue_size, overflow, timeout) -> None:
        for enabled, setter in (
            (bounding_box, lib.tarvik_set_bounding_box_enabled),
            (polygon, lib.tarvik_set_polygon_enabled),
            (velocity, lib.tarvik_set_velocity_enabled),
            (raw, lib.tarvik_set_raw_enabled),
        ):
            if enabled:
                setter(handle)
        lib.tarvik_set_reconnect(handle, reconnect)
        if timeout is not None:
            lib.tarvik_set_first_connection_timeout(handle, int(timeout * 1000))
        policy = QUEUE_DROP_OLDEST if overflow == DROP_OLDEST else QUEUE_BLOCK
        if lib.tarvik_set_queue(handle, queue_size, policy) != 0:
            raise MemoryError(f"the library could not make a queue of {queue_size} messages")
        if transformed and lib.tarvik_set_image_transformation_enabled(handle, True) != 0:
            raise MemoryError("the library could not switch to the image-transformation service")

    def stop(self) -> None:
        """Stops the stream: no message is queued afterwards, queued ones
        are discarded, and the library's handle is released. Idempotent."""
        self._stop()

    def __enter__(self) -> Subscription:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    async def __aenter__(self) -> Subscription:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        self.stop()

    def __iter__(self) -> Iterator[Message]:
        """The messages until the stream ends or is stopped; a generator,
        which hands each one over for less than __next__ costs."""
        items, take = self._stream.items, self._stream.take
        while True:
            while items:
                yield items.popleft()
            try:
                yield take(None)
            except StreamEnded:
                return

    def __next__(self) -> Message:
        items = self._stream.items
        if items:
            return items.popleft()
        try:
            return self._stream.take(None)
        except StreamEnded:
            raise StopIteration from None

    def next(self, timeout: float | None = None) -> Message:
        """The next message, waiting up to ``timeout`` seconds (None: no
        limit). Raises TimeoutError when none came in time and
        ``tarvik.StreamEnded`` (a ``tarvik.Error``) when the stream has
        ended (without ``reconnect``) or was stopped."""
        return self._stream.take(timeout)

    def __aiter__(self) -> AsyncIterator[Message]:
        return self

    async def __anext__(self) -> Message:
        """The next message for asyncio programs: the event loop watches the
        library's event descriptor, so no thread waits."""
        stream = self._stream
        while True:
            message = stream.take_waiting()
            if message is not None:
                return message
            await stream.wait_readable()

    @property
    def running(self) -> bool:
        """Whether messages can still come: not stopped, not ended."""
        stream = self._stream
        if stream.closed or stream.ended:
            return False
        # Without reconnect, the first loss ends the stream.
        return stream.reconnect or stream.statistics().losses == 0

    @property
    def connects(self) -> int:
        """Connections made so far (one, and one more per reconnect)."""
        return self._stream.statistics().connects

    @property
    def losses(self) -> int:
        """Connections whose stream ended other than by ``stop()``."""
        return self._stream.statistics().losses

    @property
    def dropped(self) -> int:
        """Messages discarded by ``overflow="drop-oldest"``."""
        return self._stream.statistics().dropped

    @property
    def received(self) -> int:
        """Messages queued so far, the dropped ones included."""
        counters = self._stream.statistics()
        return self._stream.taken + counters.queued + counters.dropped

    @property
    def queued(self) -> int:
        """Messages waiting: in the library's queue and taken from it but not
        yet handed out."""
        if self._stream.closed:
            return 0
        return self._stream.statistics().queued + len(self._stream.items)

    def __repr__(self) -> str:
        state = "running" if self.running else "stopped"
        return (
            f"<tarvik.Subscription channel={self.channel} data_format={self.data_format} "
            f"{state} connects={self.connects} losses={self.losses} dropped={self.dropped}>"
        )
