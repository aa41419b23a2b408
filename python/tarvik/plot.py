"""A picture of a stream's health: message rate, message size and the gaps
between arrivals, from a recording or a live subscription.

    python3 -m tarvik.plot rec.tvr -o health.png
    python3 -m tarvik.plot --live 10 --channel 1 -o health.png

Draws with matplotlib's Agg backend, so it needs no display.
"""

from __future__ import annotations

import argparse
import datetime
import os
import sys
import time
from dataclasses import dataclass, field

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.ticker as ticker  # noqa: E402
import numpy  # noqa: E402

from . import read_recording  # noqa: E402
from .errors import Error  # noqa: E402
from .recording import RecordingError  # noqa: E402
from .subscription import Subscription  # noqa: E402

WIDTH_INCHES, HEIGHT_INCHES, DPI = 12.0, 8.0, 100
_SMALLEST_GAP_MS = 0.001


@dataclass
class Timeline:
    """Arrivals (ns from the start) and sizes (bytes) of a stream's messages."""

    channel: int | None
    data_format: int
    source: str
    start_wall_ns: int
    arrivals_ns: list[int] = field(default_factory=list)
    sizes: list[int] = field(default_factory=list)


def from_recording(path: str) -> Timeline:
    recording = read_recording(path)
    timeline = Timeline(recording.channel, recording.data_format, os.path.basename(path),
                        recording.start_ns)
    for record in recording:
        timeline.arrivals_ns.append(record.arrival_ns)
        timeline.sizes.append(len(record.data))
    return timeline


def from_live(seconds: float, channel: int | None, data_format: int, transformed: bool) -> Timeline:
    wall = time.time_ns()
    start = time.monotonic_ns()
    end = time.monotonic() + seconds
    with Subscription(channel=channel, data_format=data_format, transformed=transformed,
                      reconnect=True, queue_size=1024) as stream:
        timeline = Timeline(channel, data_format, "live", wall)
        while (left := end - time.monotonic()) > 0:
            try:
                message = stream.next(timeout=left)
            except (TimeoutError, StopIteration):
                break
            timeline.arrivals_ns.append(message.arrival_ns - start)
            timeline.sizes.append(len(message))
    return timeline


def _bin_width(span_s: float) -> float:
    """About a hundred bins over the span, on a 1-2-5 scale, 1 ms at least."""
    target = max(span_s / 100, 0.001)
    scale = 10 ** numpy.floor(numpy.log10(target))
    for step in (1, 2, 5, 10):
        if step * scale >= target:
            return float(step * scale)
    return float(10 * scale)


def _note(axes, text: str) -> None:
    axes.text(0.5, 0.5, text, transform=axes.transAxes, ha="center", va="center", color="gray")


def draw(timeline: Timeline, output: str) -> None:
    """Writes the picture of `timeline` to `output` (PNG, 1200 x 800 pixels)."""
    arrivals = numpy.asarray(timeline.arrivals_ns, dtype=numpy.float64) / 1e9
    sizes = numpy.asarray(timeline.sizes, dtype=numpy.float64)
    count = len(arrivals)
    span = float(arrivals[-1] - arrivals[0]) if count > 1 else 0.0
    start = datetime.datetime.fromtimestamp(timeline.start_wall_ns / 1e9, datetime.timezone.utc)
    channel = "the only channel" if timeline.channel is None else f"channel {timeline.channel}"
    figure, ((rate_axes, size_axes), (gap_axes, spread_axes)) = plt.subplots(
        2, 2, figsize=(WIDTH_INCHES, HEIGHT_INCHES), dpi=DPI
    )
    figure.suptitle(
        f"{timeline.source}: {channel}, data format {timeline.data_format}, {count} messages "
        f"over {span:.3f} s from {start:%Y-%m-%d %H:%M:%S} UTC"
    )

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
        width = _bin_width(span)
        edges = numpy.arange(arrivals[0], arrivals[-1] + width, width)
        if len(edges) < 2:
            edges = numpy.array([arrivals[0], arrivals[0] + width])
        counts, _ = numpy.histogram(arrivals, bins=edges)
        # The last bin ends with the last message, not a full width later;
        # a sliver of a bin would give a rate from a message or two, so it
        # is left out.
        covered = numpy.full(len(counts), width)
        covered[-1] = arrivals[-1] - edges[-2]
        if len(counts) > 1 and covered[-1] < width / 2:
            counts, covered, edges = counts[:-1], covered[:-1], edges[:-1]
        covered[-1] = max(covered[-1], width / 2)
        rates = counts / covered
        rate_axes.step(edges, numpy.append(rates, rates[-1]), where="post")
        rate_axes.text(0.01, 0.97, f"bins of {width * 1000:g} ms", transform=rate_axes.transAxes,
                       va="top", fontsize="small", color="gray")
        size_axes.plot(arrivals, sizes, ".", markersize=2)
        size_axes.set_ylim(bottom=0, top=max(sizes.max() * 1.1, 1))
    if count < 2:
        for axes in (gap_axes, spread_axes):
            _note(axes, "fewer than two messages: no gaps")
    else:
        gaps_ms = numpy.diff(arrivals) * 1000
        median, p99 = numpy.percentile(gaps_ms, [50, 99])
        # Logarithmic axes keep the steady gaps and a reconnect's long one
        # readable on one picture; a gap below a microsecond is drawn at one.
        shown = numpy.maximum(gaps_ms, _SMALLEST_GAP_MS)
        gap_axes.plot(arrivals[1:], shown, ".", markersize=2)
        gap_axes.set_yscale("log")
        low, high = shown.min(), shown.max()
        edges = numpy.geomspace(low, high * 1.0001 if high > low else low * 2,
                                min(100, max(10, count // 10)) + 1)
        spread_axes.hist(shown, bins=edges)
        spread_axes.set_xscale("log")
        # Within about a decade the powers of ten alone leave the axis bare.
        plain = ticker.FuncFormatter(lambda value, _: f"{value:g}")
        for axis in (gap_axes.yaxis, spread_axes.xaxis):
            axis.set_major_formatter(plain)
            axis.set_minor_formatter(plain if high / low < 30 else ticker.NullFormatter())
        for value, label, style in ((median, "median", "-"), (p99, "99th percentile", "--")):
            for axes, line in ((gap_axes, gap_axes.axhline), (spread_axes, spread_axes.axvline)):
                line(max(value, _SMALLEST_GAP_MS), color="red", linestyle=style, linewidth=1,
                     label=f"{label} {value:.3f} ms")
        gap_axes.legend(loc="upper right", fontsize="small")
        spread_axes.legend(loc="upper right", fontsize="small")
    figure.tight_layout()
    figure.savefig(output, dpi=DPI)
    plt.close(figure)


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
    parser.add_argument("--channel", type=int, help="with --live: the channel (default: the only one)")
    parser.add_argument("--format", type=int, default=3, dest="data_format",
                        help="with --live: the data format (default 3)")
    parser.add_argument("--transformed", action="store_true",
                        help="with --live: subscribe at the image-transformation service")
    arguments = parser.parse_args(argv)
    if arguments.live is not None and arguments.live <= 0:
        parser.error("--live needs a positive number of seconds")
    try:
        if arguments.live is not None:
            timeline = from_live(arguments.live, arguments.channel, arguments.data_format,
                                 arguments.transformed)
        else:
            timeline = from_recording(arguments.recording)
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
