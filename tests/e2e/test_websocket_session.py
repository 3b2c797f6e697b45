"""WebSocket sessions whose outcome depends on the service's settings or shows in its log:
the Origin decided at upgrade time, what is logged, the deadline before the upgrade, and how a
message is refused that is too big for the connection or for the allowance that all
connections share."""
import concurrent.futures
import os
import select
import socket
import ssl
import time

import pytest
import websocket

from tavolu_service import (ALLOWED_ORIGIN, NO_ORIGIN, READ_LIMIT, Frames, WebService, connect, give_up,
                            holds_connection, limit_bound, records, wait_until, ws_ask, ws_connect)
from test_limits import MiB, client_frame, send_frame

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
    silent = socket.create_connection(("127.0.0.1", port), timeout=give_up(READ_LIMIT))
    handshaken = connect(port, tls=True, timeout=give_up(READ_LIMIT), eof_error=True)
    begin = time.monotonic()
    try:
        assert silent.recv(1) == b""
        try:
            assert handshaken.recv(1) == b""
        except (ssl.SSLEOFError, ConnectionResetError):
            pass  # the deadline drops the connection; no close_notify is owed to a silent peer
        assert 25 < time.monotonic() - begin < limit_bound(READ_LIMIT)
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


# ==== messages refused for their size =========================================================

PING = bytes([0x89, 0x80]) + bytes(4)
# All but the last 64 KiB of a 15.9 MiB text message, in a first frame that is not the last:
# two such messages take the whole allowance that the connections share.
HOLD = client_frame(b"x" * (int(15.9 * MiB) - 64 * 1024), first=0x01)
# One byte more of a held message, in a frame that does not end it either.
TRICKLE = bytes([0x00, 0x81]) + bytes(4) + b"x"
# A whole message far over a connection's own 64 KiB, which needs a share of the allowance.
SHARED = client_frame(b"GetVersion?x=" + b"y" * (256 * 1024))
CLOSE_REPLY = bytes([0x88, 0x82]) + bytes(4) + (1000).to_bytes(2, "big")


def hold(port):
    """A page whose unfinished message holds half the shared allowance: the pong to the ping
    behind it shows that the service has read it all. Returns (page, when its first byte went)."""
    page = ws_connect(port, timeout=60)
    first_byte = time.monotonic()
    page.sock.sendall(HOLD + PING)
    assert page.recv_data(control_frame=True)[0] == websocket.ABNF.OPCODE_PONG
    return page, first_byte


def still_held(page):
    """Whether a holding page's message still holds its share: a ping is answered with a pong,
    not with the close frame of a message cut for its time."""
    try:
        page.sock.sendall(PING)
        return page.recv_data(control_frame=True)[0] == websocket.ABNF.OPCODE_PONG
    except (OSError, websocket.WebSocketException):
        return False


def refused_while_held(port, tries=3):
    """Two pages hold the whole allowance, their messages sent side by side; then a fresh page's
    256 KiB message must be refused with 1009. Returns (the holds, the fresh page, its frames).
    A hold lasts 30 s from its first byte, which a busy machine may spend on sending the holds:
    when the fresh message is not refused and a hold has been cut meanwhile, the round shows
    nothing and is made again; with both holds still in place it shows a fault."""
    for _ in range(tries):
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            holds = list(pool.map(lambda _: hold(port), range(2)))
        fresh = ws_connect(port, timeout=60)
        try:
            fresh.sock.sendall(SHARED)
        except OSError:  # the service may end the connection before all of it is sent
            pass
        frames = Frames(fresh)
        code = frames.close_code(timeout=20)
        if code == 1009:
            return holds, fresh, frames
        intact = all([still_held(page) for page, _ in holds])
        for page in [page for page, _ in holds] + [fresh]:
            page.sock.close()
        assert not intact, "a message over the allowance that others hold was not refused: %s" % code
    pytest.fail("in each of %d tries a hold was cut for its time before the fresh message was decided" % tries)


def over_the_connection_limit(port):
    """A frame announced at 16 MiB and a byte, more than a message may hold. Once the close has
    come, 64 KiB more of that frame, which is never finished, so nothing the client sends after it
    could be read as a close frame."""
    page = ws_connect(port, timeout=60)
    try:
        page.sock.sendall(bytes([0x81, 0x80 | 127]) + (16 * MiB + 1).to_bytes(8, "big") + bytes(4))
    except OSError:  # the service may end the connection before all of it is sent
        pass
    frames = Frames(page)
    assert frames.close_code(timeout=20) == 1009
    return [], page, frames, b"x" * 65536


def over_the_shared_allowance(port):
    """A whole 256 KiB message while two others hold the allowance; the client answers the close."""
    holds, page, frames = refused_while_held(port)
    return [held for held, _ in holds], page, frames, CLOSE_REPLY


@pytest.mark.parametrize("refused", [over_the_connection_limit, over_the_shared_allowance],
                         ids=["over-16-MiB", "shared-allowance-taken"])
def test_a_message_refused_for_its_size_gets_close_code_1009(start, refused):
    svc, port = start("*.allowed.test")
    holders, page, frames, reply = refused(port)
    try:
        try:
            page.sock.sendall(reply)
        except OSError:
            pass
        assert frames.ended(), "the connection was not ended after its close frame"
    finally:
        for ws in holders + [page]:
            ws.sock.close()
    assert svc.stop() == 0


def test_a_held_share_of_the_allowance_is_given_back_after_30_seconds(start):
    svc, port = start("*.allowed.test")
    # While the two hold it, another page's large message is refused.
    holders, fresh, _ = refused_while_held(port)
    try:
        fresh.sock.close()
        # They add a byte every 2 s until the service ends them. Their messages are cut 30 s after
        # their first byte; the close frame goes out with the next bytes that the service reads
        # (a page that sends none is let go 5 s later without one).
        frames = [Frames(ws) for ws, _ in holders]
        closed = [None] * len(holders)
        sent = [first for _, first in holders]
        deadline = max(sent) + give_up(READ_LIMIT)
        while None in closed and time.monotonic() < deadline:
            for i, (ws, _) in enumerate(holders):
                if closed[i] is None and time.monotonic() - sent[i] >= 2:
                    try:
                        ws.sock.sendall(TRICKLE)
                    except OSError:  # ended; the read below tells how
                        pass
                    sent[i] = time.monotonic()
            waiting = [i for i in range(len(holders)) if closed[i] is None]
            ready = [i for i in waiting if frames[i].ready()]
            if not ready:
                readable = select.select([frames[i].sock for i in waiting], [], [], 0.5)[0]
                ready = [i for i in waiting if frames[i].sock in readable]
            for i in ready:
                closed[i] = (frames[i].close_code(timeout=5), time.monotonic() - holders[i][1])
        # Each held message is cut 30 s after its first byte, whatever it still sends.
        assert None not in closed, "still held %g s after the first byte: %s" % (give_up(READ_LIMIT), closed)
        assert [code for code, _ in closed] == [1008, 1008], closed
        assert all(29 <= after < limit_bound(READ_LIMIT) for _, after in closed), closed
        for (ws, _), f in zip(holders, frames):
            try:
                ws.sock.sendall(CLOSE_REPLY)
            except OSError:
                pass
            assert f.ended(), "a held connection was not ended after its close frame"
        # The allowance is back: a fresh page's 10 MiB message is answered.
        fresh = ws_connect(port, timeout=60)
        assert send_frame(fresh, client_frame(b"GetVersion?x=" + b"y" * (10 * MiB))) == b"GetVersion:1001"
    finally:
        fresh.sock.close()
        for ws, _ in holders:
            ws.sock.close()
    assert svc.stop() == 0
