"""The library's C functions, declared for ctypes.

The library is found by the environment variable TARVIK_LIBRARY (a path, used
by the build tree's tests and benchmarks) or else by its soname,
libtarvik.so.0, through the dynamic loader's usual search.
"""

from __future__ import annotations

import ctypes
import os

LIBRARY_SONAME = "libtarvik.so.0"


def _load() -> ctypes.CDLL:
    path = os.environ.get("TARVIK_LIBRARY") or LIBRARY_SONAME
    try:
        return ctypes.CDLL(path)
    except OSError as error:
        raise ImportError(
            f"tarvik: cannot load the library {path!r} ({error}); install libtarvik0 "
            "or point TARVIK_LIBRARY at libtarvik.so.0"
        ) from error


lib = _load()
# The library's buffers come from malloc(), so they go back through the same
# process's free().
libc = ctypes.CDLL(None)

libc.free.argtypes = [ctypes.c_void_p]
libc.free.restype = None
free = libc.free


class Endpoint(ctypes.Structure):
    """The bus name, object path and interface of a service; its holder
    frees the three strings."""

    _fields_ = [
        ("destination", ctypes.c_void_p),
        ("object_path", ctypes.c_void_p),
        ("interface", ctypes.c_void_p),
    ]


Handle = ctypes.c_void_p

# Callbacks run on the library's receiver thread; ctypes takes the GIL for
# them and releases it again when they return.
SIZED_MESSAGE_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)
EVENT_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


def _declare(name: str, restype, *argtypes) -> None:
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)


_declare("tarvik_version", ctypes.c_char_p)
_declare("tarvik_create", Handle, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p)
_declare("tarvik_delete", ctypes.c_int, Handle)
_declare("tarvik_set_on_connect_callback", ctypes.c_int, Handle, EVENT_CALLBACK)
_declare("tarvik_set_on_disconnect_callback", ctypes.c_int, Handle, EVENT_CALLBACK)
_declare(
    "tarvik_set_on_sized_message_arrived_callback", ctypes.c_int, Handle, SIZED_MESSAGE_CALLBACK
)
for _option in ("bounding_box", "polygon", "velocity", "raw"):
    _declare(f"tarvik_set_{_option}_enabled", ctypes.c_int, Handle)
_declare("tarvik_set_reconnect", ctypes.c_int, Handle, ctypes.c_bool)
_declare("tarvik_set_image_transformation_enabled", ctypes.c_int, Handle, ctypes.c_bool)
_declare("tarvik_subscribe", ctypes.c_int, Handle)
_declare("tarvik_unsubscribe", ctypes.c_int, Handle)
_declare("plenvora_endpoint", Endpoint)
_declare("quastel_endpoint", Endpoint)
_declare(
    "get_supported_channels",
    ctypes.c_int,
    ctypes.POINTER(Endpoint),
    ctypes.POINTER(ctypes.POINTER(ctypes.c_int32)),
    ctypes.POINTER(ctypes.c_int32),
)
_declare(
    "get_object_classifications",
    ctypes.c_int,
    ctypes.POINTER(Endpoint),
    ctypes.POINTER(ctypes.POINTER(ctypes.c_void_p)),
    ctypes.POINTER(ctypes.c_int32),
    ctypes.c_int32,
)


class OwnedEndpoint:
    """An endpoint record whose strings are freed when the block ends."""

    def __init__(self, transformed: bool) -> None:
        self.record = lib.quastel_endpoint() if transformed else lib.plenvora_endpoint()

    def __enter__(self) -> Endpoint:
        return self.record

    def __exit__(self, *exc_info: object) -> None:
        for field, _ in Endpoint._fields_:
            free(getattr(self.record, field))
            setattr(self.record, field, None)
