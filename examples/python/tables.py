"""Prints the service's channels and the classification table of each.

    python3 examples/python/tables.py [--transformed]
"""

import sys

import tarvik


def main() -> int:
    transformed = "--transformed" in sys.argv[1:]
    try:
        channels = tarvik.channels(transformed=transformed)
        print("channels:", ", ".join(map(str, channels)) or "none")
        for channel in channels:
            print(f"classes of channel {channel}:")
            for class_id, name in tarvik.classes(channel, transformed=transformed).items():
                print(f"  {class_id:5}  {name}")
    except tarvik.Error as error:
        print(f"tables: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
