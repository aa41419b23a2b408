"""python3 -m tarvik.plot: the picture of a recording and of a live stream,
and the refusal of a damaged recording."""

from __future__ import annotations

import os
import struct
import subprocess
import sys
import time
from pathlib import Path

import matplotlib.image
import numpy
import pytest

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
    running = provider("--channels", "1", "--size", "2000", "--rate", "100", "--pieces", "300")
    client = subprocess.Popen(
        [os.environ["TARVIK_CLI"], "stream", "--reconnect", "--duration", "3", "--output",
         str(recording)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    try:
        time.sleep(1)
        running.stop()
        running.args = ["--channels", "1", "--size", "8000", "--rate", "800", "--pieces", "300"]
        running.start()
        time.sleep(1)
        running.stop()
        running.args = ["--channels", "1", "--size", "500", "--rate", "300", "--pieces", "300"]
        running.start()
        assert client.wait(timeout=30) == 0
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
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
        (["damaged.tvr"], 1, "damaged.tvr: truncated: the file ends at byte 20, inside the file header"),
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
