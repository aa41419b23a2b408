"""Python access to libtarvik: radar scene streams, the service's tables and
recordings.

    import tarvik
    print(tarvik.channels(), tarvik.classes())
    with tarvik.Subscription(channel=1) as stream:
        for message in stream:
            print(len(message), message.arrival_ns)

    async with tarvik.Subscription(channel=1) as stream:  # in an event loop
        async for message in stream:
            ...

The package calls the installed libtarvik.so.0 through ctypes (set
TARVIK_LIBRARY to use another copy). The service is found on the D-Bus
system bus, or at DBUS_SYSTEM_BUS_ADDRESS. ``python3 -m tarvik.plot`` draws a
stream's health from a recording or a live subscription.
"""

from ._native import lib as _lib
from ._version import __version__
from .errors import (
    Error,
    GeneralError,
    InvalidChannel,
    InvalidConfiguration,
    InvalidDataFormat,
    InvalidSession,
    ServiceUnavailable,
    StreamEnded,
    Timeout,
    Unauthorized,
)
from .recording import (
    Record,
    Recording,
    RecordingDamage,
    RecordingError,
    RecordingWriter,
    read_recording,
    write_recording,
)
from .subscription import BLOCK, DROP_OLDEST, Message, Subscription
from .tables import QUERY_TIMEOUT, channels, classes


def library_version() -> str:
    """The version of the libtarvik that the package runs with, as
    "MAJOR.MINOR.PATCH"."""
    version: bytes = _lib.tarvik_version()
    return version.decode("ascii")


__all__ = [
    "BLOCK",
    "DROP_OLDEST",
    "Error",
    "GeneralError",
    "InvalidChannel",
    "InvalidConfiguration",
    "InvalidDataFormat",
    "InvalidSession",
    "Message",
    "QUERY_TIMEOUT",
    "Record",
    "Recording",
    "RecordingDamage",
    "RecordingError",
    "RecordingWriter",
    "ServiceUnavailable",
    "StreamEnded",
    "Subscription",
    "Timeout",
    "Unauthorized",
    "__version__",
    "channels",
    "classes",
    "library_version",
    "read_recording",
    "write_recording",
]
