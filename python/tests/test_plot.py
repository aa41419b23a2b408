"""python3 -m tarvik.plot: the picture of a recording and of a live stream,
and the refusal of a damaged recording."""

from __future__ import annotations

import os
import signal
import struct
import subprocess
import sys
from pathlib import Path

import matplotlib.image
import numpy
import pytest

import tarvik
from helpers import wait_until

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
WIDTH, HEIGHT = 1200, 800


def output_folder(tmp_path: Path) -> Path:
    """The build tree's folder for the pictures, where one can look at them."""
    folder = os.environ.get("TARVIK_TEST_OUTPUT")
    if not folder:
        return tmp_path
    Path(folder).mkdir(parents=True, exist_ok=True)
    return Path(folder)


def plot(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "tarvik.plot", *args],
                          capture_output=True, text=True, timeout=120)


def check_picture(path: Path) -> None:
    raw = path.read_bytes()
    assert raw[:8] == PNG_SIGNATURE
    assert struct.unpack(">II", raw[16:24]) == (WIDTH, HEIGHT)
    pixels = matplotlib.image.imread(path)
    assert pixels.shape[:2] == (HEIGHT, WIDTH)
    # Drawn, not blank: many pixels differ from the white background.
    ink = numpy.any(pixels[:, :, :3] < 0.9, axis=2).mean()
    assert ink > 0.02


def test_the_picture_of_a_recording_with_pieces_and_a_varying_rate(provider, tmp_path):
    recording = tmp_path / "varying.tvr"
    phases = [(2000, 100), (8000, 800), (500, 300)]

    def arguments(size: int, rate: int) -> list[str]:
        return ["--channels", "1", "--size", str(size), "--rate", str(rate), "--pieces", "300"]

    def recorded() -> int:
        return recording.stat().st_size if recording.exists() else 0

    running = provider(*arguments(*phases[0]))
    client = subprocess.Popen(
        [os.environ["TARVIK_CLI"], "stream", "--reconnect", "--output", str(recording)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
    )
    try:
        for number, (size, rate) in enumerate(phases):
            if number:
                running.stop()
                running.args = arguments(size, rate)
                running.start()
            # Each provider's stream reaches the recording: fifty of its
            # messages after the client subscribed to it.
            assert wait_until(lambda: running.sessions()[0] == 1, 30), running.log()
            subscribed_at = recorded()
            assert wait_until(lambda: recorded() >= subscribed_at + 50 * size, 30), recorded()
        client.send_signal(signal.SIGINT)
        _, errors = client.communicate(timeout=30)
        assert client.returncode == 0, errors
    finally:
        if client.poll() is None:
            client.kill()
            client.communicate()
    picture = output_folder(tmp_path) / "health.png"
    result = plot(str(recording), "-o", str(picture))
    assert result.returncode == 0, result.stderr
    assert "messages drawn to" in result.stderr
    check_picture(picture)


def test_the_picture_of_a_live_stream(provider, tmp_path):
    provider("--channels", "1", "--size", "256", "--rate", "500")
    picture = output_folder(tmp_path) / "health-live.png"
    result = plot("--live", "1", "-o", str(picture))
    assert result.returncode == 0, result.stderr
    drawn = int(result.stderr.split()[1])
    assert 100 < drawn < 1000
    check_picture(picture)


def test_a_recording_without_records_still_gets_its_axes(tmp_path):
    recording = tmp_path / "empty.tvr"
    recording.write_bytes(b"TARVIKR\0" + struct.pack("<IiiQ", 1, 3, 1, 0))
    picture = tmp_path / "empty.png"
    result = plot(str(recording), "-o", str(picture))
    assert result.returncode == 0, result.stderr
    check_picture(picture)


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["damaged.tvr"], 1,
         "damaged.tvr: truncated: the file ends at byte 20, inside the file header"),
        (["missing.tvr"], 1, "No such file"),
        (["--live", "0"], 2, "positive number of seconds"),
        ([], 2, "required"),
    ],
    ids=["damaged", "missing", "no seconds", "no source"],
)
def test_what_cannot_be_drawn_is_refused(tmp_path, args, status, message):
    (tmp_path / "damaged.tvr").write_bytes(b"TARVIKR\0" + struct.pack("<I", 1) + bytes(8))
    picture = tmp_path / "refused.png"
    result = subprocess.run(
        [sys.executable, "-m", "tarvik.plot", *args, "-o", str(picture)],
        capture_output=True, text=True, timeout=60, cwd=tmp_path,
    )
    assert result.returncode == status
    assert message in result.stderr
    assert not picture.exists()


# --- the picture as a reader sees it: three streams, drawn from recordings ---


def _synthetic_recording(path: Path, segments, outage_s: float = 0.0) -> list[int]:
    """A recording of steady parts ((messages/s, seconds), ...), each message
    off its beat by up to a tenth of a gap, with `outage_s` without messages
    after each part but the last; returns the arrivals (ns from the start)."""
    jitter = numpy.random.default_rng(7)
    arrivals = []
    clock = 0.0
    for number, (rate, seconds) in enumerate(segments):
        for _ in range(int(rate * seconds)):
            arrivals.append(int((clock + jitter.uniform(-0.1, 0.1) / rate) * 1e9))
            clock += 1 / rate
        if number < len(segments) - 1:
            clock += outage_s
    arrivals = [arrival - arrivals[0] for arrival in arrivals]
    with tarvik.write_recording(path, 3, 1) as writer:
        for arrival in arrivals:
            size = 1000
            writer.write(size.to_bytes(4, "big") + bytes(size - 4),
                         writer.start_monotonic_ns + arrival)
    return arrivals


def _assert_labels_apart(axis) -> None:
    labels = [tick.label1 for tick in axis.get_major_ticks() + axis.get_minor_ticks()
              if tick.label1.get_visible() and tick.label1.get_text()]
    boxes = sorted((label.get_window_extent() for label in labels),
                   key=lambda box: (box.x0, box.y0))
    for one, other in zip(boxes, boxes[1:]):
        assert not one.overlaps(other), (axis.axes.get_title(),
                                         [label.get_text() for label in labels])


def _drawn(tmp_path: Path, name: str, arrivals_of) -> tuple:
    from tarvik import plot

    recording = tmp_path / f"{name}.tvr"
    arrivals = arrivals_of(recording)
    figure = plot.figure_of(plot.from_recording(str(recording)))
    figure.savefig(output_folder(tmp_path) / f"health-{name}.png")
    rate_axes, size_axes, gap_axes, spread_axes = figure.axes
    figure.canvas.draw()
    # No label on the data: titles above their axes, no legend inside them.
    for axes in figure.axes:
        assert axes.get_legend() is None
        assert axes.title.get_window_extent().y0 >= axes.get_window_extent().y1 - 1
        assert not axes.texts
        for axis in (axes.xaxis, axes.yaxis):
            _assert_labels_apart(axis)
    return figure.health, (rate_axes, size_axes, gap_axes, spread_axes), arrivals


def _spans(axes) -> list[tuple[float, float]]:
    spans = []
    for patch in axes.patches:
        xs = numpy.asarray(patch.get_xy())[:, 0] if hasattr(patch, "get_xy") and not hasattr(
            patch, "get_width") else numpy.array([patch.get_x(), patch.get_x() + patch.get_width()])
        spans.append((float(xs.min()), float(xs.max())))
    return spans


def test_a_steady_stream_reads_steady(tmp_path):
    health, (rate_axes, size_axes, gap_axes, _), _ = _drawn(
        tmp_path, "steady", lambda path: _synthetic_recording(path, [(50, 10)]))
    # Whole bins of a jittered 50/s: every one says 50/s, none 45 or 55.
    assert len(health.rates) > 20
    assert numpy.allclose(health.rates, 50, rtol=0.002), health.rates
    assert rate_axes.get_ylim()[0] == 0
    assert health.outages == []
    assert all(_spans(axes) == [] for axes in (rate_axes, size_axes, gap_axes))
    assert 19 < health.median_ms < 21 and health.longest_ms < 25


def test_an_outage_is_shaded_on_every_time_axis(tmp_path):
    health, (rate_axes, size_axes, gap_axes, spread_axes), arrivals = _drawn(
        tmp_path, "outage", lambda path: _synthetic_recording(path, [(50, 4), (50, 4)], 3.0))
    last_before = arrivals[199] / 1e9
    first_after = arrivals[200] / 1e9
    assert health.outages == [pytest.approx((last_before, first_after))]
    for axes in (rate_axes, size_axes, gap_axes):
        assert _spans(axes) == [pytest.approx((last_before, first_after))]
    assert rate_axes.get_ylim()[0] == 0
    # The longest gap is marked where it ended, with its value beside the
    # median and the 99th percentile.
    longest = (first_after - last_before) * 1000
    assert health.longest_ms == pytest.approx(longest)
    marker = [line for line in gap_axes.lines if line.get_marker() == "v"]
    assert len(marker) == 1
    assert marker[0].get_xdata()[0] == pytest.approx(first_after)
    assert marker[0].get_ydata()[0] == pytest.approx(longest)
    for axes in (gap_axes, spread_axes):
        title = axes.get_title()
        assert f"longest {longest:.3f} ms" in title
        assert f"median {health.median_ms:.3f} ms" in title
        assert f"99th percentile {health.p99_ms:.3f} ms" in title


def test_three_rates_read_as_three_levels(tmp_path):
    health, (rate_axes, *_), _ = _drawn(
        tmp_path, "three-rates",
        lambda path: _synthetic_recording(path, [(20, 4), (100, 4), (50, 4)]))
    middles = (health.edges[:-1] + health.edges[1:]) / 2
    width = health.bin_width
    for rate, (begin, end) in ((20, (0, 4)), (100, (4, 8)), (50, (8, 12))):
        inside = health.rates[(middles - width / 2 >= begin) & (middles + width / 2 <= end)]
        assert len(inside) >= 3
        assert numpy.allclose(inside, rate, rtol=0.1), (rate, inside)
    assert rate_axes.get_ylim()[0] == 0
    assert health.outages == []


def test_the_plot_names_the_packages_it_misses(tmp_path):
    script = ("import runpy, sys\n"
              "sys.modules['matplotlib'] = None\n"
              "runpy.run_module('tarvik.plot', run_name='__main__')\n")
    result = subprocess.run([sys.executable, "-c", script, "rec.tvr"], capture_output=True,
                            text=True, timeout=60, cwd=tmp_path)
    assert result.returncode == 1
    assert "install python3-matplotlib and python3-numpy" in result.stderr
    assert "Traceback" not in result.stderr


def test_a_damaged_recording_is_drawn_up_to_the_damage_with_salvage(tmp_path):
    recording = tmp_path / "cut.tvr"
    with tarvik.write_recording(recording, 3, 1) as writer:
        for index in range(40):
            writer.write((100).to_bytes(4, "big") + bytes(96),
                         writer.start_monotonic_ns + index * 10_000_000)
    whole = recording.read_bytes()
    # Cut in the middle of the last message.
    recording.write_bytes(whole[:-50])
    picture = tmp_path / "salvaged.png"
    refused = plot(str(recording), "-o", str(picture))
    assert refused.returncode == 1 and "truncated" in refused.stderr
    assert not picture.exists()
    result = plot("--salvage", str(recording), "-o", str(picture))
    assert result.returncode == 0, result.stderr
    last = len(whole) - 116
    assert (f"tarvik.plot: warning: {recording}: salvaged 39 records; the 66 bytes from byte "
            f"{last} on are left out: truncated: ") in result.stderr
    assert "39 messages drawn" in result.stderr
    check_picture(picture)
