"""The service's tables, the result codes as exceptions, and the versions."""

from __future__ import annotations

import re
import time

import pytest

import tarvik

ERROR_NAME = "com.ostrel.Plenvora1.Error."


def test_channels_and_classes_as_the_service_lists_them(provider):
    provider("--channels", "7,2,5", "--classes", "0=unknown,1=car,4=pedestrian")
    assert tarvik.channels() == [7, 2, 5]
    assert tarvik.classes(channel=2) == {0: "unknown", 1: "car", 4: "pedestrian"}


def test_classes_of_the_only_channel_and_names_that_need_decoding(provider, tmp_path):
    table = tmp_path / "classes"
    table.write_text("0=unknown\n3=Fußgänger, mit Kinderwagen\n", encoding="utf-8")
    provider("--channels", "9", "--classes-file", str(table))
    assert tarvik.classes() == {0: "unknown", 3: "Fußgänger, mit Kinderwagen"}


@pytest.mark.parametrize(
    "channel_list, listed",
    [("", "0 channels"), ("1,2", "2 channels (1, 2)")],
    ids=["no channel", "two channels"],
)
def test_classes_without_a_channel_needs_exactly_one(provider, channel_list, listed):
    provider("--channels", channel_list)
    with pytest.raises(tarvik.GeneralError, match=re.escape(f"com.ostrel.Plenvora1 lists {listed}; name one")):
        tarvik.classes()


def test_empty_answers(provider):
    provider("--channels", "", "--classes", "")
    assert tarvik.channels() == []
    assert tarvik.classes(channel=1) == {}


def test_the_image_transformation_service(provider):
    provider("--service", "quastel", "--channels", "3", "--classes", "0=blob,2=cloud")
    assert tarvik.channels(transformed=True) == [3]
    assert tarvik.classes(transformed=True) == {0: "blob", 2: "cloud"}
    with pytest.raises(tarvik.Error) as refused:
        tarvik.channels()
    assert refused.value.code == -1


CODES = [
    ("InvalidSession", tarvik.InvalidSession, -2),
    ("UnknownService", tarvik.ServiceUnavailable, -3),
    ("Timeout", tarvik.ServiceUnavailable, -3),
    ("InvalidDataFormat", tarvik.InvalidDataFormat, -4),
    ("InvalidChannel", tarvik.InvalidChannel, -5),
    ("Unauthorized", tarvik.Unauthorized, -6),
    ("InvalidConfiguration", tarvik.InvalidConfiguration, -7),
    ("SomethingNew", tarvik.GeneralError, -1),
]


@pytest.mark.parametrize("name, exception, code", CODES, ids=[name for name, _, _ in CODES])
def test_each_code_is_its_exception(provider, name, exception, code):
    provider(
        "--channels", "1",
        "--fail", f"GetSupportedChannels={ERROR_NAME}{name}:refused by the test",
        "--fail", f"GetObjectClassifications={ERROR_NAME}{name}",
    )
    for call in (tarvik.channels, lambda: tarvik.classes(channel=1)):
        with pytest.raises(exception) as raised:
            call()
        error = raised.value
        assert type(error) is exception
        assert isinstance(error, tarvik.Error)
        assert error.code == code
        assert f"{error.meaning} ({code})" in str(error)


def test_a_subscription_refused_raises_the_code_and_leaves_no_session(provider):
    running = provider("--channels", "1", "--fail", f"SubscribeSocket={ERROR_NAME}InvalidChannel")
    with pytest.raises(tarvik.InvalidChannel) as raised:
        tarvik.Subscription(channel=4)
    assert raised.value.code == -5
    assert "channel 4" in str(raised.value)
    assert running.sessions() == (0, 0)


def test_no_service_on_the_bus(bus):
    with pytest.raises(tarvik.GeneralError):
        tarvik.channels()


def test_versions():
    assert re.fullmatch(r"\d+\.\d+\.\d+", tarvik.library_version())
    # The package is released with the library it was written for.
    assert tarvik.__version__ == tarvik.library_version()



def test_a_question_carries_the_reason_and_a_timeout_ends_it(provider):
    provider("--channels", "1", "--fail",
             f"GetSupportedChannels={ERROR_NAME}Unauthorized:not for you",
             "--silent", "GetObjectClassifications")
    with pytest.raises(tarvik.Unauthorized) as refused:
        tarvik.channels()
    assert refused.value.reason == f"{ERROR_NAME}Unauthorized: not for you"
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        tarvik.classes(channel=1, timeout=0.3)
    # Far below the bus's 25 s: the library's interrupt ended the call.
    assert time.monotonic() - started < 10


def test_no_bus_is_the_reason(bus, monkeypatch):
    monkeypatch.setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus")
    with pytest.raises(tarvik.GeneralError) as refused:
        tarvik.channels()
    assert refused.value.reason == (
        "no system bus at unix:path=/nonexistent/bus: No such file or directory")
