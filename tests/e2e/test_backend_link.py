"""The back-end link end to end: the real service against the stand-in back-end server, the
allowed-site loader that fetches the list at start-up, and what a stop does to it."""
import re
import time

import pytest

import backend as standin
from tavolu_service import (NO_BACKEND_PORT, LiveService, clear_lock, connect, free_port, log_seconds_between,
                            make_cert, read_answer, request, run, ws_ask, ws_connect)

LOG = ["--EnableConsoleLog", "true", "--LogLevel", "0"]
NO_TLS = ["--EnableSSL", "false", "--EnableWebsocket", "false"]


@pytest.fixture
def live(service_factory):
    """Starts services whose console a test reads line by line as it is written."""
    def start(args):
        clear_lock()
        return service_factory(LOG + args, kind=LiveService)

    return start


@pytest.fixture
def hello_key(tmp_path):
    return standin.write_keyfile(tmp_path)


def service_args(backend_port, http_port=None, extra=()):
    return NO_TLS + ["--KeyFile", "keys.txt", "--ListenerPort", str(http_port or free_port()),
                     "--ServerDomain", "127.0.0.1", "--ServerPort", str(backend_port)] + list(extra)


def ex4061(records):
    return [t for t, s, m in records if s == "error" and m == "ex:4061"]


def first_attempt_warnings(records):
    """The warnings logged before the first "ex:4061"."""
    out = []
    for _, s, m in records:
        if s == "error" and m == "ex:4061":
            return out
        if s == "warning":
            out.append(m)
    return out


def sends_of_hello(records):
    """When each attempt sent its message A (283 bytes)."""
    return [t for t, s, m in records if s == "debug" and m == "socket send:283"]


def logged_at(records, severity, message):
    """When the first record with this severity and message was logged."""
    return next(t for t, s, m in records if s == severity and m == message)


# ---- one row per knob ----

def row_id(knobs):
    return ",".join("%s=%s" % (k, v.decode() if isinstance(v, bytes) else v) for k, v in knobs.items()) or "plain"


# (knobs, the codes logged at warning in this order, something else the stand-in must have seen)
FAILING = [
    ({"close_after_accept": True}, ["8305"], None),
    ({"trickle": True}, ["read until error:Operation canceled", "8305"], None),
    ({"other_hello_key": True}, ["8305"], None),
    ({"head": b"hello"}, ["not found head.", "8305"], None),
    ({"short_reply": b"Hell"}, ["not found head.", "8305"], None),
    ({"reply_length": 410}, ["8302"], None),
    ({"pem": "garbage"}, ["8302"], None),
    ({"pem": "pkcs1"}, ["8302"], None),
    ({"bad_block": True}, ["8302"], None),
    ({"server_key": "tiny"}, ["8303", "8304"], None),
    ({"part_length": 1}, ["8003"], "c"),
    ({"part_length": 7}, ["8003"], "c"),
    ({"reply": "no_ls"}, ["8005"], None),
    ({"reply": "past_end"}, ["8004"], None),
    ({"reply": "over_cap"}, ["read until error:Element not found", "8004"], None),
]


@pytest.mark.parametrize("knobs,codes,seen", FAILING, ids=[row_id(k) for k, _, _ in FAILING])
def test_a_failing_exchange_is_4061_and_the_next_attempt_follows_a_second_later(live, hello_key, knobs, codes,
                                                                                seen):
    with standin.Backend(hello_key, knobs=knobs) as backend:
        svc = live(service_args(backend.port))
        # The trickle row runs into the 10-second receive limit.
        svc.wait_for(lambda r: ex4061(r) and len(sends_of_hello(r)) >= 2, timeout=60,
                     what="a failed attempt and the next one")
        first = backend.records[0]
        assert svc.stop() == 0
    records = svc.records()
    said = first_attempt_warnings(records)
    # Each step logs its failure, then the client its code: the codes appear in this order.
    assert [m for m in said if m in codes] == codes, said
    assert [m for m in said if re.fullmatch(r"\d{4}", m)] == [c for c in codes if re.fullmatch(r"\d{4}", c)], said
    if seen:
        assert seen in first, first
    if "part_length" in knobs:
        assert len(first["c"]) == 136 and len(first["session_key"]) == 16 + knobs["part_length"]
    # The next attempt comes about a second after the failure was logged: after the pause come
    # only the next attempt's connect and key (a tenth of a second or so). A pause taken from
    # the wrong setting (the 10-second limits) cannot pass.
    gap = log_seconds_between(sends_of_hello(records)[1], ex4061(records)[0])
    assert 0.9 <= gap < 5, gap


def test_a_silent_server_holds_an_attempt_for_the_ten_second_receive_limit(live, hello_key):
    with standin.Backend(hello_key, knobs={"silence": True}) as backend:
        svc = live(service_args(backend.port))
        svc.wait_for(lambda r: len(ex4061(r)) >= 1, timeout=40, what="the failed attempt")
        first = backend.wait_connections(1)
        waited = [t for t, s, m in svc.records() if s == "warning" and m.startswith("read until error:")]
        backend.wait_connections(2, timeout=10)
        assert svc.stop() == 0
    said = first_attempt_warnings(svc.records())
    assert said[:1] == ["read until error:Operation canceled"] and said[-1] == "8305", said
    assert len(waited) == 1
    sent = [t for t, s, m in svc.records() if s == "debug" and m == "socket send:283"]
    # From message A to the end of the wait for B: the limit itself, and after it a tenth of a
    # second at most (the wait looks at the stop that often). A longer limit is caught.
    assert 9.9 <= log_seconds_between(waited[0], sent[0]) < 12, (sent, waited)
    assert backend.records[1]["accepted"] - first["accepted"] >= 10.9


# (knobs, the list the loader must store, the size of message C)
ACCEPTED = [
    ({}, "listed.test, *.listed.test", 136),
    ({"part_length": 0}, "listed.test, *.listed.test", 136),
    ({"part_length": 9}, "listed.test, *.listed.test", 136),
    ({"server_key": "512"}, "listed.test, *.listed.test", 71),
    ({"reply_length": 411}, "listed.test, *.listed.test", 136),
    ({"reply": "id7"}, "listed.test, *.listed.test", 136),
    ({"reply": "rc_ls"}, "listed.test, *.listed.test", 136),
    ({"reply": "two_ls"}, "listed.test, *.listed.test", 136),
    ({"reply": "no_end"}, "listed.test, *.listed.test", 136),
    ({"reply": "trailing"}, "listed.test, *.listed.test", 136),
    ({"reply": "empty_ls"}, "", 136),
]


@pytest.mark.parametrize("knobs,expected,c_size", ACCEPTED, ids=[row_id(k) for k, _, _ in ACCEPTED])
def test_an_accepted_reply_ends_the_loader_with_its_list(live, hello_key, knobs, expected, c_size):
    knobs = dict(knobs, list="listed.test, *.listed.test")
    with standin.Backend(hello_key, knobs=knobs) as backend:
        svc = live(service_args(backend.port))
        svc.wait_for(lambda r: any(s == "debug" and m.startswith("white site list:") for _, s, m in r),
                     what="the list")
        conv = backend.wait_record(lambda r: r["done"])
        assert svc.stop() == 0
    assert svc.count("debug", "white site list:" + expected) == 1, svc.output()
    assert not ex4061(svc.records())
    assert conv["error"] is None, conv
    assert len(conv["a"]) == 283
    assert len(conv["c"]) == c_size
    assert [len(f) for f in conv["frames"]] == [11]
    assert conv["plain"] == [b"90<E>"]
    assert conv["client_closed"] is True
    assert len(conv["session_key"]) == 16 + knobs.get("part_length", 8)

    # The service logs none of the secrets of the exchange, at the most verbose level.
    log = svc.output()
    secrets = {
        "hello key": hello_key[:16].decode(),
        "digits": conv["digits"].decode(),
    }
    for name, value in (("server part", conv["server_part"]), ("frame", conv["frames"][0][:-3])):
        if value:
            secrets[name + " hex"] = value.hex().upper()
            secrets[name + " hex lower"] = value.hex()
            secrets[name + " raw"] = value.decode("latin-1")
    for name, value in secrets.items():
        assert value not in log, name


# ---- the loader in the running service ----

def http_get(port, host="127.0.0.1", origin=None):
    with connect(port) as sock:
        sock.sendall(request("/api/GetVersion", *(["Origin: " + origin] if origin else []), host=host))
        status, _, _ = read_answer(sock)
        return status.split("\r\n")[0]


def test_loader_retries_until_the_server_comes_and_then_replaces_cors_regex(live, hello_key):
    backend_port = free_port()
    http_port = free_port()
    svc = live(service_args(backend_port, http_port, ["--CorsRegex", "cmdline.test"]))
    svc.wait_for(lambda r: len(ex4061(r)) >= 3, what="three refused attempts")
    # The loader starts before the ports open: its log says nothing of them.
    svc.wait_port(http_port)
    ok, refused, bad_host = "HTTP/1.1 200 OK", "HTTP/1.1 401 Unauthorized", "HTTP/1.1 400 Bad Request"
    assert http_get(http_port, origin="http://cmdline.test") == ok
    assert http_get(http_port, origin="http://listed.test") == refused
    assert http_get(http_port, host="cmdline.test") == ok
    assert http_get(http_port, host="listed.test") == bad_host

    with standin.Backend(hello_key, knobs={"list": "listed.test"}).start(port=backend_port) as backend:
        svc.wait_for(lambda r: any(s == "debug" and m == "white site list:listed.test" for _, s, m in r),
                     what="the list")
        deadline = time.monotonic() + 20
        while http_get(http_port, origin="http://listed.test") != ok:
            assert time.monotonic() < deadline, "the list never came into force"
        # Replaced whole: the command line's pattern no longer admits anything.
        assert http_get(http_port, origin="http://cmdline.test") == refused
        assert http_get(http_port, host="listed.test") == ok
        assert http_get(http_port, host="cmdline.test") == bad_host
        # The loader has ended: no further connection arrives.
        with pytest.raises(AssertionError):
            backend.wait_connections(2, timeout=2.5)
        assert svc.stop() == 0
    # A refused attempt takes milliseconds, so attempts follow one another a pause apart: a
    # pause taken from the wrong setting (the 10-second limits) cannot pass.
    times = ex4061(svc.records())
    gaps = [log_seconds_between(b, a) for a, b in zip(times, times[1:])]
    assert all(0.9 <= g < 5 for g in gaps), gaps
    assert backend.connections == 1


def test_a_websocket_upgraded_before_the_list_keeps_4021(live, hello_key, tmp_path):
    make_cert(str(tmp_path))
    backend_port = free_port()
    ws_port = free_port()
    svc = live(["--KeyFile", "keys.txt", "--ListenerPort", str(free_port()), "--EnableSSL", "false",
                "--ListenerWebsocketPort", str(ws_port), "--ServerDomain", "127.0.0.1",
                "--ServerPort", str(backend_port)])
    svc.wait_for(lambda r: len(ex4061(r)) >= 1, what="a refused attempt")
    svc.wait_port(ws_port)
    before = ws_connect(ws_port, origin="https://listed.test")
    try:
        assert ws_ask(before, "GetVersion") == (False, b"4021")
        with standin.Backend(hello_key, knobs={"list": "listed.test"}).start(port=backend_port):
            svc.wait_for(lambda r: any(s == "debug" and m == "white site list:listed.test" for _, s, m in r),
                         what="the list")
            deadline = time.monotonic() + 20
            while True:
                after = ws_connect(ws_port, origin="https://listed.test")
                try:
                    reply = ws_ask(after, "GetVersion")
                finally:
                    after.close()
                if reply != (False, b"4021"):
                    break
                assert time.monotonic() < deadline, "the list never came into force"
            assert reply == (False, b"GetVersion:1001")
            assert ws_ask(before, "GetVersion") == (False, b"4021")
    finally:
        before.close()
    assert svc.stop() == 0


def test_a_refused_start_makes_no_connection(hello_key, tmp_path, private_tmp, service_factory):
    with standin.Backend(hello_key) as backend:
        # The certificate cannot be loaded.
        clear_lock()
        status, out = run(LOG + ["--KeyFile", "keys.txt", "--CertFile", "missing.crt",
                                 "--ServerDomain", "127.0.0.1", "--ServerPort", str(backend.port)], cwd=tmp_path)
        assert status == 255, out
        # Another instance runs (one that talks to no back-end).
        first = service_factory(LOG + service_args(NO_BACKEND_PORT))
        first.wait_running(timeout=20)
        status, out = run(LOG + service_args(backend.port), cwd=tmp_path)
        assert status == 247, out
        with pytest.raises(AssertionError):
            backend.wait_connections(1, timeout=1.0)
        assert first.stop() == 0


# ---- stopping ----

def test_sigterm_between_attempts_ends_the_service_at_once(live, hello_key):
    svc = live(service_args(NO_BACKEND_PORT))
    svc.wait_for(lambda r: len(ex4061(r)) >= 2, what="two refused attempts")
    # Sent as soon as the failure is read: the loader has just begun its pause of a second.
    assert svc.stop() == 0
    records = svc.records()
    # The card worker is joined after the loader. A pause that does not hear the stop began after
    # the failure logged last before the signal and lasts a second, so with it the worker cannot
    # be joined sooner than a second after that failure, in the service's own times. An idle
    # machine takes 20 to 30 ms for all of the stop.
    signal_at = next(i for i, (_, s, m) in enumerate(records) if (s, m) == ("debug", "signal begin"))
    failed = ex4061(records[:signal_at])[-1]
    joined = log_seconds_between(logged_at(records, "debug", "card worker joined"), failed)
    # A signal that came once that pause was over tells nothing of it.
    if log_seconds_between(records[signal_at][0], failed) < 1.0:
        assert joined < 1.0, "the worker was joined %.3f s after the last failure" % joined
    assert "ERROR: AddressSanitizer" not in svc.output()


@pytest.mark.parametrize("knobs", [{"silence": True}, {"trickle": True}], ids=row_id)
def test_sigterm_during_an_attempt_ends_the_service_before_its_receive_limit(live, hello_key, knobs):
    with standin.Backend(hello_key, knobs=knobs) as backend:
        svc = live(service_args(backend.port))
        # The service waits for message B.
        conv = backend.wait_record(lambda r: "a" in r)
        assert svc.stop() == 0
        ended = time.monotonic()
    # A wait for B that does not hear the stop lasts until its 10-second limit, which began
    # after the connection was accepted: no such wait can end before this.
    assert ended - conv["accepted"] < 10, ended - conv["accepted"]
    assert "ERROR: AddressSanitizer" not in svc.output()
    assert "runtime error" not in svc.output()
    assert not any(m.startswith("white site list:") for _, _, m in svc.records())
