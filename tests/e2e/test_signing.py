"""The signature of a page's random text ("/api/SignHC", WebSocket "H_Sign") end to end: the real
service, a private pcscd with a virtual health card, and the stand-in back-end with its signing
conversation. The stand-in checks the two messages byte for byte against what the card gave."""
import json
import os
import signal
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))

from backend_sign import AU, SIGNATURE, sent_se  # noqa: E402
from card_service import SELECT, CardService  # noqa: E402
from pcsc_rig import PcscRig, absent_env, pcsc_rig  # noqa: E402,F401  (pcsc_rig is a fixture)
from sign_rig import AUTH, GET_CHALLENGE, READ_ELEMENT, SignRig, json_escape  # noqa: E402
from tavolu_service import read_answer, records  # noqa: E402
from vcard import CONTROL_POWER_OFF  # noqa: E402

SCHEMES = ["http", "https", "ws-text", "ws-binary"]
REFUSED = b"\x69\x82"


@pytest.fixture
def rig(pcsc_rig, service_factory, tmp_path):
    sign = SignRig(pcsc_rig, service_factory, tmp_path)
    yield sign
    sign.close()


def after_select(card):
    """What the card saw after the call's SELECT (pcscd powers idle cards off by itself)."""
    log = card.log
    last = max(i for i, entry in enumerate(log) if entry == ("apdu", SELECT))
    return log[last + 1:]


def expected_success(scheme, signature=SIGNATURE):
    if scheme in ("http", "https"):
        return b'{\n    "result": "0000",\n    "sign": "' + json_escape(signature) + b'"\n}\n'
    return b"H_Sign:" + signature


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("signature", [SIGNATURE, b'"\\/\x00 end'], ids=["utf8", "escapes"])
def test_signature(rig, scheme, signature):
    rig.conversation.set(reply3=[("rc", b"OK"), ("si", signature)])
    card = rig.card
    assert rig.sign(scheme, "abcde") == expected_success(scheme, signature)
    seen = after_select(card)
    assert [data for kind, data in seen if kind == "apdu"] == [READ_ELEMENT, GET_CHALLENGE, AUTH]
    assert ("control", CONTROL_POWER_OFF) in seen[seen.index(("apdu", AUTH)):]
    record = rig.conversation.last()
    assert record["mismatch"] is None
    assert sent_se(record["m3"]) == b"abcde" + b"\x00" * 15


@pytest.mark.parametrize("scheme,random,se", [
    ("http", "abcde", b"abcde" + b"\x00" * 15),
    ("http", "abcdefghijklmnopqrst", b"abcdefghijklmnopqrst"),
    ("http", "", b"\x00" * 20),
    ("http", "一二三四五六", "一二三四五六".encode() + b"\x00\x00"),
    ("ws-text", "abcdefghijklmnopqrstu", b"abcdefghijklmnopqrst"),
    ("ws-text", None, b"\x00" * 20),
])
def test_random_text_travels_in_20_bytes(rig, scheme, random, se):
    rig.conversation.expect_se(se)
    assert rig.sign(scheme, random) == expected_success(scheme)
    assert sent_se(rig.conversation.last()["m3"]) == se


def test_last_random_parameter_counts(rig):
    assert rig.ask_ws("H_Sign?Random=first&Random=second") == b"H_Sign:" + SIGNATURE
    assert sent_se(rig.conversation.last()["m3"]) == b"second" + b"\x00" * 14


@pytest.mark.parametrize("body,code", [
    (json.dumps({"random": "abcdefghijklmnopqrstu"}), "5002"),
    (json.dumps({"random": "一二三四五六七"}, ensure_ascii=False), "5002"),
    ("random=abcde", "5001"),
    (json.dumps({"other": "abcde"}), "5001"),
    (json.dumps({"random": {"text": "abcde"}}), "5001"),
])
def test_refused_input_reaches_neither_card_nor_server(rig, body, code):
    card = rig.card
    card.clear_log()
    before = rig.backend_connections()
    assert rig.post("http", body.encode()) == b'{\n    "result": "' + code.encode() + b'"\n}\n'
    assert card.commands == []
    assert rig.backend_connections() == before


def set_card(card, command, response):
    card.answer(command, response)


def set_hello(rig, **knobs):
    rig.backend.knobs.update(knobs)


# Each failure: (name, what to set up, the code logged at warning). None: nothing is logged.
FAILURES = [
    ("closed port", lambda r: r.close_backend(), None),
    ("hello answer under another key", lambda r: set_hello(r, other_hello_key=True), "8305"),
    ("hello answer of 410 bytes", lambda r: set_hello(r, reply_length=410), "8302"),
    ("server key too small", lambda r: set_hello(r, server_key="tiny"), "8304"),
    ("server part of 1 byte", lambda r: set_hello(r, part_length=1), "8003"),
    ("server part of 7 bytes", lambda r: set_hello(r, part_length=7), "8003"),
    ("element refused", lambda r: set_card(r.card, READ_ELEMENT, REFUSED), "8001"),
    ("challenge refused", lambda r: set_card(r.card, GET_CHALLENGE, REFUSED), "8001"),
    ("no au", lambda r: r.conversation.set(reply1=[("rc", b"OK")]), "8005"),
    ("au of 0 bytes", lambda r: r.conversation.set(reply1=[("au", b"")]), "8006"),
    ("au of 31 bytes", lambda r: r.conversation.set(reply1=[("au", AU[:31])]), "8006"),
    ("au of 33 bytes", lambda r: r.conversation.set(reply1=[("au", AU + b"\x01")]), "8006"),
    ("card refuses au", lambda r: set_card(r.card, AUTH, REFUSED), "8006"),
    ("rc ok", lambda r: r.conversation.set(reply3=[("rc", b"ok"), ("si", SIGNATURE)]), "8008"),
    ("rc OK and a space", lambda r: r.conversation.set(reply3=[("rc", b"OK "), ("si", SIGNATURE)]), "8008"),
    ("no rc", lambda r: r.conversation.set(reply3=[("si", SIGNATURE)]), "8008"),
    ("no si", lambda r: r.conversation.set(reply3=[("rc", b"OK")]), "8008"),
]


@pytest.mark.parametrize("name,setup,code", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_answer_4061(rig, name, setup, code):
    setup(rig)
    card = rig.card
    for scheme in ("http", "ws-text"):
        card.clear_log()
        got = rig.sign(scheme, "abcde")
        assert got == (b'{\n    "result": "4061"\n}\n' if scheme == "http" else b"4061"), (name, scheme)
        # A failed call leaves the card powered.
        assert ("control", CONTROL_POWER_OFF) not in after_select(card), (name, scheme)
        if name.startswith("au of"):
            assert not any(c[:4] == AUTH[:4] for c in card.commands), name
        if name in ("element refused", "challenge refused"):
            record = rig.last_connection()
            assert "session_key" in record and "m1" not in record, record
    warnings = [m for s, m in records(rig.stop()) if s == "warning"]
    if code is None:
        assert warnings == []
    else:
        assert warnings.count(code) == 2, warnings


def test_two_au_tags_the_first_counts(rig):
    rig.conversation.set(reply1=[("au", AU), ("au", bytes(32))])
    assert rig.sign("http", "abcde") == expected_success("http")
    assert AUTH in rig.card.commands


def test_empty_signature(rig):
    rig.conversation.set(reply3=[("rc", b"OK"), ("si", b"")])
    assert rig.sign("http", "abcde") == expected_success("http", b"")
    assert rig.sign("ws-binary", "abcde") == b"H_Sign:"


@pytest.mark.parametrize("after,code", [(1, "8004"), (3, "8008")])
def test_silent_server_gives_up_after_10_seconds(rig, after, code):
    rig.conversation.set(silent_after=after)
    start = time.monotonic()
    assert rig.sign("http", "abcde") == b'{\n    "result": "4061"\n}\n'
    took = time.monotonic() - start
    assert 9.5 < took < 20, took
    assert ("control", CONTROL_POWER_OFF) not in after_select(rig.card)
    assert code in [m for s, m in records(rig.stop()) if s == "warning"]


def test_without_a_card_no_connection_is_made(rig):
    rig.pcsc.remove(0)
    before = rig.backend_connections()
    assert rig.sign("http", "abcde") == b'{\n    "result": "7004"\n}\n'
    assert rig.sign("ws-text", "abcde") == b"7004"
    assert rig.backend_connections() == before


def test_without_pcscd_7001(service_factory, private_tmp, tmp_path):
    svc = CardService(service_factory, tmp_path, absent_env(str(tmp_path)))
    with svc.connect("http") as sock:
        sock.sendall(b'POST /api/SignHC HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16\r\n\r\n{"random":"abc"}')
        assert read_answer(sock)[1] == b'{\n    "result": "7001"\n}\n'


def test_pcscd_without_readers_7002(service_factory, private_tmp, tmp_path):
    reason = PcscRig.unavailable()
    if reason:
        pytest.skip(reason)
    with PcscRig(readers=False) as pcsc:
        svc = CardService(service_factory, tmp_path, pcsc.env)
        with svc.connect("http") as sock:
            sock.sendall(b'POST /api/SignHC HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16\r\n\r\n'
                         b'{"random":"abc"}')
            assert read_answer(sock)[1] == b'{\n    "result": "7002"\n}\n'


@pytest.mark.parametrize("scheme", ["http", "ws-text"])
def test_other_requests_go_on_while_the_server_is_silent(pcsc_rig, service_factory, tmp_path, scheme):
    # One I/O thread only: if the signing call held it, nothing else would be answered.
    rig = SignRig(pcsc_rig, service_factory, tmp_path, service_args=["--MaxThreads", "2"])
    try:
        other_requests_go_on(rig, scheme)
    finally:
        rig.close()


def other_requests_go_on(rig, scheme):
    rig.conversation.set(silent_after=1)
    results = {}

    def sign():
        results["sign"] = rig.sign(scheme, "abcde")

    signer = threading.Thread(target=sign)
    signer.start()
    rig.conversation.wait_for(lambda records: records and records[-1]["m1"] is not None)

    start = time.monotonic()
    head, body = rig.service.get("/api/GetVersion")
    assert body == b'{\n    "result": "0000",\n    "version": "1001"\n}\n'
    assert rig.ask_ws("GetVersion") == b"GetVersion:1001"
    assert time.monotonic() - start < 2

    # The card is busy with the signing call until the stand-in's silence ends it.
    head, body = rig.service.get("/api/GetBasic")
    assert json.loads(body)["result"] == "0000"
    signer.join(30)
    assert results["sign"] == (b'{\n    "result": "4061"\n}\n' if scheme == "http" else b"4061")


def test_two_calls_on_two_connections(rig):
    results = []

    def sign(scheme):
        results.append(rig.sign(scheme, "abcde"))

    threads = [threading.Thread(target=sign, args=(s,)) for s in ("http", "https")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == [expected_success("http")] * 2
    keys = [r["session_key"] for r in rig.conversation.records[-2:]]
    assert keys[0] != keys[1]


def test_sigterm_while_the_server_is_silent(rig):
    rig.conversation.set(silent_after=1)
    signer = threading.Thread(target=lambda: rig.sign_ignoring_errors("http", "abcde"), daemon=True)
    signer.start()
    rig.conversation.wait_for(lambda records: records and records[-1]["m1"] is not None)
    start = time.monotonic()
    assert rig.service.svc.stop(signal.SIGTERM) == 0
    assert time.monotonic() - start < 2
    out = rig.service.svc.output()
    assert "Sanitizer" not in out and "runtime error" not in out, out
