"""The framing as the package reads it, against the library's rules: which
framing each data format chooses and the lengths that each takes."""

from __future__ import annotations

import pytest

from tarvik._framing import HEADER, PREFIX, Framing, stated_length, states_its_size


@pytest.mark.parametrize("data_format, framing", [
    (-2**31, HEADER), (-1, HEADER), (0, HEADER), (1, HEADER), (2, HEADER),
    (3, PREFIX), (4, PREFIX), (2**31 - 1, PREFIX),
])
def test_data_formats_up_to_two_take_the_header_and_the_rest_the_prefix(data_format, framing):
    assert Framing.of(data_format) == framing


LENGTHS = [
    (HEADER, 0, False), (HEADER, 1, True), (HEADER, 3, True), (HEADER, 4, True),
    (HEADER, 2**31 - 1, True), (HEADER, 2**31, False), (HEADER, 2**32 - 1, False),
    (PREFIX, 0, False), (PREFIX, 1, False), (PREFIX, 2, False), (PREFIX, 3, False),
    (PREFIX, 4, True), (PREFIX, 5, True), (PREFIX, 2**31 - 1, True), (PREFIX, 2**31, False),
    (PREFIX, 2**32 - 1, False),
]


@pytest.mark.parametrize("framing, length, accepted", LENGTHS, ids=[
    f"{'prefix' if framing.is_prefix else 'header'}_{length}" for framing, length, _ in LENGTHS])
def test_a_stated_length_is_read_big_endian_and_taken_within_the_framings_range(
        framing, length, accepted):
    # The header's reserved bytes are not part of the length.
    field = length.to_bytes(4, "big") + (b"" if framing.is_prefix else b"\xde\xad\xbe\xef" * 2)
    assert stated_length(field) == length
    assert framing.accepts(length) is accepted


@pytest.mark.parametrize("message, answer", [
    (b"\x00\x00\x00\x06xy", True),
    (b"\x00\x00\x00\x04", True),
    (b"\x00\x00\x00\x05xy", False),
    (b"\x00\x00\x00\x07xy", False),
    (b"\x00\x00\x03", False),
    (b"\x01", False),
    (b"", False),
])
def test_a_message_states_its_size_only_when_its_first_four_bytes_say_it(message, answer):
    assert states_its_size(message) is answer
    assert states_its_size(memoryview(message)) is answer
