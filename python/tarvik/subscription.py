"""Scene streams: the subscription, its queue and its messages.

The library queues the stream's events itself (its pull mode): the messages,
each with the moment it was read, and the connects, losses, failures and the
end among them, in order. Python takes them a whole batch at a time with
``tarvik_receive_into``, which waits with the GIL released and copies the
batch's messages into one buffer of the package's, so no Python runs on the
library's receiver thread and a message costs no call, lock or free of its
own. A message larger than that buffer, and the next ones while messages of
32 KiB and more come, are taken alone, in the library's own buffers, without
a copy. asyncio consumers watch the queue's event descriptor instead of
waiting in a thread, and connect in a worker thread that a cancel ends at
once.
"""

from __future__ import annotations

import asyncio
import collections
import ctypes
import sys
import threading
import time
import weakref
from typing import TYPE_CHECKING, Any, AsyncIterator, Generator, Iterator

from . import _native
from ._native import (
    EVENT_FAILED,
    EVENT_LAYOUT,
    EVENT_LOST,
    EVENT_MESSAGE,
    EVENT_STOPPED,
    QUEUE_BLOCK,
    QUEUE_DROP_OLDEST,
    free,
    lib,
    receive_event_now,
    receive_into_now,
)
from .errors import Error, StreamEnded, Timeout, error_for

BLOCK = "block"
DROP_OLDEST = "drop-oldest"

# Events taken from the library in one go while they wait.
_BATCH = 64
# The room of a batch's buffer. A message larger than that is handed over
# without a copy, as the library's own buffer: for it the copy would cost
# more than its call and its free.
_BATCH_BYTES = 512 * 1024
# From this size on a message costs less in the library's own buffer than
# copied: its copy is made on another core than the library's read, so every
# line of it is a miss, while its call and its free cost the same at every
# size. After such a message the next one is taken the same way, a call of
# its own, until a smaller one comes.
_OWNED_FROM = 32 * 1024
# A batch that fills less than this share of its buffer gets a buffer of its
# own size, so that messages kept for long hold little more than themselves.
_SMALL_SHARE = 4
# The message types kept for a stream, one per size seen.
_MOST_MESSAGE_TYPES = 1024
# Batch buffers kept for reuse: a consumer holds at least the message that it
# was handed last (a loop's variable) while it takes the next batch, so two
# buffers take turns, and a third covers a message kept a little longer.
_BATCH_BUFFERS = 3
# The longest a wait stays in the library before the interpreter can take a
# signal: Ctrl-C in a loop over a quiet stream ends it within this.
_SLICE_MS = 50
# The bound of the release after Ctrl-C, as the command-line tools have it:
# whoever pressed it wants the program gone, not a silent service waited for.
_RELEASE_AFTER_CTRL_C_MS = 2000
# The library's first-connection window while the package keeps the
# deadline itself: longer than any wait, so that only the cancel ends it.
_WINDOW_WITHOUT_END_MS = 2**31 - 1


class Message:
    """One scene message: a view into the buffer of its batch, which stays
    alive while any message of the batch (or a memoryview or a numpy array
    over one) is referenced. A message larger than that buffer (512 KiB),
    and those that follow one of 32 KiB or more, are each the library's own
    buffer, freed with its last reference.

    It is bytes-like: ``bytes(msg)``, ``len(msg)``, ``memoryview(msg)``,
    ``numpy.frombuffer(msg, ...)``, ``msg[i]`` (an int) and ``msg[a:b]``
    (bytes) work as for ``bytes``. In data formats 3 and above it is the
    whole frame, beginning with its own four-byte big-endian length; in 2
    and below the payload alone.

    ``channel`` and ``data_format`` are the subscription's. ``arrival_ns``
    is the moment the library read it from the stream, on the monotonic
    clock as ``time.monotonic_ns()`` tells it, however long it then waited
    in the queue.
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
            mine = memoryview(self).cast("B")  # type: ignore[arg-type]
            return mine == memoryview(other).cast("B")  # type: ignore[arg-type]
        except TypeError:
            return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    if TYPE_CHECKING:
        # The ctypes array that each message type also derives from gives it.
        def __len__(self) -> int: ...

    def __repr__(self) -> str:
        return (
            f"<tarvik.Message of {len(self)} bytes "
            f"from channel {self.channel}, "
            f"arrived at {self.arrival_ns} ns>"
        )


def _message_type(size: int, channel: int, data_format: int) -> type[Any]:
    # A ctypes array at the message's place in the batch's buffer exports a
    # part of it as a buffer of its own, which a plain class cannot do before
    # Python 3.12; one type per size and stream, and a stream's sizes repeat.
    # It holds the buffer in `_buffer`, which keeps it alive and in use: made
    # at an address, it costs less than one made over the buffer, which
    # takes a memoryview and a dict of its own.
    return type(
        "Message",
        (Message, ctypes.c_ubyte * size),
        {"__slots__": ("arrival_ns", "_buffer"), "channel": channel,
         "data_format": data_format},
    )


class _OwnedMessage(Message):
    """A message in the library's own buffer, freed with the last reference."""

    __slots__ = ()

    # Bound at definition, so that a message still held while the interpreter
    # tears its modules down is freed too.
    def __del__(self, _free: Any = free, _addressof: Any = ctypes.addressof) -> None:
        _free(_addressof(self))


def _owned_message_type(size: int, channel: int, data_format: int) -> type[Any]:
    return type(
        "Message",
        (_OwnedMessage, ctypes.c_ubyte * size),
        {"__slots__": ("arrival_ns",), "channel": channel, "data_format": data_format},
    )


class _Batch:
    """A buffer that the library copies a batch of messages into, and the
    events of the batch; reused while no message of an earlier batch refers
    to it."""

    def __init__(self, capacity: int) -> None:
        self.capacity = capacity
        self.data = bytearray(capacity)
        self.address = ctypes.addressof((ctypes.c_char * capacity).from_buffer(self.data))
        # What refers to the buffer while no message does.
        self.idle_references = sys.getrefcount(self.data)

    def in_use(self) -> bool:
        return sys.getrefcount(self.data) > self.idle_references


class _Stream:
    """The handle and what the consumers share: the messages of the last
    batch, the end of the stream, and the count of calls in the library,
    which the handle must outlive.

    It refers to nothing of the Subscription, so that dropping the last
    reference to a Subscription stops it.
    """

    def __init__(self, handle: int, channel: int, data_format: int, reconnect: bool) -> None:
        self.handle: int | None = handle
        self.service: str = lib.tarvik_get_service_name(handle).decode("utf-8", "replace")
        self.reconnect = reconnect
        self.taken = 0  # messages taken from the library
        self.channel = channel
        self.data_format = data_format
        self.lock = threading.Lock()
        self.idle = threading.Condition(self.lock)
        self.items: collections.deque[Message] = collections.deque()
        self.events = bytearray(EVENT_LAYOUT.size * _BATCH)
        EVENT_LAYOUT.pack_into(self.events, 0, EVENT_LAYOUT.size, 0, 0, 0, 0, 0, 0, 0)
        self.events_address = ctypes.addressof(
            (ctypes.c_char * len(self.events)).from_buffer(self.events))
        self.needed = ctypes.c_size_t(0)
        self.needed_pointer = ctypes.pointer(self.needed)
        self.batches = [_Batch(_BATCH_BYTES)]
        self.owned_next = False  # the last message was large: take the next alone
        self.owned_types: dict[int, type[Any]] = {}
        self.message_types: dict[int, type[Any]] = {}
        self.users = 0  # threads in a call on the handle
        self.async_users = 0  # coroutines watching its event descriptor
        # (loop, future) of those coroutines
        self.waiters: set[tuple[asyncio.AbstractEventLoop, asyncio.Future[None]]] = set()
        self.pending = True  # no connection begun yet
        self.connecting = False
        self.subscribed = False  # tarvik_subscribe() succeeded
        self.unsubscribed = False
        self.closed = False  # stop() was called, or the connection failed
        self.ended = False  # the library said the stream ended
        self.hurried = False  # the release is bounded as after Ctrl-C
        self.release_timeout_ms: int | None = None  # None: the library's
        self.idle_timeout: float | None = None  # seconds a wait for a message may take
        self.loss: tuple[int, str] | None = None  # code and reason of the last loss or failure
        self.final: _native.Statistics | None = None
        self.settling: asyncio.Future[Any] | None = None

    def context(self) -> str:
        channel = "the only channel" if self.channel < 0 else f"channel {self.channel}"
        return f"subscription to {channel}"

    # Connecting: begin(), the call, then settle() with its result.

    def begin(self) -> None:
        with self.lock:
            if self.connecting:
                raise RuntimeError("the subscription is connecting already")
            if self.closed:
                raise StreamEnded(context=self.context(), reason="stopped before it connected")
            self.pending = False
            self.connecting = True

    def subscribe(self) -> tuple[int, str]:
        return _native.with_reason(self.live_handle(), lambda: lib.tarvik_subscribe(self.handle))

    def live_handle(self) -> int:
        """The handle, which is released only once the stream is unsubscribed."""
        assert self.handle is not None, "the handle is gone before the stream ended"
        return self.handle

    def settle(self, result: int | None, cancelled: bool) -> bool:
        """Ends the connection: True when the stream runs. Otherwise the
        handle is released, a subscription that was made all the same (just
        before a cancel) stopped first, and False returned."""
        with self.lock:
            self.connecting = False
            if result == 0 and not cancelled and not self.closed:
                self.subscribed = True
                return True
            self.closed = True
        if result == 0:
            lib.tarvik_unsubscribe(self.handle)
        with self.lock:
            self.unsubscribed = True
            handle = self._release_locked()
        if handle is not None:
            lib.tarvik_delete(handle)
        return False

    def connect_error(self, result: int, reason: str, deadline: float | None) -> Error:
        """The exception of a connection that did not settle."""
        if deadline is not None:
            return Timeout(context=self.context(),
                           reason=f"{self.service} gave no stream within {deadline:g} s")
        if result < 0:
            return error_for(result, self.context(), reason)
        return StreamEnded(context=self.context(), reason="stopped while it connected")

    # A consumer enters before a call into the library and leaves after it;
    # stop() deletes the handle once the last one has left.
    def _enter(self) -> bool:
        with self.lock:
            if self.handle is None or not self.subscribed:
                return False
            self.users += 1
            return True

    def _leave(self) -> None:
        with self.lock:
            self.users -= 1
            # Only stop() waits for the last one, after it closed the stream.
            if self.users == 0 and self.closed:
                self.idle.notify_all()

    def _fill(self, timeout_ms: int) -> int:
        """Takes the events that wait, or waits `timeout_ms` for one, and
        queues their messages in `items`; the number of messages, or -1 once
        the stream has ended."""
        if not self._enter():
            return -1
        handle = self.handle
        try:
            if self.owned_next:
                result, taken = self._take_owned(timeout_ms)
            else:
                batch = self._free_batch(_BATCH_BYTES)
                receive = receive_into_now if timeout_ms == 0 else lib.tarvik_receive_into
                result = receive(handle, timeout_ms, batch.address, batch.capacity,
                                 self.events_address, _BATCH, self.needed_pointer)
                if result == 0 and self.needed.value:
                    # The oldest message is larger than the buffer.
                    result, taken = self._take_owned(0)
                else:
                    taken = self._queue(batch, result) if result > 0 else 0
        finally:
            self._leave()
        self.taken += taken
        if result < 0 and not self.closed:
            self.ended = True
        return taken if taken or result >= 0 else -1

    def _take_owned(self, timeout_ms: int) -> tuple[int, int]:
        """Takes one event, a message in the library's own buffer; the
        call's result and the number of messages queued."""
        receive = receive_event_now if timeout_ms == 0 else lib.tarvik_receive_event
        # Into the first of the batch's events, whose size the library keeps.
        result = receive(self.handle, timeout_ms, self.events_address)
        if result != 1:
            return result, 0
        _, kind, code, address, size, reason, monotonic_ns, _ = EVENT_LAYOUT.unpack_from(
            self.events)
        if kind != EVENT_MESSAGE:
            self.owned_next = False
            self._note(kind, code, ctypes.string_at(reason) if reason else b"")
            return result, 0
        self.owned_next = size >= _OWNED_FROM
        message_type = self.owned_types.get(size)
        if message_type is None:
            if len(self.owned_types) >= _MOST_MESSAGE_TYPES:
                self.owned_types.clear()
            message_type = self.owned_types[size] = _owned_message_type(
                size, self.channel, self.data_format)
        message = message_type.from_address(address)
        message.arrival_ns = monotonic_ns
        self.items.append(message)
        return result, 1

    def _note(self, kind: int, code: int, reason: bytes) -> None:
        """Keeps what an event other than a message tells."""
        if kind in (EVENT_LOST, EVENT_FAILED):
            self.loss = (code, reason.decode("utf-8", "replace"))
        elif kind == EVENT_STOPPED:
            self.ended = True

    def _free_batch(self, capacity: int) -> _Batch:
        """A kept buffer of `capacity` bytes that no message refers to, or a
        new one in place of the oldest."""
        batches = self.batches
        for batch in batches:
            if not batch.in_use():
                return batch
        batch = _Batch(capacity)
        if len(batches) == _BATCH_BUFFERS:
            del batches[0]
        batches.append(batch)
        return batch

    def _queue(self, batch: _Batch, count: int) -> int:
        """Queues the messages of `count` events that the library wrote."""
        events = list(EVENT_LAYOUT.iter_unpack(memoryview(self.events)[:count * EVENT_LAYOUT.size]))
        used = 0
        for event in events:
            if event[1] == EVENT_MESSAGE:
                used = event[3] - batch.address + event[4]
        data, offset = batch.data, 0
        if used and used * _SMALL_SHARE < batch.capacity:
            # A copy of the little that came, which is all that the messages
            # hold on to; the large buffer stays for the next batch.
            data = bytearray(memoryview(data)[:used])
            offset = ctypes.addressof((ctypes.c_char * used).from_buffer(data)) - batch.address
        types, append, channel, data_format = (
            self.message_types, self.items.append, self.channel, self.data_format)
        taken = size = 0
        for _, kind, code, address, size, reason, monotonic_ns, _ in events:
            if kind == EVENT_MESSAGE:
                message_type = types.get(size)
                if message_type is None:
                    if len(types) >= _MOST_MESSAGE_TYPES:
                        types.clear()
                    message_type = types[size] = _message_type(size, channel, data_format)
                message = message_type.from_address(address + offset)
                message.arrival_ns = monotonic_ns
                message._buffer = data
                append(message)
                taken += 1
            else:
                # Copied now: the reason is the handle's until the next call.
                self._note(kind, code, ctypes.string_at(reason) if reason else b"")
                size = 0
        self.owned_next = size >= _OWNED_FROM
        return taken

    def ended_error(self) -> StreamEnded:
        if self.loss is not None and not self.closed:
            code, reason = self.loss
            return StreamEnded(code or -1, context=self.context(), reason=reason)
        return StreamEnded(context=self.context())

    def idle_error(self) -> Timeout:
        return Timeout(context=f"channel {self.channel}",
                       reason=f"no message for {self.idle_timeout:g} s")

    def take(self, timeout: float | None) -> Message:
        """The next message; StreamEnded once the stream has ended or was
        stopped, Timeout after `timeout` seconds, or the idle timeout when
        that is shorter."""
        items = self.items
        if items:
            return items.popleft()
        idle = self.idle_timeout
        idle_bound = idle is not None and (timeout is None or idle < timeout)
        if idle_bound:
            timeout = idle
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            if self.closed or self.ended:
                raise self.ended_error()
            wait_ms = _SLICE_MS
            if deadline is not None:
                left = deadline - time.monotonic()
                wait_ms = max(0, min(_SLICE_MS, round(left * 1000)))
            if self._fill(wait_ms) > 0:
                return items.popleft()
            if deadline is not None and time.monotonic() >= deadline:
                if idle_bound:
                    raise self.idle_error()
                raise Timeout(context=f"channel {self.channel}",
                              reason=f"no message within {timeout:g} s")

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
        (events wait, or the stream has ended) or stop() is called."""
        loop = asyncio.get_running_loop()
        woken = loop.create_future()
        with self.lock:
            if self.closed:
                return
            self.async_users += 1
            fd = lib.tarvik_get_event_fd(self.handle)
            self.waiters.add((loop, woken))
        try:
            loop.add_reader(fd, _wake, woken)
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
        with self.lock:
            handle = self.handle
            if handle is not None:
                self.users += 1
        if handle is not None:
            try:
                return _native.statistics(handle)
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
        event loop is woken; the handle is deleted once the last has gone. A
        connection in progress is cancelled, and releases the handle when it
        has returned."""
        with self.lock:
            if self.closed:
                return
            self.closed = True
            self.items.clear()
            handle = self.handle
            waiters = list(self.waiters)
            connecting = self.connecting
            subscribed = self.subscribed
        if connecting:
            lib.tarvik_cancel(handle)
            return
        for loop, woken in waiters:
            try:
                loop.call_soon_threadsafe(_wake, woken)
            except RuntimeError:
                pass  # its loop is closed: nothing waits there any more
        if subscribed:
            if self.hurried:
                bound = self.release_timeout_ms
                lib.tarvik_set_release_timeout(
                    handle, _RELEASE_AFTER_CTRL_C_MS if bound is None
                    else min(bound, _RELEASE_AFTER_CTRL_C_MS))
            lib.tarvik_unsubscribe(handle)
        with self.lock:
            while self.users > 0:
                self.idle.wait()
            self.unsubscribed = True
            handle = self._release_locked()
        if handle is not None:
            lib.tarvik_delete(handle)


def _wake(woken: asyncio.Future[None]) -> None:
    """Ends a coroutine's wait for the event descriptor, once."""
    if not woken.done():
        woken.set_result(None)


def _in_running_loop() -> bool:
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


class Subscription:
    """A scene stream of one channel: an iterator (and async iterator) of
    ``tarvik.Message``, and a context manager (``with`` and ``async with``)
    that stops it.

    Outside an event loop the constructor connects, and raises
    ``tarvik.Error`` (a subclass per code, with the ``reason``) when the
    service refuses. Inside a running event loop it does not wait: the
    connection is made in a worker thread by ``await subscription``,
    ``async with``, or the first ``async for``, while the loop runs on, and
    a cancel of the awaiting task (``asyncio.timeout()``, ``wait_for()``)
    ends it at once. (Plain ``with``, ``next()`` or ``for`` on such a
    subscription connect in the calling thread.)

    ``timeout`` bounds the connection, in seconds: a service that is not
    available is asked again, at the library's pace, and one that does not
    answer is waited for, until then; ``tarvik.Timeout`` (a
    ``TimeoutError``) is raised at the deadline. None: the library's window of 180 s for a
    service that is not available, each attempt bounded by the bus's 25 s;
    0: one attempt, however long its answer takes. Ctrl-C ends the wait at
    once. With ``reconnect`` the connection returns after one attempt and
    the stream comes once the service is there, and after every loss.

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

    ``idle_timeout`` bounds each wait for a message, in seconds, in ``for``,
    ``async for``, ``next()`` and ``Subscription.next()`` alike: a stream
    that is open but silent, or lost and waited for with ``reconnect``,
    raises ``tarvik.Timeout`` ("no message for 2 s") once that long passed
    without a message. None: no bound.

    Leaving the ``with`` block, ``stop()``, Ctrl-C in a loop over it, or
    dropping the last reference stops it promptly, also while the queue is
    full: queued messages are discarded and the receiver is released. The
    release of the session at the service waits for its answer up to
    ``release_timeout`` seconds (None: the bus's 25 s), and up to 2 s when
    Ctrl-C left the ``with`` block, or a cancel the ``async with`` block.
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
        release_timeout: float | None = None,
        idle_timeout: float | None = None,
    ) -> None:
        if overflow not in (BLOCK, DROP_OLDEST):
            raise ValueError(f"overflow is {BLOCK!r} or {DROP_OLDEST!r}, not {overflow!r}")
        if queue_size < 1:
            raise ValueError(f"queue_size must be at least 1, not {queue_size}")
        for name, value in (("timeout", timeout), ("release_timeout", release_timeout)):
            if value is not None and value < 0:
                raise ValueError(f"{name} must be None or at least 0, not {value}")
        if idle_timeout is not None and not idle_timeout > 0:
            raise ValueError(f"idle_timeout must be None or more than 0, not {idle_timeout}")
        self.channel = channel
        self.data_format = data_format
        self._timeout = timeout
        handle = lib.tarvik_create(-1 if channel is None else channel, data_format, None)
        if not handle:
            raise MemoryError("the library could not create a handle")
        try:
            self._configure(handle, bounding_box, polygon, velocity, raw, reconnect, transformed,
                            queue_size, overflow, timeout, release_timeout)
            stream = _Stream(handle, -1 if channel is None else channel, data_format, reconnect)
        except BaseException:
            lib.tarvik_delete(handle)
            raise
        if release_timeout is not None:
            stream.release_timeout_ms = round(release_timeout * 1000)
        stream.idle_timeout = idle_timeout
        self._stream = stream
        self._stop = weakref.finalize(self, stream.stop)
        if not _in_running_loop():
            self._connect()

    @staticmethod
    def _configure(handle: int, bounding_box: bool, polygon: bool, velocity: bool, raw: bool,
                   reconnect: bool, transformed: bool, queue_size: int, overflow: str,
                   timeout: float | None, release_timeout: float | None) -> None:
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
            lib.tarvik_set_first_connection_timeout(
                handle, 0 if timeout == 0 else _WINDOW_WITHOUT_END_MS)
        if release_timeout is not None:
            lib.tarvik_set_release_timeout(handle, round(release_timeout * 1000))
        policy = QUEUE_DROP_OLDEST if overflow == DROP_OLDEST else QUEUE_BLOCK
        if lib.tarvik_set_queue(handle, queue_size, policy) != 0:
            raise MemoryError(f"the library could not make a queue of {queue_size} messages")
        if transformed and lib.tarvik_set_image_transformation_enabled(handle, True) != 0:
            raise MemoryError("the library could not switch to the image-transformation service")

    # The deadline of the connection, kept by the package (0: none of its own).
    def _deadline(self) -> float | None:
        return self._timeout or None

    def _after_connect(self) -> None:
        stream = self._stream
        if self.channel is None:
            listed = ctypes.POINTER(ctypes.c_int32)()
            if lib.tarvik_get_supported_channels(stream.handle, ctypes.byref(listed)) == 1:
                stream.channel = listed[0]

    def _connect(self) -> None:
        """Connects in the calling thread (the call itself on a thread of
        its own, so that Ctrl-C is taken)."""
        stream = self._stream
        if not stream.pending:
            if stream.connecting:
                raise RuntimeError("the subscription is connecting in an event loop")
            return
        stream.begin()
        deadline = self._deadline()
        result, reason, cancelled = _native.cancellable(
            stream.live_handle(), lambda: lib.tarvik_subscribe(stream.handle), deadline,
            on_cancel=lambda result: stream.settle(result, True))
        if not stream.settle(result, cancelled):
            raise stream.connect_error(result, reason, deadline if cancelled else None)
        self._after_connect()

    async def _connect_async(self) -> None:
        """Connects in a worker thread while the event loop runs on."""
        stream = self._stream
        if not stream.pending:
            if stream.connecting:
                raise RuntimeError("the subscription is connecting already")
            return
        stream.begin()
        loop = asyncio.get_running_loop()
        work = loop.run_in_executor(None, stream.subscribe)
        deadline = self._deadline()
        try:
            result, reason = await asyncio.wait_for(asyncio.shield(work), deadline)
        except BaseException as error:
            # Cancelled (asyncio.timeout(), wait_for(), Ctrl-C) or past the
            # deadline: the call returns at once, and its handle is
            # released in the worker once it has, also when this task is
            # cancelled again meanwhile.
            lib.tarvik_cancel(stream.handle)
            stream.settling = asyncio.ensure_future(self._settle_cancelled(work))
            await asyncio.shield(stream.settling)
            if isinstance(error, asyncio.TimeoutError):
                raise stream.connect_error(-1, "", deadline) from None
            raise
        if not stream.settle(result, False):
            raise stream.connect_error(result, reason, None)
        self._after_connect()

    async def _settle_cancelled(self, work: asyncio.Future[Any]) -> None:
        result, _ = await work
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, self._stream.settle, result, True)

    def stop(self) -> None:
        """Stops the stream: no message is queued afterwards, queued ones
        are discarded, and the library's handle is released. Idempotent. A
        connection in progress in an event loop is cancelled."""
        self._stop()

    def __enter__(self) -> Subscription:
        self._connect()
        return self

    def __exit__(self, exc_type: type[BaseException] | None, *exc_info: object) -> None:
        if exc_type is not None and issubclass(exc_type, KeyboardInterrupt):
            self._stream.hurried = True
        self.stop()

    def __await__(self) -> Generator[None, None, Subscription]:
        """``await Subscription(...)`` connects while the event loop runs on,
        and gives the subscription."""
        return self._connected().__await__()

    async def _connected(self) -> Subscription:
        await self._connect_async()
        return self

    async def __aenter__(self) -> Subscription:
        await self._connect_async()
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None, *exc_info: object) -> None:
        # A cancelled task (asyncio.run() cancels it on Ctrl-C) is to be
        # gone soon, as after Ctrl-C.
        if exc_type is not None and issubclass(exc_type, (KeyboardInterrupt,
                                                          asyncio.CancelledError)):
            self._stream.hurried = True
        # The release of the session waits for the service: in a worker, so
        # that the loop runs on.
        loop = asyncio.get_running_loop()
        await asyncio.shield(loop.run_in_executor(None, self.stop))

    def __iter__(self) -> Iterator[Message]:
        """The messages until the stream ends or is stopped; a generator,
        which hands each one over for less than __next__ costs."""
        self._connect()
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
        self._connect()
        try:
            return self._stream.take(None)
        except StreamEnded:
            raise StopIteration from None

    def next(self, timeout: float | None = None) -> Message:
        """The next message, waiting up to ``timeout`` seconds (None: no
        limit). Raises ``tarvik.Timeout`` (a ``TimeoutError``) when none came
        in time and ``tarvik.StreamEnded`` when the stream has ended
        (without ``reconnect``; with the loss's ``code`` and ``reason``) or
        was stopped."""
        self._connect()
        return self._stream.take(timeout)

    def __aiter__(self) -> AsyncIterator[Message]:
        return self

    async def __anext__(self) -> Message:
        """The next message for asyncio programs: the event loop watches the
        library's event descriptor, so no thread waits."""
        stream = self._stream
        if stream.pending:
            await self._connect_async()
        idle = stream.idle_timeout
        deadline = None if idle is None else time.monotonic() + idle
        while True:
            message = stream.take_waiting()
            if message is not None:
                return message
            if deadline is None:
                await stream.wait_readable()
                continue
            try:
                await asyncio.wait_for(stream.wait_readable(),
                                       max(0.0, deadline - time.monotonic()))
            except asyncio.TimeoutError:
                raise stream.idle_error() from None

    @property
    def running(self) -> bool:
        """Whether messages can still come: connected, not stopped, not
        ended."""
        stream = self._stream
        if not stream.subscribed or stream.closed or stream.ended:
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
    def stops(self) -> int:
        """1 once ``stop()`` (or the end of the ``with`` block) has ended the
        stream, which is no loss; else 0."""
        return self._stream.statistics().stops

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

    @property
    def service(self) -> str:
        """The bus name of the service subscribed at."""
        return self._stream.service

    def __repr__(self) -> str:
        stream = self._stream
        state = ("connecting" if stream.pending or stream.connecting
                 else "running" if self.running else "stopped")
        return (
            f"<tarvik.Subscription {stream.service} channel={self.channel} "
            f"data_format={self.data_format} {state} connects={self.connects} "
            f"losses={self.losses} dropped={self.dropped}>"
        )
