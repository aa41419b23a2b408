"""The library's result codes as exceptions."""

from __future__ import annotations

import os


class Error(Exception):
    """A call of the library failed; ``code`` is its negative result code and
    ``reason`` the library's one line about why (the bus error's name and
    message, or what could not be reached), empty where it gave none.

    Each known code has a subclass (``InvalidChannel`` for -5, ...), so that
    a caller can catch the one it can handle; ``raise_for(code)`` picks it.
    """

    code: int = -1
    meaning: str = "the call failed"

    def __init__(
        self,
        code: int | None = None,
        context: str = "",
        meaning: str | None = None,
        reason: str = "",
    ) -> None:
        if code is not None:
            self.code = code
        if meaning is not None:
            self.meaning = meaning
        self.context = context
        self.reason = reason
        text = f"{self.meaning} ({self.code})"
        if reason:
            text = f"{reason}: {text}"
        super().__init__(f"{context}: {text}" if context else text)


class GeneralError(Error):
    """General failure (-1): no bus, a malformed reply, an error name the
    library does not know, or a bad argument."""

    code = -1
    meaning = "general failure"


class InvalidSession(Error):
    """The service does not know the session (-2)."""

    code = -2
    meaning = "the service does not know the session"


class ServiceUnavailable(Error):
    """The service is not available for now (-3); the only temporary
    failure, worth trying again later."""

    code = -3
    meaning = "the service is not available for now"


class InvalidDataFormat(Error):
    """The service does not offer the data format (-4)."""

    code = -4
    meaning = "the service does not offer this data format"


class InvalidChannel(Error):
    """The service does not offer the channel (-5)."""

    code = -5
    meaning = "the service does not offer this channel"


class Unauthorized(Error):
    """The service refused the caller (-6)."""

    code = -6
    meaning = "not authorised by the service"


class InvalidConfiguration(Error):
    """The service refused the subscription's configuration (-7)."""

    code = -7
    meaning = "the service refused the configuration"


class StreamEnded(Error):
    """The stream has ended (without ``reconnect``) or was stopped: no
    message will come."""

    code = -1
    meaning = "the stream has ended"


_BY_CODE: dict[int, type[Error]] = {
    cls.code: cls
    for cls in (
        GeneralError,
        InvalidSession,
        ServiceUnavailable,
        InvalidDataFormat,
        InvalidChannel,
        Unauthorized,
        InvalidConfiguration,
    )
}


# The service's error names and the result that the library makes of each,
# as its header lists them; any other reason is a general failure.
_CODE_OF_NAME = {
    "com.ostrel.Plenvora1.Error.InvalidSession": -2,
    "com.ostrel.Plenvora1.Error.UnknownService": -3,
    "com.ostrel.Plenvora1.Error.Timeout": -3,
    "org.freedesktop.systemd1.UnitMasked": -3,
    "com.ostrel.Plenvora1.Error.InvalidDataFormat": -4,
    "com.ostrel.Plenvora1.Error.InvalidChannel": -5,
    "com.ostrel.Plenvora1.Error.Unauthorized": -6,
    "com.ostrel.Plenvora1.Error.InvalidConfiguration": -7,
}


def code_of_reason(reason: str) -> int:
    """The result code that a failure's reason stands for: calls that return
    only -1 still tell the service's error by its name."""
    return _CODE_OF_NAME.get(reason.split(":", 1)[0], -1)


def raise_for(code: int, context: str = "", reason: str = "") -> None:
    """Raises the exception of a negative result code; does nothing for 0
    and above. A code without a class of its own (the bus library's negative
    errno, which some queries pass on) raises ``Error`` with that code."""
    if code >= 0:
        return
    cls = _BY_CODE.get(code)
    if cls is not None:
        raise cls(code, context, reason=reason)
    raise Error(code, context, f"the bus library failed: {os.strerror(-code)}", reason)
