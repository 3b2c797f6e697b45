"""The secure-WebSocket port end to end: replies, frame types, ordering and flow control,
limits, and what happens to requests that are no upgrade."""
import re
import select
import socket
import ssl
import time

import pytest
import websocket

from tavolu_service import Service, free_port, make_cert
from ws_client import ALLOWED_ORIGIN, ask, connect, tls_socket

MIB16 = 16 * 1024 * 1024


@pytest.fixture(scope="module")
def port(tmp_path_factory, private_tmp):
    work = tmp_path_factory.mktemp("work")
    make_cert(str(work))
    ws_port = free_port()
    svc = Service(str(work), ["--ListenerPort", str(free_port()), "--EnableSSL", "false",
                              "--ListenerWebsocketPort", str(ws_port),
                              "--CorsRegex", "*.allowed.test, localhost"]).start()
    svc.wait_port(ws_port)
    yield ws_port
    assert svc.stop() == 0
    svc.close()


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
    ws = connect(port)
    try:
        binary, data = ask(ws, message)
        assert not binary
        assert re.fullmatch(reply.encode(), data), data
    finally:
        ws.close()


def test_random_digits_differ_between_calls(port):
    ws = connect(port)
    try:
        draws = {ask(ws, "GetRandom")[1] for _ in range(5)}
        assert len(draws) == 5
    finally:
        ws.close()


def test_reply_has_the_frame_type_of_its_message(port):
    ws = connect(port)
    try:
        for binary in (True, False, True, True, False):
            assert ask(ws, "GetVersion", binary=binary) == (binary, b"GetVersion:1001")
    finally:
        ws.close()


def test_upgrade_answer_names_the_server(port):
    ws = connect(port)
    try:
        headers = {k.lower(): v for k, v in ws.getheaders().items()}
        assert ws.getstatus() == 101
        assert headers["server"] == "Boost.Beast/266"
        assert "sec-websocket-extensions" not in headers
    finally:
        ws.close()


def frame(text, binary):
    opcode = websocket.ABNF.OPCODE_BINARY if binary else websocket.ABNF.OPCODE_TEXT
    return websocket.ABNF.create_frame(text.encode(), opcode).format()


def parse_frames(data):
    """Splits the unmasked frames at the front of data: ([(binary?, payload)], rest)."""
    out, at = [], 0
    while len(data) - at >= 2:
        length, head = data[at + 1] & 0x7F, 2
        assert length < 126, data[at:at + 16]
        if len(data) - at < head + length:
            break
        assert data[at] & 0x80, "fragmented reply"
        out.append((data[at] & 0x0F == websocket.ABNF.OPCODE_BINARY, data[at + head:at + head + length]))
        at += head + length
    return out, data[at:]


def unread_bytes(local_port, remote_port):
    """The receive queue of the service's end of a loopback connection."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote = fields[1], fields[2]
            if int(local.split(":")[1], 16) == local_port and int(remote.split(":")[1], 16) == remote_port:
                return int(fields[4].split(":")[1], 16)
    raise AssertionError("connection not found")


def test_many_replies_waiting_are_neither_lost_nor_reordered(port):
    """The page sends far more than the kernel buffers hold and reads nothing for a while: the
    service must stop reading rather than pile up replies, then answer every message in order,
    each in its own message's frame type. One thread drives the TLS connection (without
    blocking), since a TLS connection cannot be used from two threads at once."""
    cycle = [("GetVersion", False, rb"GetVersion:1001"),
             ("GetRandom", True, rb"GetRandom:[0-9]{16}"),
             ("Nothing", False, rb"9999"),
             ("GetVersion?x", True, rb"GetVersion:1001")]
    count = 30000
    outgoing = b"".join(frame(text, binary) for text, binary, _ in
                        (cycle[i % len(cycle)] for i in range(count)))
    ws = connect(port, sockopt=((socket.SOL_SOCKET, socket.SO_RCVBUF, 4096),))
    sock = ws.sock
    sock.setblocking(False)
    try:
        # Writing only: once the service stops reading, the kernel buffers fill and stay full.
        sent, idle_since = 0, time.monotonic()
        while time.monotonic() - idle_since < 2.0 and sent < len(outgoing):
            try:
                n = sock.send(outgoing[sent:sent + 65536])
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                time.sleep(0.01)
                continue
            sent, idle_since = sent + n, time.monotonic()
        # The service works through what it has received until its replies fill the kernel
        # buffers; from then on its unread bytes must stay where they are.
        samples = []
        for _ in range(60):
            samples.append(unread_bytes(port, sock.getsockname()[1]))
            if samples[-1] == 0 or samples[-4:] == [samples[-1]] * 4:
                break
            time.sleep(0.25)
        assert samples[-1] > 0 and samples[-4:] == [samples[-1]] * 4, \
            f"the service kept reading while its replies could not leave: {samples}"

        replies, pending = [], b""
        deadline = time.monotonic() + 300
        while len(replies) < count:
            assert time.monotonic() < deadline, len(replies)
            writable = [sock] if sent < len(outgoing) else []
            readable, writable, _ = select.select([sock], writable, [], 1.0)
            if writable:
                try:
                    sent += sock.send(outgoing[sent:sent + 65536])
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                    pass
            if readable or sock.pending():
                try:
                    chunk = sock.recv(65536)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    continue
                assert chunk, f"closed after {len(replies)} replies"
                got, pending = parse_frames(pending + chunk)
                replies += got
        for i, (binary, data) in enumerate(replies):
            _, want_binary, pattern = cycle[i % len(cycle)]
            assert binary == want_binary, i
            assert re.fullmatch(pattern, data), (i, data)
    finally:
        sock.setblocking(True)
        ws.close()


@pytest.mark.parametrize("size,answered", [(MIB16, True), (MIB16 + 1, False)])
def test_message_size_limit(port, size, answered):
    ws = connect(port, timeout=60)
    try:
        payload = b"?" * size
        try:
            ws.send(payload, opcode=websocket.ABNF.OPCODE_BINARY)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, websocket.WebSocketException):
            assert not answered
            return
        if answered:
            assert ws.recv_data() == (websocket.ABNF.OPCODE_BINARY, b"9999")
            assert ask(ws, "GetVersion")[1] == b"GetVersion:1001"
        else:
            with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionResetError,
                                ssl.SSLError, websocket.WebSocketProtocolException)):
                opcode, data = ws.recv_data(control_frame=False)
                # A close frame (status 1009) is how the end shows first.
                if opcode == websocket.ABNF.OPCODE_CLOSE:
                    raise websocket.WebSocketConnectionClosedException(data)
    finally:
        ws.close()


def read_until_end(sock):
    data = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk


def test_request_without_upgrade_gets_only_a_tls_close(port):
    with tls_socket(port) as sock:
        sock.sendall(b"GET /api/GetVersion HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " +
                     ALLOWED_ORIGIN.encode() + b"\r\n\r\n")
        # A TCP end without close_notify would raise SSLEOFError here.
        assert read_until_end(sock) == b""


def test_upgrade_request_with_oversized_body_is_dropped(port):
    with tls_socket(port) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     b"Content-Length: 10001\r\n\r\n" + b"x" * 10001)
        try:
            data = read_until_end(sock)
        except (ssl.SSLError, ConnectionResetError):
            data = b""
        assert b"HTTP/" not in data
