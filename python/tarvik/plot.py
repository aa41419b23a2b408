"""A picture of a stream's health: message rate, message size and the gaps
between arrivals, from a recording or a live subscription.

    python3 -m tarvik.plot rec.tvr -o health.png
    python3 -m tarvik.plot --live 10 --channel 1 -o health.png

Draws with matplotlib's Agg backend, so it needs no display.
"""

from __future__ import annotations

import argparse
import datetime
import math
import os
import sys
import time
from dataclasses import dataclass, field
from typing import Any

_MISSING = (
    "tarvik.plot draws with matplotlib and numpy: install python3-matplotlib and "
    "python3-numpy (on Debian), or pip install 'tarvik[plot]'"
)
try:
    import matplotlib
    import numpy
except ImportError as missing:
    if __name__ == "__main__":
        print(f"{_MISSING} ({missing})", file=sys.stderr)
        sys.exit(1)
    raise ImportError(f"{_MISSING} ({missing})") from missing

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.ticker as ticker  # noqa: E402

from . import read_recording  # noqa: E402
from .errors import Error  # noqa: E402
from .recording import RecordingError  # noqa: E402
from .subscription import Subscription  # noqa: E402

WIDTH_INCHES, HEIGHT_INCHES, DPI = 12.0, 8.0, 100
_SMALLEST_GAP_MS = 0.001
# No message for longer than this many median gaps is an outage.
OUTAGE_GAPS = 10
# About this many bins over the span; fewer where the median gap is long.
_BINS = 100


@dataclass
class Timeline:
    """Arrivals (ns from the start) and sizes (bytes) of a stream's messages."""

    channel: int | None
    data_format: int
    source: str
    start_wall_ns: int
    arrivals_ns: "list[int] | numpy.typing.NDArray[Any]"
    sizes: "list[int] | numpy.typing.NDArray[Any]"


@dataclass
class Health:
    """What the picture shows, in seconds from the start."""

    arrivals: "numpy.typing.NDArray[Any]"
    sizes: "numpy.typing.NDArray[Any]"
    gaps_ms: "numpy.typing.NDArray[Any]"  # before each message but the first
    median_ms: float = 0.0
    p99_ms: float = 0.0
    longest_ms: float = 0.0
    longest_at: float = 0.0  # arrival of the message after the longest gap
    bin_width: float = 0.0  # seconds, a whole number of median gaps
    edges: "numpy.typing.NDArray[Any]" = field(default_factory=lambda: numpy.empty(0))
    # messages/s per bin
    rates: "numpy.typing.NDArray[Any]" = field(default_factory=lambda: numpy.empty(0))
    outages: list[tuple[float, float]] = field(default_factory=list)  # (start, end)


def from_recording(path: str, salvage: bool = False) -> Timeline:
    """The timeline of a recording; with ``salvage``, of its whole records
    before a damage, which a line on standard error tells of."""
    recording = read_recording(path, salvage)
    if recording.damage is not None:
        print(f"tarvik.plot: warning: {path}: {recording.damage}", file=sys.stderr)
    # The two columns alone, read from the file's mapping: the messages
    # themselves are never read.
    return Timeline(recording.channel, recording.data_format, os.path.basename(path),
                    recording.start_ns, recording.arrivals(), recording.sizes())


def from_live(seconds: float, channel: int | None, data_format: int, transformed: bool) -> Timeline:
    wall = time.time_ns()
    start = time.monotonic_ns()
    end = time.monotonic() + seconds
    with Subscription(channel=channel, data_format=data_format, transformed=transformed,
                      reconnect=True, queue_size=1024) as stream:
        arrivals: list[int] = []
        sizes: list[int] = []
        while (left := end - time.monotonic()) > 0:
            try:
                message = stream.next(timeout=left)
            except (TimeoutError, Error):
                break
            arrivals.append(message.arrival_ns - start)
            sizes.append(len(message))
    return Timeline(channel, data_format, "live", wall, arrivals, sizes)


def analyse(timeline: Timeline) -> Health:
    """The figures of the picture: gaps and their median, 99th percentile
    and longest; the message rate in bins that are a whole number of median
    gaps, so that a steady stream fills every bin alike; and the outages."""
    arrivals = numpy.asarray(timeline.arrivals_ns, dtype=numpy.float64) / 1e9
    health = Health(arrivals, numpy.asarray(timeline.sizes, dtype=numpy.float64),
                    numpy.diff(arrivals) * 1000)
    if len(arrivals) < 2:
        return health
    gaps = health.gaps_ms
    health.median_ms, health.p99_ms = (float(value) for value in numpy.percentile(gaps, [50, 99]))
    longest = int(numpy.argmax(gaps))
    health.longest_ms = float(gaps[longest])
    health.longest_at = float(arrivals[longest + 1])
    span = float(arrivals[-1] - arrivals[0])
    median = health.median_ms / 1000
    # The stream's period: the mean of the gaps about the median, which a
    # jittered steady stream keeps exactly where a median drifts. A bin is a
    # whole number of periods, so that each bin of a steady stream holds as
    # many messages as the next, and at least ten of its longer gaps (the
    # 90th percentile), so that a slower part of the stream is not cut into
    # bins of two or three messages.
    typical = gaps[(gaps >= health.median_ms / 2) & (gaps <= health.median_ms * 1.5)]
    period = float(typical.mean()) / 1000 if median > 0 else 0.0
    if period > 0:
        longer = float(numpy.percentile(gaps[gaps <= OUTAGE_GAPS * health.median_ms], 90)) / 1000
        health.bin_width = period * max(1, math.ceil(span / _BINS / period),
                                        math.ceil(10 * longer / period))
    else:
        health.bin_width = max(span / _BINS, 0.001)
    # Bins begin half a period before the first message, so that no arrival
    # of a steady stream falls on an edge; only whole bins count.
    first = float(arrivals[0]) - period / 2
    whole = max(1, int((float(arrivals[-1]) - first) // health.bin_width))
    health.edges = first + health.bin_width * numpy.arange(whole + 1)
    counts, _ = numpy.histogram(arrivals, bins=health.edges)
    health.rates = counts / health.bin_width
    if median > 0:
        for index in numpy.flatnonzero(gaps > OUTAGE_GAPS * health.median_ms):
            health.outages.append((float(arrivals[index]), float(arrivals[index + 1])))
    return health


def _note(axes: Any, text: str) -> None:
    axes.text(0.5, 0.5, text, transform=axes.transAxes, ha="center", va="center", color="gray")


def figure_of(timeline: Timeline) -> Any:
    """The picture of `timeline` as a matplotlib Figure (1200 x 800 pixels)
    and the figures it shows."""
    health = analyse(timeline)
    arrivals, sizes = health.arrivals, health.sizes
    count = len(arrivals)
    span = float(arrivals[-1] - arrivals[0]) if count > 1 else 0.0
    start = datetime.datetime.fromtimestamp(timeline.start_wall_ns / 1e9, datetime.timezone.utc)
    channel = "the only channel" if timeline.channel is None else f"channel {timeline.channel}"
    figure, ((rate_axes, size_axes), (gap_axes, spread_axes)) = plt.subplots(
        2, 2, figsize=(WIDTH_INCHES, HEIGHT_INCHES), dpi=DPI, layout="constrained"
    )
    title = (f"{timeline.source}: {channel}, data format {timeline.data_format}, {count} messages "
             f"over {span:.3f} s from {start:%Y-%m-%d %H:%M:%S} UTC")
    if health.outages:
        title += (f"\n{len(health.outages)} outage{'s' if len(health.outages) > 1 else ''} "
                  f"shaded in orange: no message for more than {OUTAGE_GAPS} median gaps")
    figure.suptitle(title)

    rate_axes.set(title="Message rate", xlabel="time since start (s)", ylabel="messages/s")
    size_axes.set(title="Message size", xlabel="time since start (s)", ylabel="size (bytes)")
    gap_axes.set(title="Gap before each message", xlabel="time since start (s)",
                 ylabel="inter-arrival gap (ms, log scale)")
    spread_axes.set(title="Distribution of the gaps", xlabel="inter-arrival gap (ms, log scale)",
                    ylabel="messages")
    if count == 0:
        for axes in (rate_axes, size_axes, gap_axes, spread_axes):
            _note(axes, "no messages")
    else:
        size_axes.plot(arrivals, sizes, ".", markersize=2)
        size_axes.set_ylim(bottom=0, top=max(sizes.max() * 1.1, 1))
    if count < 2:
        for axes in (gap_axes, spread_axes):
            _note(axes, "fewer than two messages: no gaps")
        figure.health = health
        return figure

    rates = health.rates
    rate_axes.step(health.edges, numpy.append(rates, rates[-1]), where="post")
    rate_axes.set_ylim(bottom=0, top=max(rates.max() * 1.15, 1))
    rate_axes.set_title(f"Message rate, bins of {health.bin_width * 1000:g} ms")
    for axes in (rate_axes, size_axes, gap_axes):
        for begin, end in health.outages:
            axes.axvspan(begin, end, color="orange", alpha=0.25, linewidth=0)

    # Logarithmic axes keep the steady gaps and a reconnect's long one
    # readable on one picture; a gap below a microsecond is drawn at one.
    shown = numpy.maximum(health.gaps_ms, _SMALLEST_GAP_MS)
    gap_axes.plot(arrivals[1:], shown, ".", markersize=2)
    gap_axes.set_yscale("log")
    low, high = shown.min(), shown.max()
    # Room above the longest gap for its mark.
    gap_axes.set_ylim(low / 1.5, high * 3)
    edges = numpy.geomspace(low, high * 1.0001 if high > low else low * 2,
                            min(100, max(10, count // 10)) + 1)
    spread_axes.hist(shown, bins=edges)
    spread_axes.set_xscale("log")
    # Within about a decade the powers of ten alone leave the axis bare; the
    # minor ticks at 2 and 5 fill it without their labels touching.
    plain = ticker.FuncFormatter(lambda value, _: f"{value:g}")
    sparse = ticker.FuncFormatter(
        lambda value, _: f"{value:g}" if value > 0 and
        round(value / 10 ** math.floor(math.log10(value))) in (2, 5) else "")
    for axis in (gap_axes.yaxis, spread_axes.xaxis):
        axis.set_major_formatter(plain)
        axis.set_minor_formatter(sparse if high / low < 30 else ticker.NullFormatter())
    # The values go in the titles, which never sit on the data.
    marks = ((health.median_ms, "median", "-", "red", "red line"),
             (health.p99_ms, "99th percentile", "--", "red", "red dashes"),
             (health.longest_ms, "longest", ":", "black", "black dots"))
    for value, _, style, colour, _ in marks:
        gap_axes.axhline(max(value, _SMALLEST_GAP_MS), color=colour, linestyle=style, linewidth=1)
        spread_axes.axvline(max(value, _SMALLEST_GAP_MS), color=colour, linestyle=style,
                            linewidth=1)
    key = "\n".join(f"{label} {value:.3f} ms ({look})" for value, label, _, _, look in marks)
    gap_axes.set_title(f"Gap before each message\n{key}", fontsize="small")
    spread_axes.set_title(f"Distribution of the gaps\n{key}", fontsize="small")
    # The longest gap ends where the triangle stands.
    gap_axes.plot([health.longest_at], [max(health.longest_ms, _SMALLEST_GAP_MS)], "v",
                  color="black", markersize=6)
    figure.health = health
    return figure


def draw(timeline: Timeline, output: str) -> Health:
    """Writes the picture of `timeline` to `output` (PNG, 1200 x 800 pixels)
    and returns the figures it shows."""
    figure = figure_of(timeline)
    try:
        figure.savefig(output, dpi=DPI)
    finally:
        plt.close(figure)
    health: Health = figure.health
    return health


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m tarvik.plot",
        description="Draws a stream's message rate, message size and inter-arrival gaps.",
    )
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("recording", nargs="?", help="a recording of tarvik stream --output")
    source.add_argument("--live", type=float, metavar="SECONDS",
                        help="subscribe for SECONDS instead of reading a recording")
    parser.add_argument("-o", "--output", default="health.png", help="PNG to write (health.png)")
    parser.add_argument("--salvage", action="store_true",
                        help="draw the whole records before a damaged one instead of refusing "
                             "the recording")
    parser.add_argument("--channel", type=int,
                        help="with --live: the channel (default: the only one)")
    parser.add_argument("--format", type=int, default=3, dest="data_format",
                        help="with --live: the data format (default 3)")
    parser.add_argument("--transformed", action="store_true",
                        help="with --live: subscribe at the image-transformation service")
    arguments = parser.parse_args(argv)
    if arguments.live is not None and arguments.live <= 0:
        parser.error("--live needs a positive number of seconds")
    if arguments.live is not None and arguments.salvage:
        parser.error("--salvage reads a recording, not --live")
    try:
        if arguments.live is not None:
            timeline = from_live(arguments.live, arguments.channel, arguments.data_format,
                                 arguments.transformed)
        else:
            timeline = from_recording(arguments.recording, arguments.salvage)
        draw(timeline, arguments.output)
    except (RecordingError, Error, OSError) as error:
        print(f"tarvik.plot: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    print(f"tarvik.plot: {len(timeline.arrivals_ns)} messages drawn to {arguments.output}",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
