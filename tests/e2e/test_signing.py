"""The signature of a page's random text ("/api/SignHC", WebSocket "H_Sign") end to end: the real
service, a private pcscd with a virtual health card, and the stand-in back-end with its signing
conversation. The stand-in checks the two messages byte for byte against what the card gave."""
import json
import os
import signal
import threading
import time

import pytest

from backend import Backend, hello_key_from_file
from backend_sign import AU, SIGNATURE, SignConversation, sent_se
from pcsc_rig import absent_env
from tavolu_service import (AUTH, CARD_ANSWER, CHALLENGE, ELEMENT, GET_CHALLENGE, READ_11, READ_24, READ_ELEMENT,
                            REFUSED, SELECT, SIGN_KEY_FILE, VERSION_BODY, CardService, after,
                            controls_before_next_call, log_seconds_between, powered_off_after, records, request,
                            result_only, signing_card, timed_records, ws_ask, ws_connect)
from vcard import CONTROL_POWER_OFF

SCHEMES = ["http", "https", "ws-text", "ws-binary"]
# The allowed-site list the stand-in gives the service's loader: the WebSocket client's origin.
SITE_LIST = "*.allowed.test, localhost"


def json_escape(data):
    """The service's JSON form of a text value's bytes."""
    out = b""
    for b in data:
        c = bytes([b])
        if c in b'"\\/':
            out += b"\\" + c
        elif c in b"\b\f\n\r\t":
            out += b"\\" + {b"\b": b"b", b"\f": b"f", b"\n": b"n", b"\r": b"r", b"\t": b"t"}[c]
        elif b < 0x20:
            out += b"\\u%04X" % b
        else:
            out += c
    return out


class SignRig:
    """A private pcscd with the signing card, the stand-in back-end with its signing
    conversation, and the service with its HTTP, HTTPS and WebSocket ports pointed at that
    stand-in."""

    def __init__(self, pcsc, service_factory, workdir, service_args=(), **backend_knobs):
        self.pcsc = pcsc
        self.card = pcsc.insert(0, signing_card())
        self.conversation = SignConversation(ELEMENT, CHALLENGE, CARD_ANSWER)
        key_path = os.path.join(str(workdir), "keys.txt")
        with open(key_path, "w") as f:
            f.write(SIGN_KEY_FILE)
        self.backend = Backend(hello_key_from_file(key_path), handler=self.conversation,
                               knobs=dict(backend_knobs, list=SITE_LIST)).start()
        self.service = CardService(service_factory, workdir, pcsc.env, websocket=True,
                                   extra_args=["--KeyFile", "keys.txt", "--ServerDomain", "127.0.0.1",
                                               "--ServerPort", str(self.backend.port)] + list(service_args))
        # The allowed-site loader talks to the same server at start-up: once it has its list,
        # every further connection is a call of the test.
        self.backend.wait_record(lambda r: r.get("replied"))
        self.output = None

    # --- the stand-in ----------------------------------------------------------------------
    def backend_connections(self):
        return self.backend.connections

    def close_backend(self):
        self.backend.stop()

    def last_connection(self):
        """The stand-in's record of the latest connection, once it has ended."""
        self.wait_for(lambda: self.backend.records[-1]["done"])
        return self.backend.records[-1]

    # --- calls -----------------------------------------------------------------------------
    def post(self, scheme, body):
        return self.service.exchange(request("/api/SignHC", "Content-Type: application/json", method="POST",
                                             body=body), scheme)[1]

    def ask_ws(self, message, binary=False):
        ws = ws_connect(self.service.websocket, timeout=60)
        try:
            got_binary, data = ws_ask(ws, message, binary=binary)
            assert got_binary == binary
            return data
        finally:
            ws.close()

    def sign(self, scheme, random):
        """The answer body (HTTP) or reply (WebSocket) of one signing call with this text."""
        if scheme in ("http", "https"):
            return self.post(scheme, json.dumps({"random": random}, ensure_ascii=False).encode())
        message = "H_Sign" if random is None else "H_Sign?Random=" + random
        return self.ask_ws(message, binary=scheme == "ws-binary")

    def sign_ignoring_errors(self, scheme, random):
        try:
            self.sign(scheme, random)
        except Exception:  # the service may end during the call
            pass

    # --- waiting and ending ----------------------------------------------------------------
    @staticmethod
    def wait_for(condition, timeout=20.0):
        deadline = time.monotonic() + timeout
        while not condition():
            assert time.monotonic() < deadline, "condition never met"
            time.sleep(0.02)

    def stop(self):
        """Stops the service; returns its whole output."""
        assert self.service.svc.stop() == 0
        self.output = self.service.svc.output()
        return self.output

    def read_basic(self):
        """A call that reaches the card after every earlier one: its commands come after
        anything an earlier call sent the card. Returns once the card is powered off again."""
        head, body = self.service.get("/api/GetBasic")
        assert json.loads(body)["result"] == "0000", body
        assert powered_off_after(self.card, READ_24), self.card.log

    def left_powered(self):
        """Whether the card stays powered from the last call's last command until the next call
        reaches it."""
        controls, _ = controls_before_next_call(self.card, self.read_basic)
        return CONTROL_POWER_OFF not in controls

    def close(self):
        self.backend.stop()


@pytest.fixture
def rig(pcsc_rig, service_factory, tmp_path):
    sign = SignRig(pcsc_rig, service_factory, tmp_path)
    yield sign
    sign.close()


def after_select(card):
    """What the card saw after the call's SELECT (pcscd powers idle cards off by itself)."""
    return after(card.log, ("apdu", SELECT))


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
    assert [data for kind, data in after_select(card) if kind == "apdu"] == [READ_ELEMENT, GET_CHALLENGE, AUTH]
    assert powered_off_after(card, AUTH), card.log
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
    assert rig.post("http", body.encode()) == result_only(code)
    rig.read_basic()
    assert card.commands == [SELECT, READ_11, READ_24]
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
        assert got == (result_only("4061") if scheme == "http" else b"4061"), (name, scheme)
        # A failed call leaves the card powered.
        assert rig.left_powered(), (name, scheme, card.log)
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
    assert rig.sign("http", "abcde") == result_only("4061")
    assert time.monotonic() - start > 9.5
    assert rig.left_powered(), rig.card.log
    logged = timed_records(rig.stop())
    assert code in [m for _, s, m in logged if s == "warning"]
    # The limit as the service timed it, from its last message to the end of the wait for the
    # answer: the limit itself, and after it a tenth of a second at most (the wait looks at the
    # stop that often). A longer limit is caught, however slow the steps before it.
    gave_up = next(i for i, (_, s, m) in enumerate(logged) if s == "warning" and m.startswith("read until error:"))
    last_sent = [t for t, s, m in logged[:gave_up] if s == "debug" and m.startswith("socket send:")][-1]
    waited = log_seconds_between(logged[gave_up][0], last_sent)
    assert 9.9 <= waited < 12, waited


def test_without_a_card_no_connection_is_made(rig):
    rig.pcsc.remove(0)
    before = rig.backend_connections()
    assert rig.sign("http", "abcde") == result_only("7004")
    assert rig.sign("ws-text", "abcde") == b"7004"
    assert rig.backend_connections() == before


# A signing call that names no Content-Type.
SIGN_ABC = request("/api/SignHC", method="POST", body=b'{"random":"abc"}')


def test_without_pcscd_7001(service_factory, private_tmp, tmp_path):
    svc = CardService(service_factory, tmp_path, absent_env(str(tmp_path)))
    assert svc.exchange(SIGN_ABC)[1] == result_only("7001")


def test_pcscd_without_readers_7002(pcsc_without_readers, service_factory, tmp_path):
    svc = CardService(service_factory, tmp_path, pcsc_without_readers.env)
    assert svc.exchange(SIGN_ABC)[1] == result_only("7002")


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

    head, body = rig.service.get("/api/GetVersion")
    assert body == VERSION_BODY
    assert rig.ask_ws("GetVersion") == b"GetVersion:1001"
    # An I/O thread held by the exchange would answer only once its 10-second limit for the
    # stand-in's answer had passed, and that wait began after the stand-in took the connection.
    answered = time.monotonic() - rig.conversation.records[-1]["accepted"]
    assert answered < 10, answered

    # The card is busy with the signing call until the stand-in's silence ends it.
    head, body = rig.service.get("/api/GetBasic")
    assert json.loads(body)["result"] == "0000"
    signer.join(30)
    assert results["sign"] == (result_only("4061") if scheme == "http" else b"4061")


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


# Where the stand-in falls silent: what to set up, when the service waits, and the code the call
# fails with, as when the silence outlasts the limit.
SILENCES = [
    ("hello", lambda r: set_hello(r, silence=True), lambda r: r.backend.wait_record(
        lambda c: "client_key_bits" in c and not c.get("replied")), "8305"),
    ("step 1", lambda r: r.conversation.set(silent_after=1), lambda r: r.conversation.wait_for(
        lambda records: records and records[-1]["m1"] is not None), "8004"),
    ("step 2", lambda r: r.conversation.set(silent_after=3), lambda r: r.conversation.wait_for(
        lambda records: records and records[-1]["m3"] is not None), "8008"),
]


@pytest.mark.parametrize("name,setup,waiting,code", SILENCES, ids=[s[0] for s in SILENCES])
def test_sigterm_while_the_server_is_silent(rig, name, setup, waiting, code):
    setup(rig)
    signer = threading.Thread(target=lambda: rig.sign_ignoring_errors("http", "abcde"), daemon=True)
    signer.start()
    waiting(rig)
    assert rig.service.svc.stop(signal.SIGTERM) == 0
    # A wait for the stand-in that does not hear the stop lasts until its 10-second limit, which
    # began after the stand-in took the connection: no such wait can end before this.
    ended = time.monotonic() - rig.backend.records[-1]["accepted"]
    assert ended < 10, ended
    out = rig.service.svc.output()
    assert "Sanitizer" not in out and "runtime error" not in out, out
    logged = records(out)
    # The exchange heard the stop and the worker was joined: the process did not have to end
    # with the worker left inside the call.
    assert ("debug", "card worker joined") in logged, out
    # The call failed as it does when the server stays silent too long, and said nothing louder.
    assert code in [m for s, m in logged if s == "warning"], out
    assert not [r for r in logged if r[0] not in ("trace", "debug", "info", "warning")], out
    key = rig.backend.records[-1].get("session_key")
    if key is not None:
        assert key.hex() not in out.lower() and key.decode("latin-1") not in out, out
