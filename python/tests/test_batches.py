"""Messages taken a whole batch at a time into the package's own buffers:
kept messages stay intact while later batches come, a message larger than
the package's buffer arrives whole, large messages and small ones mixed come
whole and in order whichever way each is taken, and a small message kept
does not hold a large buffer."""

from __future__ import annotations

import asyncio
import gc

import numpy
import pytest

import tarvik
from helpers import provider_sequence, wait_until


def batch_buffer(message) -> bytearray:
    """The buffer that a message is a view into."""
    return message._buffer


# Small messages come in copies of what a batch used; messages below the size
# that comes alone fill most of a batch's buffer when the queue is full, and
# are views into it while later batches go into the other buffers.
@pytest.mark.parametrize("size, frames, whole_buffers", [(64, 3000, False), (20_000, 1000, True)],
                         ids=["small messages", "batches that fill the buffer"])
def test_kept_messages_stay_intact_while_later_batches_come(provider, size, frames,
                                                            whole_buffers):
    provider("--channels", "1", "--size", str(size), "--frames", str(frames))
    kept, arrays = [], []
    with tarvik.Subscription(queue_size=256) as stream:
        assert wait_until(lambda: stream.queued == 256)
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
    assert any(len(batch_buffer(message)) == 512 * 1024 for message in kept) == whole_buffers


def test_a_message_larger_than_the_buffer_arrives_whole(provider):
    size = 3 * 1024 * 1024 // 2
    provider("--channels", "1", "--size", str(size), "--frames", "3")
    with tarvik.Subscription() as stream:
        messages = list(stream)
    assert [provider_sequence(message) for message in messages] == [0, 1, 2]
    assert {len(message) for message in messages} == {size}


# Around each switch between the batch's buffer and the library's own: the
# size from which a message comes alone (32 KiB) and one below it, a message
# larger than the batch's buffer, small ones after large ones, and a large
# one last, so that the end of the stream comes after it.
MIXED_SIZES = [64, 40_000, 48, 32 * 1024, 32 * 1024 - 1, 300, 70_000, 600_000, 80, 65_536,
               20, 65_536]


def mixed_message(index: int, size: int) -> bytes:
    return size.to_bytes(4, "big") + bytes([index]) * (size - 4)


def take_by_iteration(stream) -> list:
    return list(stream)


def take_by_async_for(stream) -> list:
    async def consume():
        return [message async for message in stream]

    return asyncio.run(consume())


@pytest.mark.parametrize("take", [take_by_iteration, take_by_async_for],
                         ids=["iteration", "async for"])
def test_large_and_small_messages_mixed_come_whole_in_order_and_then_the_end(
        provider, tmp_path, take):
    recording = tmp_path / "mixed.tvr"
    with tarvik.write_recording(recording, 3, 1) as writer:
        for index, size in enumerate(MIXED_SIZES):
            writer.write(mixed_message(index, size), writer.start_monotonic_ns + index)
    provider("--replay", str(recording))
    with tarvik.Subscription() as stream:
        messages = take(stream)
        gc.collect()
        assert [bytes(message) for message in messages] == [
            mixed_message(index, size) for index, size in enumerate(MIXED_SIZES)]
        # The close after the last message is a loss, told with its reason.
        with pytest.raises(tarvik.StreamEnded) as ended:
            stream.next(timeout=10)
        assert ended.value.reason == "the service closed the stream"
        assert stream.losses == 1


def test_a_small_message_kept_holds_little_more_than_itself(provider):
    provider("--channels", "1", "--size", "64", "--frames", "200")
    with tarvik.Subscription() as stream:
        messages = list(stream)
    assert len(messages) == 200
    held = {id(buffer): len(buffer) for buffer in map(batch_buffer, messages)}
    assert sum(held.values()) <= 4 * 64 * 200 + 16 * 200
