"""The service's tables, the result codes as exceptions, and the versions."""

from __future__ import annotations

import concurrent.futures
import re
import time

import pytest

import tarvik
from helpers import (
    ctrl_c_as_the_call_starts,
    descriptors_changed,
    open_descriptors,
    thread_count,
    wait_until,
)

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
    refusal = re.escape(f"com.ostrel.Plenvora1 lists {listed}; name one")
    with pytest.raises(tarvik.GeneralError, match=refusal):
        tarvik.classes()


def test_empty_answers(provider):
    running = provider("--channels", "", "--classes", "")
    assert tarvik.channels() == []
    # A channel that is not served has no table, as it has no stream.
    with pytest.raises(tarvik.InvalidChannel, match="channel 1 is not served"):
        tarvik.classes(channel=1)
    running.stop()
    provider("--channels", "1", "--classes", "")
    assert tarvik.classes(channel=1) == {}


def test_the_image_transformation_service(provider):
    provider("--service", "quastel", "--channels", "3", "--classes", "0=blob,2=cloud")
    assert tarvik.channels(transformed=True) == [3]
    assert tarvik.classes(transformed=True) == {0: "blob", 2: "cloud"}
    with pytest.raises(tarvik.Error) as refused:
        tarvik.channels()
    assert refused.value.code == -1


CODES = [
    (f"{ERROR_NAME}InvalidSession", tarvik.InvalidSession, -2),
    (f"{ERROR_NAME}UnknownService", tarvik.ServiceUnavailable, -3),
    (f"{ERROR_NAME}Timeout", tarvik.ServiceUnavailable, -3),
    ("org.freedesktop.systemd1.UnitMasked", tarvik.ServiceUnavailable, -3),
    (f"{ERROR_NAME}InvalidDataFormat", tarvik.InvalidDataFormat, -4),
    (f"{ERROR_NAME}InvalidChannel", tarvik.InvalidChannel, -5),
    (f"{ERROR_NAME}Unauthorized", tarvik.Unauthorized, -6),
    (f"{ERROR_NAME}InvalidConfiguration", tarvik.InvalidConfiguration, -7),
    (f"{ERROR_NAME}SomethingNew", tarvik.GeneralError, -1),
]


@pytest.mark.parametrize("name, exception, code", CODES,
                         ids=[name.rsplit(".", 1)[1] for name, _, _ in CODES])
def test_each_code_is_its_exception(provider, name, exception, code):
    provider(
        "--channels", "1",
        "--fail", f"GetSupportedChannels={name}:refused by the test",
        "--fail", f"GetObjectClassifications={name}:refused by the test",
    )
    for call, context in ((tarvik.channels, "channels"),
                          (lambda: tarvik.classes(channel=1), "classes of channel 1")):
        with pytest.raises(exception) as raised:
            call()
        error = raised.value
        assert type(error) is exception
        assert isinstance(error, tarvik.Error)
        assert error.code == code
        assert error.reason == f"{name}: refused by the test"
        # Each thing once: what was asked, then why; the error's name already
        # says what the code's meaning would.
        assert str(error) == f"{context}: {name}: refused by the test"


def test_an_error_without_a_reason_says_its_code():
    assert str(tarvik.errors.error_for(-5, "channel 2")) == (
        "channel 2: the service does not offer this channel (-5)")
    assert str(tarvik.errors.error_for(-9)) == "the call failed (-9)"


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


def test_a_question_carries_the_reason(provider):
    provider("--channels", "1", "--fail",
             f"GetSupportedChannels={ERROR_NAME}Unauthorized:not for you")
    with pytest.raises(tarvik.Unauthorized) as refused:
        tarvik.channels()
    assert refused.value.reason == f"{ERROR_NAME}Unauthorized: not for you"


QUERIES = [
    ("GetSupportedChannels", tarvik.channels, "channels"),
    ("GetObjectClassifications", lambda **bound: tarvik.classes(channel=1, **bound),
     "classes of channel 1"),
]


@pytest.mark.parametrize("method, query, context", QUERIES, ids=[q[0] for q in QUERIES])
def test_timeout_ends_a_question_at_its_deadline(provider, method, query, context):
    running = provider("--channels", "1", "--silent", method)
    started = time.monotonic()
    with pytest.raises(tarvik.Timeout) as late:
        query(timeout=0.3)
    taken = time.monotonic() - started
    # The package's deadline ended it, not the bus's 25 s; the upper bound
    # holds on a loaded machine.
    assert 0.3 <= taken < 0.8, f"{taken:.3f} s"
    assert isinstance(late.value, TimeoutError) and late.value.code == -1
    assert str(late.value) == f"{context}: com.ostrel.Plenvora1 did not answer within 0.3 s"
    assert sum(1 for line in running.log() if line.startswith(method)) == 1


def test_ctrl_c_as_a_question_starts_waits_for_its_call(provider, monkeypatch):
    # The handle goes once the call has returned, not while it runs.
    running = provider("--channels", "1", "--silent", "GetSupportedChannels")
    descriptors, threads = open_descriptors(), thread_count()
    ctrl_c_as_the_call_starts(monkeypatch, lambda: any(
        line.startswith("GetSupportedChannels") for line in running.log()))
    with pytest.raises(KeyboardInterrupt):
        tarvik.channels()
    assert wait_until(lambda: thread_count() == threads)
    assert descriptors_changed(descriptors) == {}


def test_questions_are_bounded_by_default(provider):
    provider("--channels", "1", "--silent", "GetSupportedChannels",
             "--silent", "GetObjectClassifications")
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        asked = [pool.submit(tarvik.channels), pool.submit(tarvik.classes, 1)]
        for future in asked:
            with pytest.raises(tarvik.Timeout) as late:
                future.result()
            assert late.value.reason.endswith(f"did not answer within {tarvik.QUERY_TIMEOUT:g} s")


def test_the_service_is_named_by_the_library(provider, monkeypatch):
    # The environment chooses the service for the library; the package
    # names what the library chose.
    provider("--service", "quastel", "--channels", "2", "--silent", "GetSupportedChannels")
    monkeypatch.setenv("RADAR_USE_QUASTEL", "")
    with pytest.raises(tarvik.Timeout, match="com.ostrel.Quastel1 did not answer"):
        tarvik.channels(timeout=0.1)


def test_no_bus_is_the_reason(bus, monkeypatch):
    monkeypatch.setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus")
    with pytest.raises(tarvik.GeneralError) as refused:
        tarvik.channels()
    assert refused.value.reason == (
        "no system bus at unix:path=/nonexistent/bus: No such file or directory")
