"""Flow control of the secure-WebSocket port: a page that sends far more than it reads.

The run lives in a child process in a network namespace of its own with small TCP buffers: with
the machine's loopback buffers, which grow to megabytes, every reply would fit into the kernel and
the service's writes would never wait."""
import re
import select
import socket
import ssl
import time

import pytest
import websocket

from tavolu_service import in_private_network, tcp_end, websocket_service, ws_connect

SOCKET_BUFFER = 4096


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
    end = tcp_end(local_port, remote_port)
    assert end is not None, "connection not found"
    return end[1]


def test_many_replies_waiting_are_neither_lost_nor_reordered(tmp_path, private_tmp):
    """The page sends far more than the kernel buffers hold and reads nothing for a while: the
    service must stop reading rather than pile up replies, then answer every message in order,
    each in its own message's frame type."""
    reason = in_private_network(many_replies_of_a_service, (tmp_path,), socket_buffer=SOCKET_BUFFER)
    if reason:
        pytest.skip(reason)


def many_replies_of_a_service(folder):
    web = websocket_service(folder)
    try:
        many_replies(web.websocket)
    finally:
        assert web.stop() == 0


def many_replies(port):
    """One thread drives the TLS connection (without blocking), since a TLS connection cannot be
    used from two threads at once."""
    cycle = [("GetVersion", False, rb"GetVersion:1001"),
             ("GetRandom", True, rb"GetRandom:[0-9]{16}"),
             ("Nothing", False, rb"9999"),
             ("GetVersion?x", True, rb"GetVersion:1001")]
    count = 30000
    outgoing = b"".join(frame(text, binary) for text, binary, _ in
                        (cycle[i % len(cycle)] for i in range(count)))
    ws = ws_connect(port, sockopt=((socket.SOL_SOCKET, socket.SO_RCVBUF, 4096),))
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
        # Three quiet seconds count as stopped: a service that goes on reading drains them.
        samples, quiet = [], 12
        for _ in range(120):
            samples.append(unread_bytes(port, sock.getsockname()[1]))
            if samples[-1] == 0 or samples[-quiet:] == [samples[-1]] * quiet:
                break
            time.sleep(0.25)
        assert samples[-1] > 0 and samples[-quiet:] == [samples[-1]] * quiet, \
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
