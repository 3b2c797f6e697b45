"""The secure-WebSocket port end to end: replies, frame types, limits, and what happens to requests that are no upgrade."""
import re
import ssl

import pytest
import websocket

from tavolu_service import ALLOWED_ORIGIN, connect, read_until_end, websocket_service, ws_ask, ws_connect

MIB16 = 16 * 1024 * 1024


@pytest.fixture(scope="module")
def port(tmp_path_factory, private_tmp):
    web = websocket_service(tmp_path_factory.mktemp("work"))
    yield web.websocket
    assert web.stop() == 0


MESSAGES = [
    # (message, reply as a regular expression over the whole reply)
    ("GetVersion", r"GetVersion:1001"),
    ("GetVersion?x=1", r"GetVersion:1001"),
    ("getversion", r"9999"),
    ("", r"9999"),
    ("?GetVersion", r"9999"),
    ("GetVersion ", r"9999"),
    ("GetRandom", r"GetRandom:[0-9]{16}"),
    ("GetRandom?x=1&y", r"GetRandom:[0-9]{16}"),
]


@pytest.mark.parametrize("message,reply", MESSAGES)
def test_message_table(port, message, reply):
    ws = ws_connect(port)
    try:
        binary, data = ws_ask(ws, message)
        assert not binary
        assert re.fullmatch(reply.encode(), data), data
    finally:
        ws.close()


def test_random_digits_differ_between_calls(port):
    ws = ws_connect(port)
    try:
        draws = {ws_ask(ws, "GetRandom")[1] for _ in range(5)}
        assert len(draws) == 5
    finally:
        ws.close()


def test_reply_has_the_frame_type_of_its_message(port):
    ws = ws_connect(port)
    try:
        for binary in (True, False, True, True, False):
            assert ws_ask(ws, "GetVersion", binary=binary) == (binary, b"GetVersion:1001")
    finally:
        ws.close()


def test_upgrade_answer_names_the_server(port):
    ws = ws_connect(port)
    try:
        headers = {k.lower(): v for k, v in ws.getheaders().items()}
        assert ws.getstatus() == 101
        assert headers["server"] == "Boost.Beast/266"
        assert "sec-websocket-extensions" not in headers
    finally:
        ws.close()


@pytest.mark.parametrize("size,answered", [(MIB16, True), (MIB16 + 1, False)])
def test_message_size_limit(port, size, answered):
    ws = ws_connect(port, timeout=60)
    try:
        payload = b"?" * size
        try:
            ws.send(payload, opcode=websocket.ABNF.OPCODE_BINARY)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, websocket.WebSocketException):
            assert not answered
            return
        if answered:
            assert ws.recv_data() == (websocket.ABNF.OPCODE_BINARY, b"9999")
            assert ws_ask(ws, "GetVersion")[1] == b"GetVersion:1001"
        else:
            with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionResetError,
                                ssl.SSLError, websocket.WebSocketProtocolException)):
                opcode, data = ws.recv_data(control_frame=False)
                # A close frame (status 1009) is how the end shows first.
                if opcode == websocket.ABNF.OPCODE_CLOSE:
                    raise websocket.WebSocketConnectionClosedException(data)
    finally:
        ws.close()


def test_request_without_upgrade_gets_only_a_tls_close(port):
    with connect(port, tls=True, timeout=10, eof_error=True) as sock:
        sock.sendall(b"GET /api/GetVersion HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " +
                     ALLOWED_ORIGIN.encode() + b"\r\n\r\n")
        # A TCP end without close_notify would raise SSLEOFError here.
        assert read_until_end(sock) == b""


def test_upgrade_request_with_oversized_body_is_dropped(port):
    with connect(port, tls=True, timeout=10, eof_error=True) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     b"Content-Length: 10001\r\n\r\n" + b"x" * 10001)
        try:
            data = read_until_end(sock)
        except (ssl.SSLError, ConnectionResetError):
            data = b""
        assert b"HTTP/" not in data
