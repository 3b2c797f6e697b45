"""WebSocket sessions whose outcome depends on the service's settings or shows in its log:
the Origin decided at upgrade time, what is logged, and the deadline before the upgrade."""
import os
import socket
import ssl
import time

import pytest
import websocket

from tavolu_service import (ALLOWED_ORIGIN, NO_ORIGIN, WebService, connect, holds_connection, records, wait_until,
                            ws_ask, ws_connect)

LOG = ["--EnableConsoleLog", "true", "--LogLevel", "1"]


@pytest.fixture
def start(service_factory, tmp_path):
    def run(cors=None):
        args = LOG + (["--CorsRegex", cors] if cors is not None else [])
        web = WebService(service_factory, tmp_path, args, https=False, websocket=True)
        return web.svc, web.websocket

    return run


ALLOWED = (b"GetVersion:1001", b"9999")
REFUSED = (b"4041", b"4041")
NOT_CONFIGURED = (b"4021", b"4021")

ORIGINS = [
    # (CorsRegex at upgrade time, Origin header, replies to "GetVersion" and to "Nothing")
    ("*.allowed.test, localhost", ALLOWED_ORIGIN, ALLOWED),
    ("*.allowed.test, localhost", "http://localhost:8080", ALLOWED),
    ("*.allowed.test, localhost", "https://allowed.test.evil.test", REFUSED),
    ("*.allowed.test, localhost", "null", REFUSED),
    ("*.allowed.test, localhost", NO_ORIGIN, REFUSED),
    ("LOCALHOST", "http://localhost", REFUSED),
    ("*", "null", ALLOWED),
    (None, "http://localhost", NOT_CONFIGURED),
    (None, NO_ORIGIN, NOT_CONFIGURED),
]


@pytest.mark.parametrize("cors,origin,replies", ORIGINS)
def test_origin_at_upgrade_decides_every_reply(start, cors, origin, replies):
    svc, port = start(cors)
    ws = ws_connect(port, origin=origin)
    try:
        assert ws.getstatus() == 101
        assert (ws_ask(ws, "GetVersion")[1], ws_ask(ws, "Nothing")[1]) == replies
        assert ws_ask(ws, "GetVersion", binary=True) == (True, replies[0])
    finally:
        ws.close()
    assert svc.stop() == 0


def test_normal_close_and_logged_message_names(start):
    svc, port = start("*.allowed.test")
    ws = ws_connect(port)
    client_port = ws.sock.getsockname()[1]
    assert ws_ask(ws, "GetVersion")[1] == b"GetVersion:1001"
    assert ws_ask(ws, "EnCrypt?Pwd=hunter2secret")[1] == b"8009"  # too long for a password
    ws.close()
    # The session has ended once the service has let go of its socket; a stop before then would
    # cut its close short.
    assert wait_until(lambda: not holds_connection(svc.proc.pid, port, client_port)), "the session never ended"
    assert svc.stop() == 0
    output = svc.output()
    logged = records(output)
    assert ("debug", "GetVersion") in logged
    assert ("debug", "EnCrypt") in logged
    assert "hunter2secret" not in output
    assert [m for s, m in logged if s == "warning"] == []


def test_card_replies_that_come_at_once_are_never_lost(start):
    # A card request that the worker answers at once (a password refused before any card is
    # sought) races the place its reply is to take in the connection's queue. On one processor
    # the woken worker often runs before the I/O thread has finished with the message.
    svc, port = start("*.allowed.test")
    cpu = min(os.sched_getaffinity(svc.proc.pid))
    for task in os.listdir("/proc/%d/task" % svc.proc.pid):
        os.sched_setaffinity(int(task), {cpu})
    ws = ws_connect(port, timeout=10)
    try:
        for i in range(100):
            assert ws_ask(ws, "EnCrypt?Pwd=hunter2secret")[1] == b"8009", i
    finally:
        ws.close()
    assert svc.stop() == 0


def test_connection_that_never_upgrades_is_closed_in_30_seconds(start):
    svc, port = start("*.allowed.test")
    silent = socket.create_connection(("127.0.0.1", port), timeout=40)
    handshaken = connect(port, tls=True, timeout=40, eof_error=True)
    begin = time.monotonic()
    try:
        assert silent.recv(1) == b""
        try:
            assert handshaken.recv(1) == b""
        except (ssl.SSLEOFError, ConnectionResetError):
            pass  # the deadline drops the connection; no close_notify is owed to a silent peer
        assert 25 < time.monotonic() - begin < 35
    finally:
        silent.close()
        handshaken.close()
    assert svc.stop() == 0


def _server_frame(sock, pending):
    """One unmasked frame from the service: (opcode, payload, bytes read past it)."""
    data = pending
    while True:
        if len(data) >= 2:
            length = data[1] & 0x7F
            assert length < 126, data
            if len(data) >= 2 + length:
                return data[0] & 0x0F, data[2:2 + length], data[2 + length:]
        chunk = sock.recv(4096)
        assert chunk, data
        data += chunk


def test_bytes_sent_behind_the_upgrade_request_do_not_reach_the_next_message(start):
    svc, port = start("*.allowed.test")
    sock = connect(port, tls=True, timeout=10, eof_error=True)
    try:
        early = websocket.ABNF.create_frame("GetVersion", websocket.ABNF.OPCODE_TEXT).format()
        sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     b"Origin: " + ALLOWED_ORIGIN.encode() + b"\r\n\r\n" + early)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            assert chunk, data
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101"), head
        sock.sendall(websocket.ABNF.create_frame("GetVersion", websocket.ABNF.OPCODE_TEXT).format())
        opcode, payload, _ = _server_frame(sock, rest)
        assert (opcode, payload) == (websocket.ABNF.OPCODE_TEXT, b"GetVersion:1001")
    finally:
        sock.close()
    assert svc.stop() == 0
