"""The service's channel list and classification tables."""

from __future__ import annotations

import ctypes
from typing import Any, Callable

from . import _native
from ._native import lib
from .errors import Timeout, raise_for

QUERY_TIMEOUT = 5.0
"""The default bound, in seconds, of ``channels()`` and ``classes()``."""


class _Handle:
    """A handle of the library for one question, deleted when the block
    ends."""

    def __init__(self, channel: int, transformed: bool) -> None:
        self.handle: int = lib.tarvik_create(channel, 3, None)
        if not self.handle:
            raise MemoryError("the library could not create a handle")
        if transformed and lib.tarvik_set_image_transformation_enabled(self.handle, True) != 0:
            lib.tarvik_delete(self.handle)
            raise MemoryError("the library could not switch to the image-transformation service")

    def __enter__(self) -> int:
        return self.handle

    def __exit__(self, *exc_info: object) -> None:
        lib.tarvik_delete(self.handle)


def _ask(handle: int, query: Callable[[], Any], timeout: float | None, context: str) -> None:
    """Makes `query()` on a thread of its own for up to `timeout` seconds;
    raises the exception of its failure."""
    if timeout is not None and timeout < 0:
        raise ValueError(f"timeout must be None or at least 0, not {timeout}")
    result, reason, cancelled = _native.cancellable(handle, query, timeout)
    if cancelled:
        service = lib.tarvik_get_service_name(handle).decode("utf-8", "replace")
        raise Timeout(context=context, reason=f"{service} did not answer within {timeout:g} s")
    raise_for(result, context, reason)


def channels(transformed: bool = False, timeout: float | None = QUERY_TIMEOUT) -> list[int]:
    """The channels that the provider (or, with ``transformed``, the
    image-transformation service) offers, in the service's order.

    Asks the service on the system bus (DBUS_SYSTEM_BUS_ADDRESS) each time,
    for up to ``timeout`` seconds (``QUERY_TIMEOUT``, 5 s, by default; None:
    the bus's own 25 s), and Ctrl-C ends the wait. Raises ``tarvik.Error``
    (a subclass per code, with the ``reason``) when the service refuses or
    cannot be reached, and ``tarvik.Timeout`` (a ``ServiceUnavailable`` and a
    ``TimeoutError``) when it does not answer in time.
    """
    with _Handle(-1, transformed) as handle:
        array = ctypes.POINTER(ctypes.c_int32)()
        count = ctypes.c_int()
        _ask(handle, lambda: lib.tarvik_query_supported_channels(
            handle, ctypes.byref(array), ctypes.byref(count)), timeout, "channels")
        return array[: count.value]


def classes(
    channel: int | None = None,
    transformed: bool = False,
    timeout: float | None = QUERY_TIMEOUT,
) -> dict[int, str]:
    """The classification table of ``channel``: class id to name, for the ids
    that the service named.

    Without ``channel``, the service's only channel; a service that lists
    none or several raises ``tarvik.GeneralError`` with the library's
    reason. ``timeout`` and failures as for ``channels()``.
    """
    with _Handle(-1 if channel is None else channel, transformed) as handle:
        table = ctypes.POINTER(ctypes.c_char_p)()
        count = ctypes.c_int()
        _ask(handle, lambda: lib.tarvik_query_object_classifications(
            handle, ctypes.byref(table), ctypes.byref(count)), timeout,
            f"classes of {'the only channel' if channel is None else f'channel {channel}'}")
        return {
            class_id: table[class_id].decode("utf-8", "replace")
            for class_id in range(count.value)
            if table[class_id] is not None
        }
