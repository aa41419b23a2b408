"""The library's result codes as exceptions."""

from __future__ import annotations


class Error(Exception):
    """A call of the library failed; ``code`` is its negative result code and
    ``reason`` the library's one line about why (the bus error's name and
    message, or what could not be reached), empty where it gave none.
    ``context`` says what the package was doing ("channels of
    com.ostrel.Plenvora1").

    ``str()`` is the context and the reason; without a reason, the context,
    the code's meaning and the code.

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
        super().__init__(self._text())

    def _text(self) -> str:
        # The reason names the failure itself (a service error's name says
        # what the code says), so the code's meaning is only the fallback.
        text = self.reason or f"{self.meaning} ({self.code})"
        return f"{self.context}: {text}" if self.context else text

    # OSError, a base of Timeout, formats its arguments its own way.
    def __str__(self) -> str:
        return self._text()


class GeneralError(Error):
    """General failure (-1): no bus, a malformed reply, an error name the
    library does not know, a cancelled call, or a bad argument."""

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


class Timeout(Error, TimeoutError):
    """No answer, stream or message within the ``timeout`` that the caller
    set: the package cancelled the wait (-1, as the library counts a
    cancelled call). Also the built-in ``TimeoutError``, as sockets and
    queues raise it."""

    code = -1
    meaning = "no answer in time"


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
    message will come. After a loss, ``code`` and ``reason`` are the
    loss's, where the library told them."""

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


def error_for(code: int, context: str = "", reason: str = "") -> Error:
    """The exception of a negative result code: its class, or ``Error``
    with that code for a code without a class of its own."""
    return _BY_CODE.get(code, Error)(code, context, reason=reason)


def raise_for(code: int, context: str = "", reason: str = "") -> None:
    """Raises the exception of a negative result code; does nothing for 0
    and above."""
    if code < 0:
        raise error_for(code, context, reason)
