"""The service's channel list and classification tables."""

from __future__ import annotations

import ctypes

from . import _native
from .errors import code_of_reason, raise_for
from ._native import lib


def _service_name(transformed: bool) -> str:
    return "image-transformation service" if transformed else "provider"


class _Handle:
    """A handle of the library for one question, deleted when the block
    ends."""

    def __init__(self, channel: int, transformed: bool) -> None:
        self.handle = lib.tarvik_create(channel, 3, None)
        if not self.handle:
            raise MemoryError("the library could not create a handle")
        if transformed and lib.tarvik_set_image_transformation_enabled(self.handle, True) != 0:
            lib.tarvik_delete(self.handle)
            raise MemoryError("the library could not switch to the image-transformation service")

    def __enter__(self) -> int:
        return self.handle

    def __exit__(self, *exc_info: object) -> None:
        lib.tarvik_delete(self.handle)


def channels(transformed: bool = False, timeout: float | None = None) -> list[int]:
    """The channels that the provider (or, with ``transformed``, the
    image-transformation service) offers, in the service's order.

    Asks the service on the system bus (DBUS_SYSTEM_BUS_ADDRESS) each time,
    for up to ``timeout`` seconds (None: the bus's own 25 s), and Ctrl-C
    ends the wait. Raises ``tarvik.Error`` (a subclass per code, with the
    ``reason``) when the service refuses or cannot be reached, TimeoutError
    when it does not answer in time.
    """
    with _Handle(-1, transformed) as handle:
        array = ctypes.POINTER(ctypes.c_int32)()
        count, reason = _native.interruptible(
            handle, lambda: lib.tarvik_get_supported_channels(handle, ctypes.byref(array)), timeout
        )
        if count < 0:
            raise_for(code_of_reason(reason), f"channels of the {_service_name(transformed)}",
                      reason)
        return array[:count]


def classes(
    channel: int | None = None, transformed: bool = False, timeout: float | None = None
) -> dict[int, str]:
    """The classification table of ``channel``: class id to name, for the ids
    that the service named.

    Without ``channel``, the service's only channel; a service that lists
    none or several raises ``tarvik.GeneralError``. An empty dict means that
    the service named no class above 0 (the library counts such a table as
    empty, class 0 included). ``timeout`` and failures as for ``channels()``.
    """
    # Without a channel the library chooses the only one, or refuses with a
    # reason that names what the service lists.
    with _Handle(-1 if channel is None else channel, transformed) as handle:
        # A failed question leaves the table as it was; an empty answer sets
        # it to NULL.
        untouched = (ctypes.c_char_p * 1)()
        table = ctypes.cast(untouched, ctypes.POINTER(ctypes.c_char_p))
        count, reason = _native.interruptible(
            handle,
            lambda: lib.tarvik_get_object_classifications(handle, ctypes.byref(table)),
            timeout,
        )
        failed = count < 0 or (
            count == 0 and ctypes.cast(table, ctypes.c_void_p).value == ctypes.addressof(untouched)
        )
        if failed:
            raise_for(
                code_of_reason(reason),
                f"classes of {'the only channel' if channel is None else f'channel {channel}'} "
                f"of the {_service_name(transformed)}",
                reason,
            )
        return {
            class_id: table[class_id].decode("utf-8", "replace")
            for class_id in range(count)
            if table[class_id] is not None
        }
