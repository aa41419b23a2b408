"""Records COUNT messages of the service's only channel to FILE with the
package, then reads the recording back and prints what it holds.

    python3 examples/python/record_and_read.py FILE [COUNT]
"""

import sys

import tarvik


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    try:
        channels = tarvik.channels()
        if len(channels) != 1:
            print(f"record_and_read: the service lists {len(channels)} channels", file=sys.stderr)
            return 1
        channel = channels[0]
        with tarvik.Subscription(channel=channel) as stream, tarvik.write_recording(
            path, stream.data_format, channel, channels=channels, classes=tarvik.classes(channel)
        ) as recording:
            for written, message in enumerate(stream, start=1):
                recording.write(message)
                if written == count:
                    break
    except tarvik.Error as error:
        print(f"record_and_read: {error}", file=sys.stderr)
        return 1

    try:
        recording = tarvik.read_recording(path)
        records = list(recording)
    except tarvik.RecordingError as error:
        print(f"record_and_read: {error}", file=sys.stderr)
        return 1
    print(f"{path}: version {recording.version}, channel {recording.channel}, "
          f"data format {recording.data_format}, classes {recording.classes}")
    if records:
        span = (records[-1].arrival_ns - records[0].arrival_ns) / 1e9
        size = sum(len(record.data) for record in records)
        print(f"{len(records)} records, {size} bytes over {span:.3f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
