"""The library's result codes as exceptions."""

from __future__ import annotations

import os


class Error(Exception):
    """A call of the library failed; ``code`` is its negative result code.

    Each known code has a subclass (``InvalidChannel`` for -5, ...), so that
    a caller can catch the one it can handle; ``raise_for(code)`` picks it.
    """

    code: int = -1
    meaning: str = "the call failed"

    def __init__(self, code: int | None = None, context: str = "", meaning: str | None = None) -> None:
        if code is not None:
            self.code = code
        if meaning is not None:
            self.meaning = meaning
        self.context = context
        text = f"{self.meaning} ({self.code})"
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


def raise_for(code: int, context: str = "") -> None:
    """Raises the exception of a negative result code; does nothing for 0
    and above. A code without a class of its own (the bus library's negative
    errno, which some queries pass on) raises ``Error`` with that code."""
    if code >= 0:
        return
    cls = _BY_CODE.get(code)
    if cls is not None:
        raise cls(code, context)
    raise Error(code, context, f"the bus library failed: {os.strerror(-code)}")
