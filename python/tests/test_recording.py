"""Recordings: what `tarvik stream` writes, read back byte for byte; files
built field by field in both versions; damaged files refused at the byte of
the fault; and the package's own writer."""

from __future__ import annotations

import os
import struct
import subprocess
import zlib

import pytest

import tarvik
from helpers import provider_sequence

MAGIC = b"TARVIKR\0"


def frame(sequence: int, size: int = 24) -> bytes:
    """A message that begins with its own size, as every prefix-framed one."""
    return size.to_bytes(4, "big") + bytes((sequence + i) % 256 for i in range(size - 4))


def v1_file(records, data_format=3, channel=1, start=1_700_000_000_000_000_000) -> bytes:
    out = MAGIC + struct.pack("<IiiQ", 1, data_format, channel, start)
    for arrival, data in records:
        out += struct.pack("<QI", arrival, len(data)) + data
    return out


def service_section(channels=None, classes=None) -> bytes:
    flags = (1 if channels is not None else 0) | (2 if classes is not None else 0)
    out = struct.pack("<II", flags, len(channels or []))
    out += b"".join(struct.pack("<i", channel) for channel in channels or [])
    out += struct.pack("<I", len(classes or {}))
    for class_id, name in sorted((classes or {}).items()):
        encoded = name.encode()
        out += struct.pack("<iI", class_id, len(encoded)) + encoded
    return out


def v2_header(data_format=3, channel=1, section=None, start=1_700_000_000_000_000_000) -> bytes:
    section = service_section() if section is None else section
    head = MAGIC + struct.pack("<IiiQI", 2, data_format, channel, start, len(section)) + section
    return head + struct.pack("<I", zlib.crc32(head))


def v2_record(arrival: int, data: bytes, length: int | None = None) -> bytes:
    head = struct.pack("<QI", arrival, len(data) if length is None else length)
    return head + struct.pack("<I", zlib.crc32(head)) + data


def v2_file(records, data_format=3, channel=1, channels=None, classes=None) -> bytes:
    out = v2_header(data_format, channel, service_section(channels, classes))
    return out + b"".join(v2_record(arrival, data) for arrival, data in records)


def read_all(path):
    recording = tarvik.read_recording(path)
    return recording, list(recording)


@pytest.mark.parametrize("data_format", [2, 3], ids=["header framing", "prefix framing"])
def test_a_recording_of_tarvik_stream_reads_back_byte_for_byte(provider, tmp_path, data_format):
    provider("--channels", "4", "--size", "300", "--frames", "40", "--pieces", "7")
    path = tmp_path / "stream.tvr"
    subprocess.run(
        # The count of the service's frames: a stream that ends before what
        # was asked exits with a status of its own.
        [os.environ["TARVIK_CLI"], "stream", "--format", str(data_format), "-n", "40",
         "--output", str(path)],
        check=True, capture_output=True, timeout=60,
    )
    recording, records = read_all(path)
    assert (recording.data_format, recording.channel) == (data_format, 4)
    assert [provider_sequence(record.data) for record in records] == list(range(40))
    arrivals = [record.arrival_ns for record in records]
    assert arrivals == sorted(arrivals)
    # Every byte of the file is accounted for by the header and the records.
    raw = path.read_bytes()
    record_header = 16 if recording.version == 2 else 12
    position = len(raw) - sum(record_header + len(record.data) for record in records)
    assert raw[:8] == MAGIC and position >= 28
    for record in records:
        length = struct.unpack_from("<QI", raw, position)
        assert length == (record.arrival_ns, len(record.data))
        start = position + record_header
        assert raw[start:start + len(record.data)] == record.data
        position += record_header + len(record.data)
    assert position == len(raw)


def test_both_versions_built_field_by_field(tmp_path):
    records = [(0, frame(0)), (5_000, frame(1, 40)), (5_000, frame(2))]
    first = tmp_path / "v1.tvr"
    first.write_bytes(v1_file(records, data_format=2, channel=3))
    recording, read = read_all(first)
    assert (recording.version, recording.data_format, recording.channel) == (1, 2, 3)
    assert recording.start_ns == 1_700_000_000_000_000_000
    assert (recording.channels, recording.classes) == (None, None)
    assert read == records and isinstance(read[0], tarvik.Record)

    second = tmp_path / "v2.tvr"
    # In the header framing a payload need not begin with its size.
    payloads = [(0, b"x"), (7, b"no size in front")]
    second.write_bytes(v2_file(payloads, data_format=2, channel=3, channels=[3, 1],
                               classes={0: "unknown", 5: "Fußgänger"}))
    recording, read = read_all(second)
    assert (recording.version, recording.data_format, recording.channel) == (2, 2, 3)
    assert recording.channels == [3, 1] and recording.classes == {0: "unknown", 5: "Fußgänger"}
    assert read == payloads


@pytest.mark.parametrize("channels, classes", [(None, None), ([], {}), ([2], None)])
def test_unknown_and_empty_tables_are_told_apart(tmp_path, channels, classes):
    path = tmp_path / "tables.tvr"
    path.write_bytes(v2_file([], channels=channels, classes=classes))
    recording, records = read_all(path)
    assert (recording.channels, recording.classes, records) == (channels, classes, [])


def test_the_writer_writes_the_documented_layout(tmp_path):
    path = tmp_path / "written.tvr"
    messages = [frame(0), frame(1, 30)]
    with tarvik.write_recording(path, 3, 1, channels=[1], classes={2: "car"}) as writer:
        writer.write(messages[0], arrival_ns=writer.start_monotonic_ns + 10)
        writer.write(messages[1], arrival_ns=writer.start_monotonic_ns + 5)
    raw = path.read_bytes()
    start = struct.unpack_from("<Q", raw, 20)[0]
    expected = v2_header(3, 1, service_section([1], {2: "car"}), start)
    # An arrival earlier than the one before is recorded as that one.
    expected += v2_record(10, messages[0]) + v2_record(10, messages[1])
    assert raw == expected


# Small messages come in a batch's buffer, large ones each in the library's.
@pytest.mark.parametrize("size", [100, 40_000], ids=["batched", "large"])
def test_recording_a_live_stream_with_the_package(provider, tmp_path, size):
    provider("--channels", "2", "--size", str(size), "--frames", "25")
    path = tmp_path / "live.tvr"
    with tarvik.Subscription() as stream, \
            tarvik.write_recording(path, 3, 2, channels=tarvik.channels()) as writer:
        for message in stream:
            writer.write(message)
    recording, records = read_all(path)
    assert recording.channels == [2]
    assert [provider_sequence(record.data) for record in records] == list(range(25))


@pytest.mark.parametrize(
    "message, data_format",
    [(b"", 2), (b"\x00\x00\x00\x09abcd", 3), (b"ab", 3)],
    ids=["empty", "wrong size in front", "shorter than a size"],
)
def test_the_writer_refuses_what_cannot_be_read_back(tmp_path, message, data_format):
    with tarvik.write_recording(tmp_path / "refused.tvr", data_format, 1) as writer:
        with pytest.raises(ValueError):
            writer.write(message)


def _v1_valid() -> bytes:
    return v1_file([(0, frame(0)), (10, frame(1))])


def _v2_valid() -> bytes:
    return v2_file([(0, frame(0)), (10, frame(1))], channels=[1], classes={1: "car"})


V2_HEADER = len(v2_header(section=service_section([1], {1: "car"})))  # 36 + S
V2_SECOND = V2_HEADER + 16 + 24


def _patch(data: bytes, offset: int, replacement: bytes) -> bytes:
    return data[:offset] + replacement + data[offset + len(replacement):]


def _section_file(section: bytes) -> bytes:
    return v2_header(section=section)


DAMAGED = [
    ("empty file", b"", "truncated", 0),
    ("not a recording", b"PK\x03\x04" + bytes(40), "corrupt", 0),
    ("version 3", _patch(_v1_valid(), 8, struct.pack("<I", 3)), "unsupported", 8),
    ("v1 header cut", _v1_valid()[:20], "truncated", 20),
    ("v1 record header cut", _v1_valid()[:28 + 5], "truncated", 33),
    ("v1 message cut", _v1_valid()[:-3], "truncated", len(_v1_valid()) - 3),
    ("v1 length beyond the file", _patch(_v1_valid(), 28 + 8, struct.pack("<I", 2**31 - 1)),
     "truncated", len(_v1_valid())),
    ("v1 length below 4", v1_file([(0, b"\x00\x00\x03")]), "corrupt", 28),
    ("v1 size in front differs", _patch(_v1_valid(), 28 + 12, (25).to_bytes(4, "big")),
     "corrupt", 40),
    ("v1 arrival goes back", v1_file([(10, frame(0)), (9, frame(1))]), "corrupt", 28 + 12 + 24),
    ("v2 header check", _patch(_v2_valid(), 16, struct.pack("<i", 9)), "corrupt", V2_HEADER - 4),
    ("v2 section over 16 MiB", _patch(_v2_valid(), 28, struct.pack("<I", 2**24 + 1)),
     "corrupt", 28),
    ("v2 section beyond the file", _v2_valid()[:40], "truncated", 40),
    ("v2 record check", _patch(_v2_valid(), V2_SECOND, struct.pack("<Q", 11)),
     "corrupt", V2_SECOND),
    ("v2 record header cut", _v2_valid()[:V2_SECOND + 15], "truncated", V2_SECOND + 15),
    ("v2 length 0", v2_header() + v2_record(0, b""), "corrupt", 36 + 12),
    # A frame holds at least its length; a byte that happens to state 1 is none.
    ("v2 frame shorter than its length", v2_header() + v2_record(0, b"\x01"),
     "corrupt", 36 + 12),
    ("v2 size in front differs", v2_header() + v2_record(0, b"\x00\x00\x00\x08abc"),
     "corrupt", 36 + 12 + 16),
    ("v2 arrival goes back", v2_header() + v2_record(5, frame(0)) + v2_record(4, frame(1)),
     "corrupt", 36 + 12 + 16 + 24),
    ("v2 unknown flag", _section_file(struct.pack("<III", 4, 0, 0)), "corrupt", 32),
    ("v2 channels of an unknown list", _section_file(struct.pack("<IIiI", 0, 1, 7, 0)),
     "corrupt", 36),
    ("v2 class ids out of order",
     _section_file(struct.pack("<III", 2, 0, 2) + struct.pack("<iI", 3, 1) + b"a"
                   + struct.pack("<iI", 3, 1) + b"b"), "corrupt", 32 + 12 + 9),
    ("v2 name with a zero byte",
     _section_file(struct.pack("<III", 2, 0, 1) + struct.pack("<iI", 0, 2) + b"a\0"),
     "corrupt", 52),
    ("v2 bytes past the classes", _section_file(struct.pack("<III", 0, 0, 0) + b"\0"),
     "corrupt", 44),
]


@pytest.mark.parametrize("data, kind, offset", [case[1:] for case in DAMAGED],
                         ids=[case[0] for case in DAMAGED])
def test_a_damaged_recording_is_refused_at_the_byte_of_the_fault(tmp_path, data, kind, offset):
    path = tmp_path / "damaged.tvr"
    path.write_bytes(data)
    with pytest.raises(tarvik.RecordingError) as refused:
        read_all(path)
    assert (refused.value.kind, refused.value.offset) == (kind, offset)
    assert str(refused.value).startswith(f"{path}: {kind}: ")


def test_a_damaged_record_is_refused_when_the_file_is_opened(tmp_path):
    path = tmp_path / "cut.tvr"
    path.write_bytes(_v2_valid()[:-1])
    inside = "inside the 24-byte message of the record at byte"
    with pytest.raises(tarvik.RecordingError, match=inside):
        tarvik.read_recording(path)
    # The size that a frame states is checked then too, without reading it all.
    path.write_bytes(v2_header() + v2_record(0, frame(0)) + v2_record(1, b"\x00\x00\x00\x08abc"))
    with pytest.raises(tarvik.RecordingError) as refused:
        tarvik.read_recording(path)
    assert (refused.value.kind, refused.value.offset) == ("corrupt", 36 + 12 + 40 + 16)


def test_a_recording_has_a_length_and_records_know_their_stream(tmp_path):
    path = tmp_path / "three.tvr"
    path.write_bytes(v2_file([(0, b"a"), (1, b"bc"), (2, b"def")], data_format=2, channel=6))
    recording = tarvik.read_recording(path)
    assert len(recording) == 3
    records = list(recording)
    assert records == [(0, b"a"), (1, b"bc"), (2, b"def")]
    assert {(record.channel, record.data_format) for record in records} == {(6, 2)}
    arrival, data = records[2]
    assert (arrival, data) == (2, b"def")
    path.write_bytes(v2_file([]))
    assert len(tarvik.read_recording(path)) == 0


@pytest.mark.parametrize("version", [1, 2])
def test_records_of_one_size_are_arrays_over_the_file(tmp_path, version):
    numpy = pytest.importorskip("numpy")
    records = [(10 * index, frame(index, 24)) for index in range(5)]
    path = tmp_path / "uniform.tvr"
    path.write_bytes(v1_file(records) if version == 1 else v2_file(records))
    recording = tarvik.read_recording(path)
    arrivals, sizes = recording.arrivals(), recording.sizes()
    assert arrivals.dtype == numpy.dtype("<u8") and sizes.dtype == numpy.dtype("<u4")
    assert arrivals.tolist() == [0, 10, 20, 30, 40] and sizes.tolist() == [24] * 5
    as_bytes, as_words = recording.frames(), recording.frames(">u4")
    assert as_bytes.shape == (5, 24) and as_words.shape == (5, 6)
    assert [row.tobytes() for row in as_bytes] == [data for _, data in records]
    assert as_words[:, 0].tolist() == [24] * 5
    # A structured dtype of the whole message gives one element per record.
    whole = recording.frames(numpy.dtype([("size", ">u4"), ("body", "u1", 20)]))
    assert whole.shape == (5,) and whole["size"].tolist() == [24] * 5
    assert numpy.shares_memory(as_bytes, as_words) and numpy.shares_memory(as_bytes, whole)
    for view in (arrivals, sizes, as_bytes):
        assert not view.flags.owndata and not view.flags.writeable
    # Views of the file, not copies: a change on disk shows through them.
    header = 28 if version == 1 else len(v2_header())
    with open(path, "r+b") as file:
        file.seek(header + 2 * (len(records[0][1]) + (12 if version == 1 else 16)))
        file.write(struct.pack("<Q", 21))
    assert arrivals[2] == 21


def test_records_of_several_sizes_are_gathered_and_frames_are_refused(tmp_path):
    numpy = pytest.importorskip("numpy")
    path = tmp_path / "mixed.tvr"
    path.write_bytes(v2_file([(0, frame(0, 24)), (3, frame(1, 40)), (7, frame(2, 24))]))
    recording = tarvik.read_recording(path)
    assert recording.arrivals().tolist() == [0, 3, 7]
    assert recording.sizes().tolist() == [24, 40, 24]
    assert recording.sizes().dtype == numpy.dtype("<u4")
    with pytest.raises(ValueError, match="differ in size"):
        recording.frames()


@pytest.mark.parametrize("dtype", [">u8", "V0"], ids=["not a whole number", "of no size"])
def test_frames_refuse_a_dtype_that_does_not_divide_the_message(tmp_path, dtype):
    pytest.importorskip("numpy")
    path = tmp_path / "twelve.tvr"
    path.write_bytes(v2_file([(0, frame(0, 12)), (1, frame(1, 12))]))
    with pytest.raises(ValueError, match="no whole number"):
        tarvik.read_recording(path).frames(dtype)


def test_an_empty_recording_gives_empty_arrays(tmp_path):
    pytest.importorskip("numpy")
    path = tmp_path / "empty.tvr"
    path.write_bytes(v2_file([]))
    recording = tarvik.read_recording(path)
    assert [len(recording.arrivals()), len(recording.sizes()), len(recording.frames())] == [0, 0, 0]


# --- salvage: the whole records before a damage, and what was left out ---

SALVAGED_MESSAGES = [frame(0, 24), frame(1, 40), frame(2, 8)]


def _salvage_file() -> tuple[bytes, list[int]]:
    """A recording of three records of several sizes, and where each record
    begins and the file ends."""
    data = v2_header(section=service_section([1], {0: "unknown"}))
    starts = []
    for arrival, message in enumerate(SALVAGED_MESSAGES):
        starts.append(len(data))
        data += v2_record(arrival, message)
    return data, starts + [len(data)]


def _cuts():
    data, starts = _salvage_file()
    cases = [(f"at the boundary before record {n}", starts[n]) for n in range(len(starts))]
    for n in range(len(SALVAGED_MESSAGES)):
        cases += [(f"inside the header of record {n}", starts[n] + 7),
                  (f"inside the message of record {n}", starts[n] + 16 + 3),
                  (f"a byte short of the end of record {n}", starts[n + 1] - 1)]
    return [pytest.param(data[:size], starts, id=name) for name, size in cases]


@pytest.mark.parametrize("data, starts", _cuts())
def test_a_cut_recording_keeps_its_whole_records_when_salvaged(tmp_path, data, starts):
    path = tmp_path / "cut.tvr"
    path.write_bytes(data)
    whole = sum(1 for end in starts[1:] if end <= len(data))
    at_boundary = len(data) in starts
    recording = tarvik.read_recording(path, salvage=True)
    assert len(recording) == whole
    assert [record.data for record in recording] == SALVAGED_MESSAGES[:whole]
    if at_boundary:
        assert recording.damage is None
        assert [record.data for record in tarvik.read_recording(path)] == SALVAGED_MESSAGES[:whole]
        return
    damage = recording.damage
    assert (damage.offset, damage.bytes_left, damage.records) == (
        starts[whole], len(data) - starts[whole], whole)
    assert (damage.error.kind, damage.error.offset) == ("truncated", len(data))
    assert str(damage) == (
        f"salvaged {whole} record{'' if whole == 1 else 's'}; "
        f"the {len(data) - starts[whole]} bytes from byte {starts[whole]} on are left out: "
        f"truncated: {damage.error.reason}")
    assert f"damaged from byte {starts[whole]}" in repr(recording)
    with pytest.raises(tarvik.RecordingError) as refused:
        tarvik.read_recording(path)
    assert (refused.value.kind, refused.value.offset) == ("truncated", len(data))


def test_a_corrupt_record_ends_a_salvaged_recording_before_it(tmp_path):
    numpy = pytest.importorskip("numpy")
    data, starts = _salvage_file()
    path = tmp_path / "corrupt.tvr"
    # The third record's arrival changed after its check was taken: its
    # header fails, and what follows it is left out with it.
    path.write_bytes(_patch(data, starts[2], struct.pack("<Q", 9)) + b"\xee" * 100)
    recording = tarvik.read_recording(path, salvage=True)
    assert [record.data for record in recording] == SALVAGED_MESSAGES[:2]
    assert (recording.damage.offset, recording.damage.bytes_left) == (
        starts[2], starts[3] + 100 - starts[2])
    assert recording.damage.error.kind == "corrupt"
    # The columns hold the kept records only.
    assert recording.sizes().tolist() == [24, 40]
    assert recording.arrivals().dtype == numpy.dtype("<u8")


def test_a_damaged_file_header_is_refused_also_when_salvaging(tmp_path):
    data, starts = _salvage_file()
    path = tmp_path / "header.tvr"
    for size in (0, 20, starts[0] - 1):
        path.write_bytes(data[:size])
        with pytest.raises(tarvik.RecordingError) as refused:
            tarvik.read_recording(path, salvage=True)
        assert refused.value.kind == "truncated"
    path.write_bytes(_patch(data, 16, struct.pack("<i", 5)))
    with pytest.raises(tarvik.RecordingError, match="fails its check"):
        tarvik.read_recording(path, salvage=True)
