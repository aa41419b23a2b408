"""Streams COUNT messages of a channel in an asyncio program, which keeps
a clock ticking beside the stream; the connection is given up after
SECONDS (default 5), without ever blocking the event loop.

    python3 examples/python/async_stream.py [CHANNEL] [COUNT] [SECONDS]
"""

import asyncio
import sys

import tarvik


async def tick(ticks: list) -> None:
    while True:
        await asyncio.sleep(0.1)
        ticks.append(None)


async def stream(channel: int | None, count: int, seconds: float) -> int:
    ticks: list = []
    clock = asyncio.create_task(tick(ticks))
    try:
        async with asyncio.timeout(seconds):
            subscription = await tarvik.Subscription(channel=channel)
        print(f"connected to {subscription.service} after {len(ticks)} ticks", flush=True)
        async with subscription:
            received = 0
            async for message in subscription:
                received += 1
                if received == count:
                    break
        print(f"{received} messages, {subscription.stops} stop, {subscription.losses} losses")
        return 0
    finally:
        clock.cancel()


def main() -> int:
    channel = int(sys.argv[1]) if len(sys.argv) > 1 else None
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    try:
        return asyncio.run(stream(channel, count, seconds))
    except TimeoutError:
        print(f"async_stream: no connection within {seconds:g} s", file=sys.stderr)
    except tarvik.Error as error:
        print(f"async_stream: {error}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
