"""How the scene stream cuts its bytes into messages, as the library reads it.

The data format of a subscription chooses one of two framings. The header
framing (data formats 2 and below) sends a 12-byte header whose first four
bytes give the payload's length, big-endian, from 1 to 2**31 - 1; the
message is the payload alone. The prefix framing (3 and above) sends frames
whose first four bytes give the frame's whole length, themselves counted,
from 4 to 2**31 - 1; the message is the whole frame, which so begins with its
own size.
"""

from __future__ import annotations

from typing import NamedTuple

MAX_MESSAGE_SIZE = 2**31 - 1


def stated_length(field: bytes | memoryview) -> int:
    """The length that a field (or a frame) states in its first four bytes."""
    return int.from_bytes(field[:4], "big")


def states_its_size(message: bytes | memoryview) -> bool:
    """Whether ``message`` begins with its own size, as a frame does."""
    return len(message) >= 4 and stated_length(message) == len(message)


class Framing(NamedTuple):
    """One of the two framings; ``Framing.of(data_format)`` chooses it."""

    is_prefix: bool

    @classmethod
    def of(cls, data_format: int) -> Framing:
        return PREFIX if data_format > 2 else HEADER

    @property
    def min_message_size(self) -> int:
        """One byte of payload, or a frame of its length field alone."""
        return 4 if self.is_prefix else 1

    def accepts(self, length: int) -> bool:
        """Whether a stated length makes a message that the framing carries."""
        return self.min_message_size <= length <= MAX_MESSAGE_SIZE


HEADER = Framing(False)
PREFIX = Framing(True)
