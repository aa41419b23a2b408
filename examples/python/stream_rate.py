"""Streams a channel and prints, once a second, the messages and bytes per
second, the connects, losses and dropped messages; Ctrl-C ends it.

    python3 examples/python/stream_rate.py [CHANNEL] [SECONDS]
"""

import sys
import time

import tarvik


def main() -> int:
    channel = int(sys.argv[1]) if len(sys.argv) > 1 else None
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else None
    started = time.monotonic()
    total = 0
    try:
        # drop-oldest: a terminal that cannot keep up loses messages (and
        # counts them) instead of holding the provider back.
        with tarvik.Subscription(channel=channel, reconnect=True, queue_size=4096,
                                 overflow=tarvik.DROP_OLDEST) as stream:
            window_start, count, size = time.monotonic(), 0, 0
            while seconds is None or time.monotonic() - started < seconds:
                try:
                    message = stream.next(timeout=0.25)
                    count += 1
                    size += len(message)
                except TimeoutError:
                    pass
                elapsed = time.monotonic() - window_start
                if elapsed >= 1:
                    print(f"{count / elapsed:10.1f} messages/s {size / elapsed / 1e6:8.2f} MB/s  "
                          f"connects {stream.connects}  losses {stream.losses}  "
                          f"dropped {stream.dropped}", flush=True)
                    total += count
                    window_start, count, size = time.monotonic(), 0, 0
            total += count
    except tarvik.Error as error:
        print(f"stream_rate: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        pass
    print(f"{total} messages in {time.monotonic() - started:.1f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
