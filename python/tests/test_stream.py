"""Subscriptions against the simulated provider: messages, their buffers,
reconnects, the queue's two policies, and stopping on every path."""

from __future__ import annotations

import asyncio
import gc
import os
import signal
import subprocess
import sys
import threading
import time

import numpy
import pytest

import tarvik
from helpers import (
    ctrl_c_as_the_call_starts,
    descriptors_changed,
    open_descriptors,
    provider_sequence,
    thread_count,
    wait_until,
)


def stops_within(action, timeout: float = 10.0) -> bool:
    """Runs `action` on a thread of its own; False when it hangs."""
    worker = threading.Thread(target=action, daemon=True)
    worker.start()
    worker.join(timeout)
    return not worker.is_alive()


@pytest.mark.parametrize("data_format", [2, 3], ids=["header framing", "prefix framing"])
@pytest.mark.parametrize("size, pieces", [(64, "5"), (70_000, "4093")], ids=["small", "large"])
def test_every_message_arrives_intact_and_in_order(provider, data_format, size, pieces):
    frames = 300
    running = provider("--channels", "1", "--size", str(size), "--frames", str(frames),
                       "--pieces", pieces)
    before = time.monotonic_ns()
    with tarvik.Subscription(channel=1, data_format=data_format) as stream:
        messages = list(stream)
        assert stream.connects == 1 and stream.losses == 1
        assert not stream.running
    after = time.monotonic_ns()
    assert [provider_sequence(message) for message in messages] == list(range(frames))
    assert {len(message) for message in messages} == {size}
    arrivals = [message.arrival_ns for message in messages]
    assert before <= arrivals[0] and arrivals == sorted(arrivals) and arrivals[-1] <= after
    assert f"data_format={data_format} channel=1" in running.subscribe_calls()[0]
    assert running.sessions() == (1, 1)


def test_a_message_is_bytes_like_and_outlives_its_subscription(provider):
    provider("--channels", "1", "--size", "64", "--frames", "2")
    with tarvik.Subscription() as stream:
        first = next(stream)
    del stream
    gc.collect()
    data = bytes(first)
    assert len(first) == len(data) == 64
    assert first == data and first != data[:-1] + b"x"
    assert first[0:4] == (64).to_bytes(4, "big") and first[3] == 64
    assert memoryview(first).nbytes == 64 and memoryview(first).cast("B").tobytes() == data
    words = numpy.frombuffer(first, dtype=">u4")
    assert words[0] == 64 and words.tobytes() == data
    # The array keeps the buffer alive after the message object is gone.
    del first
    gc.collect()
    assert words.tobytes() == data
    assert provider_sequence(words.tobytes()) == 0


def test_content_options_reach_the_service(provider):
    running = provider("--channels", "1", "--frames", "1")
    with tarvik.Subscription(bounding_box=True, velocity=True, raw=True) as stream:
        list(stream)
    assert running.subscribe_calls()[0].endswith(
        "BOUNDINGBOX_ENABLED=true POLYGON_ENABLED=false VELOCITY_ENABLED=true "
        "RAW_ENABLED=true -> session 1"
    )


def test_the_stream_comes_back_after_the_provider_restarts(provider):
    running = provider("--channels", "1", "--rate", "200")
    with tarvik.Subscription(reconnect=True) as stream:
        assert [provider_sequence(stream.next(timeout=10)) for _ in range(3)] == [0, 1, 2]
        running.restart()
        # Whatever was queued before the crash comes first; the new session
        # starts again at 0.
        sequence = provider_sequence(stream.next(timeout=10))
        while sequence != 0:
            sequence = provider_sequence(stream.next(timeout=10))
        assert provider_sequence(stream.next(timeout=10)) == 1
        assert stream.connects == 2 and stream.losses == 1 and stream.running


def test_next_times_out_while_the_stream_is_quiet(provider):
    provider("--channels", "1", "--frames", "1", "--end", "keep-open")
    with tarvik.Subscription() as stream:
        assert provider_sequence(stream.next(timeout=10)) == 0
        started = time.monotonic()
        with pytest.raises(TimeoutError):
            stream.next(timeout=0.2)
        assert time.monotonic() - started >= 0.2
        assert stream.running and stream.losses == 0


def test_a_full_queue_holds_the_receiver_back_and_loses_nothing(provider):
    frames = 200
    provider("--channels", "1", "--size", "256", "--frames", str(frames))
    with tarvik.Subscription(queue_size=4) as stream:
        assert wait_until(lambda: stream.queued == 4)
        time.sleep(0.3)
        assert stream.received == 4 and stream.dropped == 0
        assert [provider_sequence(message) for message in stream] == list(range(frames))
        assert stream.dropped == 0


def test_a_full_queue_drops_the_oldest_and_counts_them(provider):
    frames = 200
    provider("--channels", "1", "--size", "256", "--frames", str(frames))
    with tarvik.Subscription(queue_size=4, overflow=tarvik.DROP_OLDEST) as stream:
        assert wait_until(lambda: not stream.running)
        assert stream.received == frames and stream.dropped == frames - 4
        assert [provider_sequence(message) for message in stream] == list(range(frames - 4, frames))


def _stop_by_leaving_the_block(stream):
    stream.__exit__(None, None, None)


def _stop_by_dropping_the_last_reference(holder):
    holder.clear()
    gc.collect()


@pytest.mark.parametrize("policy", [tarvik.BLOCK, tarvik.DROP_OLDEST])
@pytest.mark.parametrize("how", ["with block", "garbage collection"])
def test_stopping_while_the_consumer_has_stopped_reading(provider, policy, how):
    running = provider("--channels", "1", "--size", "1024")
    descriptors, threads = open_descriptors(), thread_count()
    holder = [tarvik.Subscription(queue_size=2, overflow=policy)]
    assert wait_until(lambda: holder[0].received >= 2)
    if how == "with block":
        stream = holder.pop()
        assert stops_within(lambda: _stop_by_leaving_the_block(stream))
        assert not stream.running and stream.queued == 0
        del stream
    else:
        assert stops_within(lambda: _stop_by_dropping_the_last_reference(holder))
    gc.collect()
    assert running.sessions() == (1, 1)
    assert descriptors_changed(descriptors) == {}
    # The package makes its calls on short-lived threads of their own, which
    # the system lists until each has quite gone.
    assert wait_until(lambda: thread_count() == threads)


def test_ctrl_c_in_a_loop_stops_the_subscription(provider):
    running = provider("--channels", "1", "--frames", "3", "--end", "keep-open")
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    seen = []
    with pytest.raises(KeyboardInterrupt):
        with tarvik.Subscription() as stream:
            timer.start()
            for message in stream:
                seen.append(provider_sequence(message))
    timer.join()
    assert seen == [0, 1, 2]
    assert not stream.running
    assert running.sessions() == (1, 1)


def test_nothing_is_left_after_subscriptions(provider):
    running = provider("--channels", "1", "--size", "512", "--frames", "50")
    descriptors, threads = open_descriptors(), thread_count()
    for _ in range(5):
        with tarvik.Subscription() as stream:
            assert len(list(stream)) == 50
    stream = tarvik.Subscription(data_format=2)
    next(stream)
    stream.stop()
    stream.stop()
    del stream
    gc.collect()
    assert descriptors_changed(descriptors) == {}
    # The package makes its calls on short-lived threads of their own, which
    # the system lists until each has quite gone.
    assert wait_until(lambda: thread_count() == threads)
    assert running.sessions() == (6, 6)


def test_asyncio_streams_through_the_event_loop(provider):
    frames = 300
    running = provider("--channels", "1", "--size", "128", "--frames", str(frames),
                       "--rate", "3000")
    descriptors = open_descriptors()

    async def consume():
        sequences = []
        with tarvik.Subscription(queue_size=8) as stream:
            async for message in stream:
                sequences.append(provider_sequence(message))
        return sequences

    assert asyncio.run(consume()) == list(range(frames))
    assert descriptors_changed(descriptors) == {}
    assert running.sessions() == (1, 1)


def test_asyncio_wait_that_times_out_and_a_stop_that_ends_the_wait(provider):
    provider("--channels", "1", "--frames", "1", "--end", "keep-open")
    descriptors = open_descriptors()

    async def consume():
        with tarvik.Subscription() as stream:
            assert provider_sequence(await stream.__anext__()) == 0
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(stream.__anext__(), 0.2)
            waiting = asyncio.ensure_future(stream.__anext__())
            await asyncio.sleep(0.1)
            stream.stop()
            with pytest.raises(StopAsyncIteration):
                await asyncio.wait_for(waiting, 10)

    asyncio.run(consume())
    gc.collect()
    assert descriptors_changed(descriptors) == {}


@pytest.mark.parametrize(
    "arguments, message",
    [({"overflow": "newest"}, "overflow is"), ({"queue_size": 0}, "queue_size must be"),
     ({"idle_timeout": 0}, "idle_timeout must be")],
)
def test_bad_arguments_are_refused_before_anything_starts(provider, arguments, message):
    running = provider("--channels", "1")
    with pytest.raises(ValueError, match=message):
        tarvik.Subscription(**arguments)
    assert running.sessions() == (0, 0)


def test_the_interpreter_exits_with_a_subscription_left_running(provider):
    running = provider("--channels", "1", "--size", "1024")
    script = (
        "import time, tarvik\n"
        "stream = tarvik.Subscription(queue_size=2)\n"
        "while stream.received < 2:\n"
        "    time.sleep(0.01)\n"
        "print('full', flush=True)\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "full\n", "")
    assert running.sessions() == (1, 1)


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_every_buffer_is_given_back(provider):
    # 4000 messages of 64 KiB are 256 MiB: kept, they would show.
    provider("--channels", "1", "--size", "65536", "--frames", "4000")
    with tarvik.Subscription(queue_size=16) as stream:
        next(stream)
        before = resident_bytes()
        assert sum(1 for _ in stream) == 3999
    assert resident_bytes() - before < 32 * 1024 * 1024


def _interrupt_once(running, calls: int) -> threading.Thread:
    """Sends SIGINT to this process once the provider has seen `calls`
    SubscribeSocket calls; returns the thread, which notes when it did."""

    def send() -> None:
        assert wait_until(lambda: len(running.subscribe_calls()) >= calls)
        sender.sent = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)

    # Python leaves SIGINT alone when the shell that started it ignored it,
    # as a shell does for a command it puts in the background.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sender = threading.Thread(target=send)
    sender.sent = None
    sender.start()
    return sender


@pytest.mark.parametrize(
    "fault, calls",
    [
        (["--fail", "SubscribeSocket=com.ostrel.Plenvora1.Error.UnknownService"], 2),
        (["--silent", "SubscribeSocket"], 1),
    ],
    ids=["pausing in the first window", "in a call the service never answers"],
)
def test_ctrl_c_ends_the_subscription_attempt(provider, fault, calls):
    running = provider("--channels", "1", *fault)
    descriptors, threads = open_descriptors(), thread_count()
    sender = _interrupt_once(running, calls)
    with pytest.raises(KeyboardInterrupt):
        tarvik.Subscription(channel=1)
    taken = time.monotonic() - sender.sent
    sender.join()
    # Without the interrupt the wait would last the window's 180 s, or the
    # bus's 25 s; the library bounds it to 100 ms, the rest is a loaded host.
    assert taken < 2, f"{taken:.3f} s"
    assert running.sessions() == (0, 0)
    # The package makes its calls on short-lived threads of their own, which
    # the system lists until each has quite gone.
    assert wait_until(lambda: thread_count() == threads)
    assert descriptors_changed(descriptors) == {}


@pytest.mark.parametrize("with_the_service", [False, True],
                         ids=["before the call's thread runs", "once the call is with the service"])
def test_ctrl_c_as_the_subscribe_call_starts_leaves_nothing(provider, monkeypatch,
                                                            with_the_service):
    running = provider("--channels", "1", "--silent", "SubscribeSocket")
    descriptors, threads = open_descriptors(), thread_count()
    ctrl_c_as_the_call_starts(
        monkeypatch, (lambda: len(running.subscribe_calls()) == 1) if with_the_service else None)
    with pytest.raises(KeyboardInterrupt):
        tarvik.Subscription(channel=1)
    assert len(running.subscribe_calls()) == int(with_the_service)
    assert wait_until(lambda: thread_count() == threads)
    assert descriptors_changed(descriptors) == {}


def test_ctrl_c_that_comes_as_the_subscription_succeeds_undoes_it(provider):
    # Two attempts find the service not available, the third gets a session.
    running = provider("--channels", "1", "--fail",
                       "SubscribeSocket=com.ostrel.Plenvora1.Error.UnknownService",
                       "--fail-times", "2")
    descriptors, threads = open_descriptors(), thread_count()
    # Started before the mask, the sender's thread takes the signal: this
    # thread learns of it only once the call has returned with its session.
    sender = _interrupt_once(running, 1)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        with pytest.raises(KeyboardInterrupt):
            tarvik.Subscription(channel=1)
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        sender.join()
    assert len(running.subscribe_calls()) == 3
    assert wait_until(lambda: running.sessions() == (1, 1)), running.log()
    # The handle is gone with its receiver.
    assert wait_until(lambda: thread_count() == threads)
    assert descriptors_changed(descriptors) == {}


def test_timeout_bounds_the_first_connection(provider):
    running = provider("--channels", "1", "--fail",
                       "SubscribeSocket=com.ostrel.Plenvora1.Error.UnknownService:restarting")
    started = time.monotonic()
    with pytest.raises(tarvik.ServiceUnavailable) as unavailable:
        tarvik.Subscription(timeout=0)
    assert time.monotonic() - started < 10
    assert unavailable.value.code == -3
    assert unavailable.value.reason == "com.ostrel.Plenvora1.Error.UnknownService: restarting"
    assert len(running.subscribe_calls()) == 1
    running.stop()
    silent = provider("--channels", "1", "--silent", "SubscribeSocket")
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        tarvik.Subscription(timeout=0.5)
    assert time.monotonic() - started < 10
    assert len(silent.subscribe_calls()) == 1


def test_a_refusal_carries_its_code_and_reason(provider):
    provider("--channels", "1", "--fail",
             "SubscribeSocket=com.ostrel.Plenvora1.Error.Unauthorized:not on the list")
    with pytest.raises(tarvik.Unauthorized) as refused:
        tarvik.Subscription()
    assert refused.value.code == -6
    assert refused.value.reason == "com.ostrel.Plenvora1.Error.Unauthorized: not on the list"
    assert "not on the list" in str(refused.value)


def test_next_raises_stream_ended_and_messages_know_their_stream(provider):
    provider("--channels", "5", "--frames", "2")
    with tarvik.Subscription(data_format=2) as stream:
        first = stream.next(timeout=10)
        assert (first.channel, first.data_format) == (5, 2)
        stream.next(timeout=10)
        with pytest.raises(tarvik.StreamEnded):
            stream.next(timeout=10)
        # Not a StopIteration, which a generator would turn into a RuntimeError.
        assert not issubclass(tarvik.StreamEnded, StopIteration)
        with pytest.raises(tarvik.StreamEnded):
            stream.next()
    with pytest.raises(tarvik.StreamEnded):
        stream.next(timeout=1)


def test_async_with_stops_the_subscription(provider):
    running = provider("--channels", "1", "--rate", "1000")

    async def consume():
        async with tarvik.Subscription() as stream:
            sequences = [provider_sequence(await stream.__anext__()) for _ in range(3)]
        return sequences, stream.running

    assert asyncio.run(consume()) == ([0, 1, 2], False)
    assert running.sessions() == (1, 1)


def test_arrival_is_when_the_library_read_the_message(provider):
    provider("--channels", "1", "--size", "64", "--frames", "20", "--end", "keep-open")
    with tarvik.Subscription(queue_size=32) as stream:
        assert wait_until(lambda: stream.received == 20)
        # All 20 were read and queued before this moment, so their arrivals
        # come before it, however late Python takes them.
        queued_by = time.monotonic_ns()
        messages = [stream.next(timeout=10) for _ in range(20)]
    arrivals = [message.arrival_ns for message in messages]
    assert arrivals == sorted(arrivals) and arrivals[-1] < queued_by


@pytest.mark.parametrize(
    "end, losses, stops, reason",
    [
        (["--end", "close"], 1, 0, "the service closed the stream"),
        (["--end", "bad-length=0"], 1, 0, "the service sent a bad data length: 0"),
        (["--end", "keep-open"], 0, 1, ""),
    ],
    ids=["the service closes", "a bad frame", "the client's own stop"],
)
def test_a_loss_and_the_own_stop_are_told_apart(provider, end, losses, stops, reason):
    provider("--channels", "1", "--frames", "2", *end)
    with tarvik.Subscription() as stream:
        assert [provider_sequence(stream.next(timeout=10)) for _ in range(2)] == [0, 1]
        if losses:
            with pytest.raises(tarvik.StreamEnded) as ended:
                stream.next(timeout=10)
            # The loss's reason came through the stream's events.
            assert ended.value.reason == reason
            # The library chose the only channel, which the context names.
            assert str(ended.value) == f"subscription to channel 1: {reason}"
    assert (stream.losses, stream.stops, stream.connects) == (losses, stops, 1)
    with pytest.raises(tarvik.StreamEnded) as after_stop:
        stream.next(timeout=10)
    assert after_stop.value.reason == ""


def test_next_times_out_as_a_tarvik_error(provider):
    provider("--channels", "3", "--frames", "1", "--end", "keep-open")
    with tarvik.Subscription() as stream:
        stream.next(timeout=10)
        with pytest.raises(tarvik.Timeout) as quiet:
            stream.next(timeout=0.1)
    assert isinstance(quiet.value, TimeoutError) and quiet.value.code == -1
    assert str(quiet.value) == "channel 3: no message within 0.1 s"


def test_next_with_a_timeout_of_zero_only_looks(provider):
    provider("--channels", "1", "--frames", "1", "--end", "keep-open")
    with tarvik.Subscription() as stream:
        stream.next(timeout=10)
        started = time.monotonic()
        for _ in range(40):
            with pytest.raises(tarvik.Timeout):
                stream.next(timeout=0)
        taken = time.monotonic() - started
    # A wait of the package's 50 ms slice in each would take 2 s.
    assert taken < 1, f"{taken:.3f} s"


def test_messages_taken_with_the_last_are_not_handed_out_after_stop(provider):
    provider("--channels", "1", "--frames", "20", "--end", "keep-open")
    stream = tarvik.Subscription(queue_size=32)
    assert wait_until(lambda: stream.queued == 20)
    assert provider_sequence(stream.next(timeout=10)) == 0
    # The other 19 were taken from the library with it.
    assert stream.queued == 19
    stream.stop()
    with pytest.raises(tarvik.StreamEnded):
        stream.next(timeout=1)
    with pytest.raises(StopIteration):
        next(stream)
    assert list(stream) == []


def _seconds_of(action) -> float:
    started = time.monotonic()
    action()
    return time.monotonic() - started


# The bounds below are an order of magnitude under the bus's 25 s, which a
# stop against a silent release waited before, and far above the bound asked
# for, so that a loaded machine does not reach them.
def test_the_release_is_bounded_by_release_timeout(provider):
    running = provider("--channels", "1", "--frames", "1", "--end", "keep-open",
                       "--silent", "UnsubscribeSocket")
    stream = tarvik.Subscription(release_timeout=1)
    stream.next(timeout=10)
    # The bound is the library's, in milliseconds: the release was waited for.
    assert 1 <= _seconds_of(stream.stop) < 5
    assert running.sessions() == (1, 1) and stream.stops == 1


def test_ctrl_c_in_a_with_block_bounds_the_release(provider):
    running = provider("--channels", "1", "--frames", "3", "--end", "keep-open",
                       "--silent", "UnsubscribeSocket")
    seen = []
    with pytest.raises(KeyboardInterrupt):
        with tarvik.Subscription() as stream:
            for message in stream:
                seen.append(provider_sequence(message))
                if len(seen) == 3:
                    started = time.monotonic()
                    raise KeyboardInterrupt
    assert time.monotonic() - started < 10
    assert seen == [0, 1, 2] and running.sessions() == (1, 1)


def test_a_cancelled_task_bounds_the_release(provider):
    running = provider("--channels", "1", "--frames", "3", "--end", "keep-open",
                       "--silent", "UnsubscribeSocket")

    async def consume(seen):
        async with tarvik.Subscription() as stream:
            async for message in stream:
                seen.append(provider_sequence(message))

    async def main():
        seen = []
        consumer = asyncio.ensure_future(consume(seen))
        while len(seen) < 3:
            await asyncio.sleep(0.01)
        consumer.cancel()
        started = time.monotonic()
        with pytest.raises(asyncio.CancelledError):
            await consumer
        return seen, time.monotonic() - started

    seen, taken = asyncio.run(main())
    assert seen == [0, 1, 2] and taken < 10, f"{taken:.3f} s"
    assert running.sessions() == (1, 1)


@pytest.mark.parametrize("asked", [0.3, 1.0])
@pytest.mark.parametrize(
    "fault",
    [
        ["--silent", "SubscribeSocket"],
        ["--fail", "SubscribeSocket=com.ostrel.Plenvora1.Error.UnknownService"],
    ],
    ids=["a service that never answers", "a service that is not available"],
)
def test_timeout_ends_the_connection_at_its_deadline(provider, fault, asked):
    running = provider("--channels", "1", *fault)
    descriptors = open_descriptors()
    started = time.monotonic()
    with pytest.raises(tarvik.Timeout) as late:
        tarvik.Subscription(channel=1, timeout=asked)
    taken = time.monotonic() - started
    # The package's own deadline ended it (its reason says so), neither the
    # library's one-second pauses nor the bus's 25 s, which once made it a
    # second late; the upper bound holds on a loaded machine.
    assert late.value.reason == f"com.ostrel.Plenvora1 gave no stream within {asked:g} s"
    assert isinstance(late.value, TimeoutError) and isinstance(late.value, tarvik.Error)
    assert asked <= taken < asked + 0.5, f"{taken:.3f} s"
    assert running.sessions() == (0, 0)
    assert descriptors_changed(descriptors) == {}


def test_async_connect_leaves_the_loop_running_until_cancelled(provider):
    running = provider("--channels", "1", "--silent", "SubscribeSocket")
    descriptors = open_descriptors()
    ticks_while_connecting = []

    async def main():
        loop = asyncio.get_running_loop()
        async with asyncio.timeout(None) as deadline:

            async def tick():
                # The connect waits in the silent SubscribeSocket, once the
                # provider has logged it; a blocked loop would not tick.
                while not running.subscribe_calls():
                    await asyncio.sleep(0.01)
                for count in range(3):
                    ticks_while_connecting.append(count)
                    await asyncio.sleep(0.01)
                deadline.reschedule(loop.time())

            ticker = asyncio.ensure_future(tick())
            try:
                async with tarvik.Subscription(channel=1) as stream:
                    pytest.fail(f"connected to a silent service: {stream}")
            finally:
                await ticker

    with pytest.raises(TimeoutError):
        asyncio.run(main())
    assert ticks_while_connecting == [0, 1, 2]
    assert running.sessions() == (0, 0)
    assert descriptors_changed(descriptors) == {}


def test_async_connect_with_its_own_timeout(provider):
    running = provider("--channels", "1", "--silent", "SubscribeSocket")

    async def main():
        started = time.monotonic()
        with pytest.raises(tarvik.Timeout) as late:
            await tarvik.Subscription(timeout=0.3)
        return time.monotonic() - started, late.value

    taken, late = asyncio.run(main())
    assert 0.3 <= taken < 0.8, f"{taken:.3f} s"
    assert late.reason == "com.ostrel.Plenvora1 gave no stream within 0.3 s"
    assert running.sessions() == (0, 0)


@pytest.mark.parametrize("how", ["await", "async with", "async for"])
def test_async_connect_then_stream(provider, how):
    running = provider("--channels", "4", "--frames", "3")

    async def main():
        stream = tarvik.Subscription()
        # Inside the loop the constructor only prepares.
        assert not stream.running and running.subscribe_calls() == []
        if how == "await":
            assert await stream is stream
        if how == "async with":
            async with stream:
                messages = [message async for message in stream]
        else:
            messages = [message async for message in stream]
        return messages, stream

    messages, stream = asyncio.run(main())
    stream.stop()
    assert [provider_sequence(message) for message in messages] == [0, 1, 2]
    # The library chose the only channel.
    assert {message.channel for message in messages} == {4}
    assert running.sessions() == (1, 1)


@pytest.mark.parametrize(
    "fault, exception",
    [
        ("Unauthorized", tarvik.Unauthorized),
        ("UnknownService", tarvik.ServiceUnavailable),
    ],
)
def test_async_connect_refused_raises_its_code(provider, fault, exception):
    running = provider("--channels", "1", "--fail",
                       f"SubscribeSocket=com.ostrel.Plenvora1.Error.{fault}:no")

    async def main():
        async with tarvik.Subscription(timeout=0):
            pass

    with pytest.raises(exception) as refused:
        asyncio.run(main())
    assert refused.value.reason == f"com.ostrel.Plenvora1.Error.{fault}: no"
    assert running.sessions() == (0, 0)


@pytest.mark.parametrize("how", ["for", "next", "async for"])
def test_idle_timeout_ends_the_wait_on_a_quiet_stream(provider, how):
    provider("--channels", "1", "--frames", "2", "--end", "keep-open")
    got = []

    async def consume(stream):
        async for message in stream:
            got.append(message)

    with tarvik.Subscription(idle_timeout=0.3) as stream:
        with pytest.raises(tarvik.Timeout) as quiet:
            if how == "for":
                for message in stream:
                    got.append(message)
            elif how == "next":
                while True:
                    got.append(next(stream))
            else:
                asyncio.run(consume(stream))
        # The stream is still open: only the wait for it ended.
        assert stream.running
    assert [provider_sequence(message) for message in got] == [0, 1]
    assert isinstance(quiet.value, TimeoutError) and quiet.value.code == -1
    assert str(quiet.value) == "channel 1: no message for 0.3 s"


def test_idle_timeout_ends_the_wait_for_a_lost_stream_and_a_shorter_next_wins(provider):
    running = provider("--channels", "1", "--rate", "200")
    with tarvik.Subscription(reconnect=True, idle_timeout=0.5) as stream:
        assert provider_sequence(next(stream)) == 0
        running.stop()
        # What was queued before the loss comes first.
        with pytest.raises(tarvik.Timeout, match="no message within 0.1 s"):
            while True:
                stream.next(timeout=0.1)
        with pytest.raises(tarvik.Timeout, match="no message for 0.5 s"):
            stream.next(timeout=10)
        assert stream.losses == 1
