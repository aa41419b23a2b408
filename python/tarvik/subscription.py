"""Scene streams: the subscription, its queue and its messages."""

from __future__ import annotations

import asyncio
import collections
import ctypes
import functools
import os
import threading
import time
import weakref
from typing import AsyncIterator, Iterator

from ._native import EVENT_CALLBACK, SIZED_MESSAGE_CALLBACK, free, lib
from .errors import raise_for

_python = ctypes.pythonapi
_python.PyGILState_Ensure.restype = ctypes.c_int
_python.PyThreadState_Get.restype = ctypes.c_void_p
_python.PyThreadState_Clear.argtypes = [ctypes.c_void_p]
_python.PyThreadState_Delete.argtypes = [ctypes.c_void_p]

BLOCK = "block"
DROP_OLDEST = "drop-oldest"

# How a consumer waits for the queue; see _Stream.take().
_AWAKE, _LINGERING, _DEEP = 0, 1, 2
_BUSY_GAP_NS = 200_000
_LINGER_S = 0.001
_BATCH = 32
_BATCH_BYTES = 256 * 1024


class Message:
    """One scene message: the library's own buffer, handed over without a
    copy and freed once when the last reference (a memoryview or a numpy
    array over it included) is gone.

    It is bytes-like: ``bytes(msg)``, ``len(msg)``, ``memoryview(msg)``,
    ``numpy.frombuffer(msg, ...)``, ``msg[i]`` (an int) and ``msg[a:b]``
    (bytes) work as for ``bytes``. In data formats 3 and above it is the
    whole frame, beginning with its own four-byte big-endian length; in 2
    and below the payload alone.

    ``arrival_ns`` is the time of its arrival on the receiver thread, as
    ``time.monotonic_ns()`` tells it.
    """

    __slots__ = ()
    arrival_ns: int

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
        return f"<tarvik.Message of {len(self)} bytes, arrived at {self.arrival_ns} ns>"  # type: ignore[arg-type]

    # Bound at definition, so that a message still held while the interpreter
    # tears its modules down is freed too.
    def __del__(self, _free=free, _addressof=ctypes.addressof) -> None:
        _free(_addressof(self))  # type: ignore[arg-type]


@functools.lru_cache(maxsize=1024)
def _message_type(size: int) -> type:
    # A ctypes array over the library's buffer exports it as a buffer of its
    # own, which a plain class cannot do; one type per size, and a stream's
    # sizes repeat.
    return type("Message", (Message, ctypes.c_ubyte * size), {})


class _Stream:
    """What the receiver thread and the consumers share: the bounded queue,
    the counters and the wake-up descriptor of asyncio consumers.

    The receiver's callbacks refer to this object only, never to the
    Subscription, so that dropping the last reference to a Subscription
    stops it even while the receiver waits on a full queue.
    """

    def __init__(self, queue_size: int, overflow: str, reconnect: bool) -> None:
        self.lock = threading.Lock()
        self.readable = threading.Condition(self.lock)
        self.writable = threading.Condition(self.lock)
        self.items: collections.deque = collections.deque()
        self.capacity = queue_size
        self.drop_oldest = overflow == DROP_OLDEST
        self.reconnect = reconnect
        # `closed`: the consumer side stopped, deliveries are discarded.
        # `ended`: the stream ended by itself and will not come back.
        self.closed = False
        self.ended = False
        self.connects = 0
        self.losses = 0
        self.dropped = 0
        self.received = 0
        self.producer_waiting = False
        self.consumer_waiting = _AWAKE
        self.busy = False
        self.previous_arrival = 0
        self.batch = max(1, min(_BATCH, queue_size // 2))
        self.receiver_thread: int | None = None
        self.receiver_state: int | None = None
        self.wakeup_fd: int | None = None
        self.async_waiting = False
        self.handle: int | None = None
        self.c_message = SIZED_MESSAGE_CALLBACK(self._on_message)
        self.c_connect = EVENT_CALLBACK(self._on_connect)
        self.c_disconnect = EVENT_CALLBACK(self._on_disconnect)

    # --- the receiver thread ---

    def _on_message(self, buffer: int, size: int, _user_data: int) -> None:
        arrival = time.monotonic_ns()
        try:
            message = _message_type(size).from_address(buffer)
        except BaseException:
            free(buffer)
            raise
        message.arrival_ns = arrival
        items = self.items
        with self.lock:
            if self.drop_oldest:
                while len(items) >= self.capacity:
                    items.popleft()
                    self.dropped += 1
            else:
                # Holding the receiver here holds the library, and through
                # the socket the service, back; stop() releases it.
                while len(items) >= self.capacity and not self.closed:
                    self.producer_waiting = True
                    self.writable.wait()
                    self.producer_waiting = False
            if self.closed:
                return
            items.append(message)
            self.received += 1
            self.busy = arrival - self.previous_arrival < _BUSY_GAP_NS
            self.previous_arrival = arrival
            if self.consumer_waiting == _DEEP or (
                self.consumer_waiting == _LINGERING
                and (len(items) >= self.batch or len(items) * size >= _BATCH_BYTES)
            ):
                self.readable.notify()
            self._wake_async()

    def _on_connect(self, _user_data: int) -> None:
        if self.receiver_state is None:
            # Keeps the receiver's Python thread state for the thread's life;
            # otherwise ctypes makes and deletes one for every callback, which
            # costs more than the callback itself. stop() deletes it once the
            # thread has been joined.
            _python.PyGILState_Ensure()
            self.receiver_state = _python.PyThreadState_Get()
            self.receiver_thread = threading.get_ident()
        with self.lock:
            self.connects += 1

    def _on_disconnect(self, _user_data: int) -> None:
        with self.lock:
            if self.closed:
                return
            self.losses += 1
            if not self.reconnect:
                self.ended = True
                self.readable.notify_all()
                self._wake_async()

    def _wake_async(self) -> None:
        if self.async_waiting:
            self.async_waiting = False
            os.eventfd_write(self.wakeup_fd, 1)

    # --- consumers ---

    # A consumer takes from the queue without the lock (a deque's popleft is
    # atomic) and takes the lock only to wait or to release a waiting
    # receiver; the flags are set and waited on under the lock, so no wake-up
    # is lost.
    #
    # Handing the GIL from the receiver to a consumer and back costs more
    # than a small message itself. So while messages come faster than one
    # per _BUSY_GAP_NS, a consumer that finds the queue empty lingers: it is
    # woken once a batch has come (_BATCH messages, or fewer that hold
    # _BATCH_BYTES: a batch of large messages that stayed in the cache is
    # faster than a longer one), or by itself after _LINGER_S, whichever is
    # first. A linger that found nothing turns into a plain wait, which the
    # next message ends at once; a slow stream is always handed over at once.

    def take(self, timeout: float | None) -> Message:
        """The next message; StopIteration once the stream has ended or was
        stopped and the queue is empty, TimeoutError after `timeout`."""
        try:
            message = self.items.popleft()
        except IndexError:
            return self._wait_and_take(timeout)
        if self.producer_waiting:
            with self.lock:
                self.writable.notify()
        return message

    def _pop_locked(self) -> Message:
        message = self.items.popleft()
        if self.producer_waiting:
            self.writable.notify()
        return message

    def _wait_and_take(self, timeout: float | None) -> Message:
        deadline = None if timeout is None else time.monotonic() + timeout
        with self.lock:
            while not self.items:
                if self.ended or self.closed:
                    raise StopIteration
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    raise TimeoutError(f"no message within {timeout} s")
                lingering = self.busy
                if lingering and (remaining is None or remaining > _LINGER_S):
                    wait = _LINGER_S
                else:
                    wait = remaining
                self.consumer_waiting = _LINGERING if lingering else _DEEP
                try:
                    self.readable.wait(wait)
                finally:
                    self.consumer_waiting = _AWAKE
                if lingering and not self.items:
                    self.busy = False
            return self._pop_locked()

    def take_or_arm(self) -> Message | None:
        """The next message, or None after arming the wake-up descriptor."""
        with self.lock:
            if self.items:
                return self._pop_locked()
            if self.ended or self.closed:
                raise StopAsyncIteration
            if self.wakeup_fd is None:
                self.wakeup_fd = os.eventfd(0, os.EFD_CLOEXEC | os.EFD_NONBLOCK)
            self.async_waiting = True
            return None

    def disarm(self) -> None:
        """Called by an asyncio consumer after its wait, woken or cancelled."""
        with self.lock:
            self.async_waiting = False
            try:
                os.eventfd_read(self.wakeup_fd)
            except BlockingIOError:
                pass
            if self.closed:
                self._close_wakeup()

    def _close_wakeup(self) -> None:
        if self.wakeup_fd is not None:
            os.close(self.wakeup_fd)
            self.wakeup_fd = None

    # --- the end ---

    def stop(self) -> None:
        """Stops the subscription and releases the handle; runs once."""
        if self.receiver_thread == threading.get_ident():
            # The garbage collector can run a finalizer on any thread, and
            # the library refuses to be stopped from its own callback.
            threading.Thread(target=self.stop, name="tarvik-stop").start()
            return
        with self.lock:
            self.closed = True
            self.items.clear()
            self.writable.notify_all()
            self.readable.notify_all()
            if self.async_waiting:
                os.eventfd_write(self.wakeup_fd, 1)
            else:
                self._close_wakeup()
        handle, self.handle = self.handle, None
        if handle is None:
            return
        joined = lib.tarvik_unsubscribe(handle) == 0
        lib.tarvik_delete(handle)
        state, self.receiver_state = self.receiver_state, None
        if joined and state is not None:
            _python.PyThreadState_Clear(state)
            _python.PyThreadState_Delete(state)


class Subscription:
    """A scene stream of one channel: an iterator (and async iterator) of
    ``tarvik.Message`` and a context manager that stops it.

    The subscription starts in the constructor, which raises ``tarvik.Error``
    (a subclass per code) when the service refuses. Without ``reconnect`` a
    service that is not available is asked again once a second for up to 180
    seconds, in the constructor, as the library does; with ``reconnect`` the
    constructor returns at once and the stream comes once the service is
    there, and after every loss.

    ``channel``: None lets the library choose the service's only channel.
    ``data_format``: 2 and below are framed by a 12-byte header (messages are
    the payload), 3 and above by a length prefix (messages are the frame).
    ``bounding_box``, ``polygon``, ``velocity``, ``raw``: content options.
    ``transformed``: subscribe at the image-transformation service.

    Between the receiver thread and Python there is a queue of
    ``queue_size`` messages. With ``overflow="block"`` (the default) a full
    queue holds the receiver back, and so the service, as a slow C client
    would: nothing is lost. With ``overflow="drop-oldest"`` the oldest queued
    message gives way and ``dropped`` counts it.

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
    ) -> None:
        if overflow not in (BLOCK, DROP_OLDEST):
            raise ValueError(f"overflow is {BLOCK!r} or {DROP_OLDEST!r}, not {overflow!r}")
        if queue_size < 1:
            raise ValueError(f"queue_size must be at least 1, not {queue_size}")
        self.channel = channel
        self.data_format = data_format
        stream = _Stream(queue_size, overflow, reconnect)
        handle = lib.tarvik_create(-1 if channel is None else channel, data_format, None)
        if not handle:
            raise MemoryError("the library could not create a handle")
        lib.tarvik_set_on_sized_message_arrived_callback(handle, stream.c_message)
        lib.tarvik_set_on_connect_callback(handle, stream.c_connect)
        lib.tarvik_set_on_disconnect_callback(handle, stream.c_disconnect)
        for enabled, setter in (
            (bounding_box, lib.tarvik_set_bounding_box_enabled),
            (polygon, lib.tarvik_set_polygon_enabled),
            (velocity, lib.tarvik_set_velocity_enabled),
            (raw, lib.tarvik_set_raw_enabled),
        ):
            if enabled:
                setter(handle)
        lib.tarvik_set_reconnect(handle, reconnect)
        if transformed and lib.tarvik_set_image_transformation_enabled(handle, True) != 0:
            lib.tarvik_delete(handle)
            raise MemoryError("the library could not switch to the image-transformation service")
        result = lib.tarvik_subscribe(handle)
        if result != 0:
            lib.tarvik_delete(handle)
            raise_for(result, f"subscription to channel {'(only)' if channel is None else channel}")
        stream.handle = handle
        self._stream = stream
        self._stop = weakref.finalize(self, stream.stop)

    def stop(self) -> None:
        """Stops the stream: no message is queued afterwards, queued ones
        are discarded, and the library's handle is released. Idempotent."""
        self._stop()

    def __enter__(self) -> Subscription:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def __iter__(self) -> Iterator[Message]:
        return self

    def __next__(self) -> Message:
        return self._stream.take(None)

    def next(self, timeout: float | None = None) -> Message:
        """The next message, waiting up to ``timeout`` seconds (None: no
        limit). Raises TimeoutError when none came in time and StopIteration
        when the stream has ended (without ``reconnect``) or was stopped."""
        return self._stream.take(timeout)

    def __aiter__(self) -> AsyncIterator[Message]:
        return self

    async def __anext__(self) -> Message:
        """The next message for asyncio programs: the event loop watches a
        descriptor that the receiver signals, so no thread waits."""
        stream = self._stream
        loop = asyncio.get_running_loop()
        while True:
            message = stream.take_or_arm()
            if message is not None:
                return message
            woken = loop.create_future()
            fd = stream.wakeup_fd
            loop.add_reader(fd, lambda: woken.done() or woken.set_result(None))
            try:
                await woken
            finally:
                loop.remove_reader(fd)
                stream.disarm()

    @property
    def running(self) -> bool:
        """Whether messages can still come: not stopped, not ended."""
        return not (self._stream.closed or self._stream.ended)

    @property
    def connects(self) -> int:
        """Connections made so far (one, and one more per reconnect)."""
        return self._stream.connects

    @property
    def losses(self) -> int:
        """Connections whose stream ended other than by ``stop()``."""
        return self._stream.losses

    @property
    def dropped(self) -> int:
        """Messages discarded by ``overflow="drop-oldest"``."""
        return self._stream.dropped

    @property
    def received(self) -> int:
        """Messages queued so far, the dropped ones included."""
        return self._stream.received

    @property
    def queued(self) -> int:
        """Messages waiting in the queue."""
        return len(self._stream.items)

    def __repr__(self) -> str:
        state = "running" if self.running else "stopped"
        return (
            f"<tarvik.Subscription channel={self.channel} data_format={self.data_format} "
            f"{state} connects={self.connects} losses={self.losses} dropped={self.dropped}>"
        )
