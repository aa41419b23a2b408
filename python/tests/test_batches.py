"""Messages taken a whole batch at a time into the package's own buffers:
kept messages stay intact while later batches come, a message larger than
the package's buffer arrives whole, and a small message kept does not hold a
large buffer."""

from __future__ import annotations

import gc

import numpy

import tarvik
from helpers import provider_sequence


def batch_buffer(message) -> bytearray:
    """The buffer that a message is a view into."""
    (view,) = message._objects.values()
    return view.obj


def test_kept_messages_stay_intact_while_later_batches_come(provider):
    frames = 3000
    provider("--channels", "1", "--size", "64", "--frames", str(frames))
    kept, arrays = [], []
    with tarvik.Subscription(queue_size=256) as stream:
        for number, message in enumerate(stream):
            assert provider_sequence(message) == number
            if number % 97 == 0:
                kept.append(message)
            if number % 501 == 0:
                arrays.append(numpy.frombuffer(message, dtype=numpy.uint8))
    del message
    gc.collect()
    assert number == frames - 1
    assert [provider_sequence(message) for message in kept] == list(range(0, frames, 97))
    assert [provider_sequence(array.tobytes()) for array in arrays] == list(range(0, frames, 501))


def test_a_message_larger_than_the_buffer_arrives_whole(provider):
    size = 3 * 1024 * 1024 // 2
    provider("--channels", "1", "--size", str(size), "--frames", "3")
    with tarvik.Subscription() as stream:
        messages = list(stream)
    assert [provider_sequence(message) for message in messages] == [0, 1, 2]
    assert {len(message) for message in messages} == {size}


def test_a_small_message_kept_holds_little_more_than_itself(provider):
    provider("--channels", "1", "--size", "64", "--frames", "200")
    with tarvik.Subscription() as stream:
        messages = list(stream)
    assert len(messages) == 200
    held = {id(buffer): len(buffer) for buffer in map(batch_buffer, messages)}
    assert sum(held.values()) <= 4 * 64 * 200 + 16 * 200
