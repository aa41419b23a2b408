"""Recordings of scene streams, in the file format of ``tarvik stream
--output`` (versions 1 and 2): reading, checked as the tools check, and
writing (version 2)."""

from __future__ import annotations

import mmap
import os
import struct
import time
import zlib
from array import array
from typing import TYPE_CHECKING, Any, BinaryIO, Iterator, NamedTuple

from ._framing import MAX_MESSAGE_SIZE, PREFIX, Framing, stated_length, states_its_size

if TYPE_CHECKING:
    import numpy
    import numpy.typing

MAGIC = b"TARVIKR\0"
MAX_LENGTH = MAX_MESSAGE_SIZE
MAX_SERVICE_SECTION = 16 * 1024 * 1024
MAX_ENTRIES = 65536
MAX_NAME = 65535

_PREFIX = struct.Struct("<8sIiiQ")  # magic, version, data format, channel, start
_V1_RECORD = struct.Struct("<QI")  # arrival, length
_V2_RECORD = struct.Struct("<QII")  # arrival, length, check
_U32 = struct.Struct("<I")
_I32 = struct.Struct("<i")
_CLASS = struct.Struct("<iI")

_CHANNELS_KNOWN = 1
_CLASSES_KNOWN = 2


class RecordingError(ValueError):
    """A recording that cannot be read: ``kind`` is "truncated", "corrupt"
    or "unsupported", ``offset`` the byte at which the fault lies and
    ``reason`` what is wrong there; ``str()`` is the path, the kind and the
    reason."""

    def __init__(self, path: str, kind: str, offset: int, reason: str) -> None:
        self.path = path
        self.kind = kind
        self.offset = offset
        self.reason = reason
        super().__init__(f"{path}: {kind}: {reason}")


class RecordingDamage(NamedTuple):
    """Where the whole records of a salvaged recording end: ``offset`` of
    the first record that is cut short or fails a check, ``bytes_left``
    from there to the end of the file, which are left out, ``records`` the
    number of whole records before it, and ``error`` what is wrong there.
    ``str()`` says it in a line, as the tools do."""

    offset: int
    bytes_left: int
    records: int
    error: RecordingError

    def __str__(self) -> str:
        records = "1 record" if self.records == 1 else f"{self.records} records"
        left = "1 byte" if self.bytes_left == 1 else f"{self.bytes_left} bytes"
        verb = "is" if self.bytes_left == 1 else "are"
        return (f"salvaged {records}; the {left} from byte {self.offset} on {verb} left out: "
                f"{self.error.kind}: {self.error.reason}")


class _RecordFields(NamedTuple):
    arrival_ns: int
    data: bytes


class Record(_RecordFields):
    """One recorded message: a pair of its arrival in nanoseconds of the
    monotonic clock since the start of the recording and its bytes; its
    ``channel`` and ``data_format`` are those of the recorded stream."""

    __slots__ = ()
    channel: int = -1
    data_format: int = 3


def _message_framing(version: int, data_format: int) -> Framing:
    """The framing whose messages the records hold: each message of version
    1 begins with its own size, as a frame does, whatever its data format."""
    return PREFIX if version == 1 else Framing.of(data_format)


class Recording:
    """A recording's header, and an iterator of its ``Record``s.

    ``version``, ``data_format``, ``channel`` and ``start_ns`` (the wall
    clock at its start, nanoseconds since 1970) come from the file header;
    ``channels`` and ``classes`` are what the service answered when it
    began (version 2), or None where that is not known.

    Opening checks the file header and every record's header (its check,
    length and arrival, and the size a frame states), so that a damaged
    file is refused then, with the offset of the fault, and ``len()`` is the
    number of records. Each iteration reads the file anew, one record at a
    time, and checks it again.

    With ``salvage`` a damaged record is not refused: the recording ends
    before it, as if the file ended there, and ``damage`` tells where and
    what was left out (None for a whole file). A damaged file header is
    refused all the same, since no record can be read without it.
    """

    def __init__(self, path: str | os.PathLike[str], salvage: bool = False) -> None:
        self.path = os.fspath(path)
        self.channels: list[int] | None = None
        self.classes: dict[int, str] | None = None
        self.damage: RecordingDamage | None = None
        with open(self.path, "rb") as file:
            self._size = os.fstat(file.fileno()).st_size
            self._read_header(file)
        # The one size of all records, or None: they differ, or there are none.
        self._frame_size: int | None = None
        count = 0
        sizes: set[int] = set()
        kept_end = self._first_record
        try:
            for _, length in self._records(read_messages=False):
                count += 1
                kept_end += self._record_header_size() + length
                if len(sizes) < 2:
                    sizes.add(length)
        except RecordingError as error:
            if not salvage:
                raise
            self.damage = RecordingDamage(kept_end, self._size - kept_end, count, error)
        self._count = count
        if len(sizes) == 1:
            self._frame_size = sizes.pop()
        self._mapping: mmap.mmap | None = None

    def __len__(self) -> int:
        """The number of records."""
        return self._count

    def _fail(self, kind: str, offset: int, reason: str) -> RecordingError:
        return RecordingError(self.path, kind, offset, reason)

    def _read_exactly(self, file: BinaryIO, count: int, offset: int, what: str) -> bytes:
        data = file.read(count)
        if len(data) != count:
            raise self._fail(
                "truncated", offset + len(data),
                f"the file ends at byte {offset + len(data)}, inside {what}",
            )
        return data

    def _read_header(self, file: BinaryIO) -> None:
        prefix = file.read(_PREFIX.size)
        if len(prefix) >= 8 and prefix[:8] != MAGIC:
            raise self._fail("corrupt", 0, "not a recording (no TARVIKR magic at byte 0)")
        if len(prefix) >= 12:
            version = _U32.unpack_from(prefix, 8)[0]
            if version not in (1, 2):
                raise self._fail(
                    "unsupported", 8, f"version {version}; versions 1 and 2 are known"
                )
        if len(prefix) < _PREFIX.size:
            raise self._fail(
                "truncated", len(prefix),
                f"the file ends at byte {len(prefix)}, inside the file header",
            )
        _, self.version, self.data_format, self.channel, self.start_ns = _PREFIX.unpack(prefix)
        if self.version == 1:
            self._first_record = _PREFIX.size
            return
        size_field = self._read_exactly(file, 4, _PREFIX.size, "the file header")
        section_size = _U32.unpack(size_field)[0]
        if section_size > MAX_SERVICE_SECTION:
            raise self._fail(
                "corrupt", _PREFIX.size,
                f"the service section of {section_size} bytes is larger than "
                f"{MAX_SERVICE_SECTION}",
            )
        section_offset = _PREFIX.size + 4
        if section_offset + section_size + 4 > self._size:
            raise self._fail(
                "truncated", self._size,
                f"the file ends at byte {self._size}, inside the file header "
                f"with its {section_size}-byte service section",
            )
        section = self._read_exactly(file, section_size, section_offset, "the service section")
        check_offset = section_offset + section_size
        check = _U32.unpack(self._read_exactly(file, 4, check_offset, "the file header"))[0]
        if zlib.crc32(section, zlib.crc32(prefix + size_field)) != check:
            raise self._fail("corrupt", check_offset, "the file header fails its check")
        self._parse_service_section(section, section_offset)
        self._first_record = check_offset + 4

    def _parse_service_section(self, section: bytes, base: int) -> None:
        position = 0

        def take(layout: struct.Struct, what: str) -> tuple[Any, ...]:
            nonlocal position
            if position + layout.size > len(section):
                raise self._fail(
                    "corrupt", base + position,
                    f"the service section ends inside {what}",
                )
            values = layout.unpack_from(section, position)
            position += layout.size
            return values

        flags = take(_U32, "its flags")[0]
        if flags & ~(_CHANNELS_KNOWN | _CLASSES_KNOWN):
            raise self._fail("corrupt", base, f"unknown flags {flags:#x} in the service section")
        channel_count_at = base + position
        channel_count = take(_U32, "the channel count")[0]
        if channel_count > MAX_ENTRIES or (channel_count and not flags & _CHANNELS_KNOWN):
            raise self._fail(
                "corrupt", channel_count_at,
                f"a channel count of {channel_count} "
                + ("above 65536" if channel_count > MAX_ENTRIES else "for an unknown list"),
            )
        channels = [take(_I32, "the channel list")[0] for _ in range(channel_count)]
        class_count_at = base + position
        class_count = take(_U32, "the class count")[0]
        if class_count > MAX_ENTRIES or (class_count and not flags & _CLASSES_KNOWN):
            raise self._fail(
                "corrupt", class_count_at,
                f"a class count of {class_count} "
                + ("above 65536" if class_count > MAX_ENTRIES else "for an unknown table"),
            )
        classes: dict[int, str] = {}
        previous = -1
        for _ in range(class_count):
            entry_at = base + position
            class_id, length = take(_CLASS, "a class")
            if class_id <= previous:
                raise self._fail(
                    "corrupt", entry_at,
                    f"class id {class_id} does not follow {previous}" if previous >= 0
                    else f"negative class id {class_id}",
                )
            if length > MAX_NAME or position + length > len(section):
                raise self._fail(
                    "corrupt", entry_at, f"the name of class {class_id} has a bad length {length}"
                )
            raw = section[position:position + length]
            try:
                name = raw.decode("utf-8")
            except UnicodeDecodeError:
                name = "\0"
            if "\0" in name:
                raise self._fail(
                    "corrupt", base + position,
                    f"the name of class {class_id} is not UTF-8 without zero bytes",
                )
            position += length
            classes[class_id] = name
            previous = class_id
        if position != len(section):
            raise self._fail(
                "corrupt", base + position,
                f"the service section holds {len(section) - position} bytes past its classes",
            )
        if flags & _CHANNELS_KNOWN:
            self.channels = channels
        if flags & _CLASSES_KNOWN:
            self.classes = classes

    def __iter__(self) -> Iterator[Record]:
        return self._records(read_messages=True)

    def _records(self, read_messages: bool) -> Iterator[Any]:
        """The records in order; without `read_messages` only their headers
        and the size in front of a frame are read, and each is a pair of its
        arrival and its length."""
        version2 = self.version == 2
        layout = _V2_RECORD if version2 else _V1_RECORD
        framing = _message_framing(self.version, self.data_format)
        # The stream's channel and data format, shared by all its records.
        record = type("Record", (Record,),
                      {"__slots__": (), "channel": self.channel, "data_format": self.data_format})
        with open(self.path, "rb") as file:
            file.seek(self._first_record)
            offset = self._first_record
            previous_arrival = 0
            while True:
                if self.damage is not None and offset == self.damage.offset:
                    return
                head = file.read(layout.size)
                if not head:
                    return
                if len(head) < layout.size:
                    raise self._fail(
                        "truncated", offset + len(head),
                        f"the file ends at byte {offset + len(head)}, inside the "
                        f"{layout.size}-byte header of the record at byte {offset}",
                    )
                fields = layout.unpack(head)
                arrival, length = fields[0], fields[1]
                if version2 and zlib.crc32(head[:12]) != fields[2]:
                    raise self._fail("corrupt", offset,
                                     f"the record at byte {offset} fails its check")
                if not framing.accepts(length):
                    raise self._fail(
                        "corrupt", offset,
                        f"the record at byte {offset} has a length of {length} bytes, "
                        f"outside {framing.min_message_size} to {MAX_LENGTH}",
                    )
                if arrival < previous_arrival:
                    raise self._fail(
                        "corrupt", offset,
                        f"the record at byte {offset} arrived at {arrival} ns, before "
                        f"the one preceding it at {previous_arrival} ns",
                    )
                message_at = offset + layout.size
                end = message_at + length
                # Found before the message is read, so a damaged length never
                # makes a large allocation.
                if end > self._size:
                    raise self._fail(
                        "truncated", self._size,
                        f"the file ends at byte {self._size}, inside the {length}-byte "
                        f"message of the record at byte {offset}",
                    )
                data = self._read_exactly(
                    file, length if read_messages else min(length, 4), message_at,
                    f"the {length}-byte message of the record at byte {offset}",
                )
                if not read_messages:
                    file.seek(end)
                if framing.is_prefix:
                    stated = stated_length(data)
                    if stated != length:
                        raise self._fail(
                            "corrupt", message_at,
                            f"the message at byte {message_at} states its size as {stated} "
                            f"bytes, the record at byte {offset} as {length}",
                        )
                yield record(arrival, data) if read_messages else (arrival, length)
                previous_arrival = arrival
                offset = end

    # The columns as numpy arrays. Records of one size lie at a fixed
    # stride, so a strided view of the mapped file shows each column
    # without a copy; records of several sizes are gathered into new arrays.

    def _record_header_size(self) -> int:
        return _V2_RECORD.size if self.version == 2 else _V1_RECORD.size

    def _mapped(self) -> mmap.mmap:
        if self._mapping is None:
            with open(self.path, "rb") as file:
                size = os.fstat(file.fileno()).st_size
                if size < self._size:
                    raise self._fail(
                        "truncated", size,
                        f"the file shrank to {size} bytes from {self._size} since it was opened",
                    )
                self._mapping = mmap.mmap(file.fileno(), self._size, access=mmap.ACCESS_READ)
        return self._mapping

    def _column(self, field: int) -> "numpy.typing.NDArray[Any]":
        """Field 0 (the arrival, uint64) or 1 (the length, uint32) of every
        record."""
        _require_numpy()
        import numpy

        dtype = ("<u8", "<u4")[field]
        if self._count == 0:
            return numpy.empty(0, dtype=dtype)
        if self._frame_size is None:
            column = array(("Q", "I")[field])
            column.extend(fields[field] for fields in self._records(read_messages=False))
            return numpy.frombuffer(column, dtype=column.typecode).astype(dtype, copy=False)
        return numpy.ndarray(
            (self._count,), dtype=dtype, buffer=self._mapped(),
            offset=self._first_record + (0, 8)[field],
            strides=(self._record_header_size() + self._frame_size,),
        )

    def arrivals(self) -> "numpy.typing.NDArray[Any]":
        """Each record's arrival in nanoseconds since the start (uint64).
        Where all records have one size, a read-only view of the mapped
        file, no copy; else a new array."""
        return self._column(0)

    def sizes(self) -> "numpy.typing.NDArray[Any]":
        """Each record's message size in bytes (uint32); a view of the
        file, or a new array, as for ``arrivals()``."""
        return self._column(1)

    def frames(self, dtype: "numpy.typing.DTypeLike" = "u1") -> "numpy.typing.NDArray[Any]":
        """The messages as one read-only array over the mapped file, no
        copy: of shape (records,) when ``dtype`` is as large as a message
        (a structured dtype of the whole frame), else (records, message
        size / dtype size). Needs records of one size, a multiple of the
        dtype's (ValueError otherwise); an empty recording gives an empty
        array of shape (0,)."""
        _require_numpy()
        import numpy

        element = numpy.dtype(dtype)
        if self._count == 0:
            return numpy.empty(0, dtype=element)
        if self._frame_size is None:
            raise ValueError(
                f"{self.path}: the records differ in size, so they form no array; "
                "iterate over the recording instead"
            )
        if element.itemsize == 0 or self._frame_size % element.itemsize:
            raise ValueError(
                f"{self.path}: messages of {self._frame_size} bytes are no whole number of "
                f"{element} ({element.itemsize} bytes)"
            )
        header = self._record_header_size()
        per_frame = self._frame_size // element.itemsize
        shape = (self._count,) if per_frame == 1 else (self._count, per_frame)
        strides = (header + self._frame_size,) if per_frame == 1 else (
            header + self._frame_size, element.itemsize)
        return numpy.ndarray(shape, dtype=element, buffer=self._mapped(),
                             offset=self._first_record + header, strides=strides)

    def __repr__(self) -> str:
        damage = "" if self.damage is None else f", damaged from byte {self.damage.offset}"
        return (
            f"<tarvik.Recording {self.path!r} version {self.version}, channel {self.channel}, "
            f"data format {self.data_format}, {self._count} records{damage}>"
        )


def _require_numpy() -> None:
    """Raises an ImportError that says how to install numpy where it is
    missing."""
    try:
        import numpy  # noqa: F401
    except ImportError as error:
        raise ImportError(
            "tarvik: the arrays of a recording need numpy: install python3-numpy (on Debian), "
            "or pip install 'tarvik[numpy]'"
        ) from error


def read_recording(path: str | os.PathLike[str], salvage: bool = False) -> Recording:
    """Opens a recording: reads and checks its header and its records'
    headers at once, and returns the ``Recording`` whose iteration yields
    its records. Raises
    ``RecordingError`` (a ValueError) with the byte offset of the fault, and
    OSError when the file cannot be read. With ``salvage``, a damaged record
    ends the recording instead, and its ``damage`` says where."""
    return Recording(path, salvage)


class RecordingWriter:
    """Writes a version 2 recording; a context manager.

    ``write(message)`` takes any bytes-like message (a ``tarvik.Message``
    included) and its arrival as ``time.monotonic_ns()`` (by default the
    message's own ``arrival_ns``, or now). In the prefix framing (data
    formats 3 and above) a message must begin with its own size, four bytes
    big-endian. ``start_monotonic_ns`` is the moment on the monotonic clock
    that arrival 0 stands for; an arrival before it, or before the previous
    message's, is recorded as that.
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        data_format: int,
        channel: int,
        channels: list[int] | None = None,
        classes: dict[int, str] | None = None,
    ) -> None:
        self.data_format = data_format
        section = self._service_section(channels, classes)
        header = _PREFIX.pack(MAGIC, 2, data_format, channel, time.time_ns())
        header += _U32.pack(len(section)) + section
        header += _U32.pack(zlib.crc32(header))
        self.start_monotonic_ns = time.monotonic_ns()
        self._previous = 0
        self._file = open(path, "wb")
        try:
            self._file.write(header)
        except BaseException:
            self._file.close()
            raise

    @staticmethod
    def _service_section(channels: list[int] | None, classes: dict[int, str] | None) -> bytes:
        flags = (_CHANNELS_KNOWN if channels is not None else 0) | (
            _CLASSES_KNOWN if classes is not None else 0
        )
        channels = channels or []
        classes = classes or {}
        if len(channels) > MAX_ENTRIES or len(classes) > MAX_ENTRIES:
            raise ValueError("at most 65536 channels and 65536 classes")
        parts = [_U32.pack(flags), _U32.pack(len(channels))]
        parts += [_I32.pack(channel) for channel in channels]
        parts.append(_U32.pack(len(classes)))
        for class_id in sorted(classes):
            name = classes[class_id].encode("utf-8")
            if class_id < 0 or b"\0" in name or len(name) > MAX_NAME:
                raise ValueError(f"class {class_id}: ids from 0, names without zero bytes")
            parts += [_CLASS.pack(class_id, len(name)), name]
        return b"".join(parts)

    def write(self, message: bytes | memoryview, arrival_ns: int | None = None) -> None:
        """Appends one record."""
        view = memoryview(message).cast("B")
        length = view.nbytes
        if not 1 <= length <= MAX_LENGTH:
            raise ValueError(f"a message of {length} bytes cannot be recorded")
        if Framing.of(self.data_format).is_prefix and not states_its_size(view):
            raise ValueError("in the prefix framing a message begins with its own size")
        if arrival_ns is None:
            arrival_ns = getattr(message, "arrival_ns", None) or time.monotonic_ns()
        arrival = max(arrival_ns - self.start_monotonic_ns, self._previous)
        self._previous = arrival
        head = struct.pack("<QI", arrival, length)
        self._file.write(head + _U32.pack(zlib.crc32(head)))
        self._file.write(view)

    def close(self) -> None:
        """Flushes and closes the file."""
        self._file.close()

    def __enter__(self) -> RecordingWriter:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def write_recording(
    path: str | os.PathLike[str],
    data_format: int,
    channel: int,
    channels: list[int] | None = None,
    classes: dict[int, str] | None = None,
) -> RecordingWriter:
    """Starts a version 2 recording at ``path``; see ``RecordingWriter``."""
    return RecordingWriter(path, data_format, channel, channels, classes)
