"""The service's channel list and classification tables."""

from __future__ import annotations

import ctypes

from . import _native
from .errors import GeneralError, raise_for
from ._native import free, lib


def _service_name(transformed: bool) -> str:
    return "image-transformation service" if transformed else "provider"


def channels(transformed: bool = False) -> list[int]:
    """The channels that the provider (or, with ``transformed``, the
    image-transformation service) offers, in the service's order.

    Asks the service on the system bus (DBUS_SYSTEM_BUS_ADDRESS) each time.
    Raises ``tarvik.Error`` (a subclass per code) when the service refuses
    or does not answer.
    """
    with _native.OwnedEndpoint(transformed) as endpoint:
        array = ctypes.POINTER(ctypes.c_int32)()
        count = ctypes.c_int32(0)
        result = lib.get_supported_channels(
            ctypes.byref(endpoint), ctypes.byref(array), ctypes.byref(count)
        )
        raise_for(result, f"channels of the {_service_name(transformed)}")
        try:
            return array[: count.value]
        finally:
            free(array)


def classes(channel: int | None = None, transformed: bool = False) -> dict[int, str]:
    """The classification table of ``channel``: class id to name, for the ids
    that the service named.

    Without ``channel``, the service's only channel; a service that lists
    none or several raises ``tarvik.GeneralError``. An empty dict means that
    the service named no class above 0 (the library counts such a table as
    empty, class 0 included).
    """
    if channel is None:
        listed = channels(transformed)
        if len(listed) != 1:
            raise GeneralError(
                context=f"the {_service_name(transformed)} lists {len(listed)} channels "
                f"({', '.join(map(str, listed)) or 'none'}): name one"
            )
        channel = listed[0]
    with _native.OwnedEndpoint(transformed) as endpoint:
        table = ctypes.POINTER(ctypes.c_void_p)()
        count = ctypes.c_int32(0)
        result = lib.get_object_classifications(
            ctypes.byref(endpoint), ctypes.byref(table), ctypes.byref(count), channel
        )
        names: dict[int, str] = {}
        # Entries are ours to free on every path, also those left behind by
        # a reply that failed part way.
        if table:
            for class_id in range(count.value):
                entry = table[class_id]
                if entry:
                    names[class_id] = ctypes.string_at(entry).decode("utf-8", "replace")
                    free(entry)
            free(table)
        raise_for(result, f"classes of channel {channel} of the {_service_name(transformed)}")
        return names
