"""Card answers and clients that go: every card reply arrives, in order, however fast the card
job ends; the card jobs of a client that has gone are dropped before they reach the card; and
no session or socket outlives its client."""
import concurrent.futures
import json
import os
import socket
import struct
import time

import pytest

from pcsc_rig import absent_env
from tavolu_service import SELECT, VERSION_BODY, CardService, health_card, make_docroot, read_answer, request, ws_connect
from test_connection_end import with_fd_limit


@pytest.fixture
def no_pcsc_service(service_factory, tmp_path):
    """The service with no PC/SC service to reach: every card job ends at once."""
    make_docroot(tmp_path)
    return CardService(service_factory, tmp_path, absent_env(str(tmp_path)), websocket=True)


def socket_count(pid):
    """The service's sockets. Each I/O thread makes its own poll descriptors when it first serves
    a connection, so the other descriptors grow during a test for reasons of their own."""
    count = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            count += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
        except FileNotFoundError:
            pass
    return count


def reset(sock):
    """Closes with a TCP reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def test_card_replies_that_come_at_once_keep_their_order(no_pcsc_service):
    service = no_pcsc_service
    cycle = ["EnCrypt?Pwd=12345", "GetVersion", "GetBasic"]
    # What each message gets, from a first connection.
    ws = ws_connect(service.websocket)
    try:
        expected = {}
        for m in cycle:
            ws.send(m)
            expected[m] = ws.recv()
    finally:
        ws.close()
    assert expected["GetVersion"] == "GetVersion:1001"
    assert expected["GetBasic"] != expected["GetVersion"]

    def websocket_client(_):
        ws = ws_connect(service.websocket, timeout=20)
        try:
            for i in range(300):
                m = cycle[i % len(cycle)]
                ws.send(m)
                reply = ws.recv()
                assert reply == expected[m], (i, m, reply)
        finally:
            ws.close()

    targets = ["/api/GetBasic", "/api/GetVersion", "/api/GetBasic?x=1", "/api/GetBasic"]

    def http_client(_):
        with service.connect("http") as sock:
            sock.settimeout(20)
            pending = b""
            for _ in range(40):
                # More than the answer queue holds, in one go.
                sock.sendall(b"".join(request(t) for t in targets * 3))
                for t in targets * 3:
                    head, body, pending = read_answer(sock, pending)
                    if t == "/api/GetVersion":
                        assert body == VERSION_BODY
                    else:
                        assert json.loads(body)["result"] != "0000", body

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        futures = [pool.submit(websocket_client, n) for n in range(12)]
        futures += [pool.submit(http_client, n) for n in range(4)]
        for future in futures:
            future.result(timeout=300)
    assert service.svc.stop() == 0


def pipelining_http_clients(service):
    """Ten connections that each pipeline a full queue of card calls; returns what resets them."""
    socks = []
    for _ in range(10):
        sock = service.connect("http")
        sock.sendall(request("/api/GetBasic") * 8)
        socks.append(sock)
    return lambda: [reset(s) for s in socks]


def websocket_clients(service):
    """Ten secure-WebSocket connections with card calls queued; returns what closes them (with
    a close frame, which the service reads while its queue has room)."""
    conns = []
    for _ in range(10):
        ws = ws_connect(service.websocket)
        for _ in range(6):
            ws.send("GetBasic")
        conns.append(ws)
    return lambda: [ws.close(timeout=5) for ws in conns]


@pytest.mark.parametrize("clients", [pipelining_http_clients, websocket_clients], ids=["http-reset", "websocket-close"])
def test_the_card_jobs_of_a_gone_client_are_dropped(pcsc_rig, service_factory, tmp_path, clients):
    make_docroot(tmp_path)
    service = CardService(service_factory, tmp_path, pcsc_rig.env, websocket=True)
    card = pcsc_rig.insert(0, health_card())
    card.answer_after(0.05)
    card.clear_log()

    close_all = clients(service)
    # Once the card works for them, the clients go.
    deadline = time.monotonic() + 20
    while SELECT not in card.commands:
        assert time.monotonic() < deadline, "the card never got a command"
        time.sleep(0.01)
    close_all()
    selects_at_leave = card.commands.count(SELECT)

    # A new page's call waits only for the job that runs and the few that had already started:
    # the card tells how many calls reached it, however slow the machine (a job of a gone client
    # that ran would be one more SELECT, and a card call more to wait for).
    _, body = service.get("/api/GetBasic")
    assert json.loads(body)["result"] == "0000", body
    # Its own SELECT included.
    selects = card.commands.count(SELECT) - selects_at_leave
    assert selects <= 4, "%d card calls after the clients left" % selects
    assert service.svc.stop() == 0


def test_sockets_of_clients_that_closed_after_a_card_answer_are_released(service_factory, tmp_path):
    make_docroot(tmp_path)
    service = with_fd_limit(1024, lambda: CardService(service_factory, tmp_path, absent_env(str(tmp_path))))
    pid = service.svc.proc.pid
    service.get("/api/GetBasic")
    idle = socket_count(pid)

    sent = []

    def card_call(_):
        # The client reads its answer and closes, as curl does, on a connection it could have kept.
        with service.connect("http") as sock:
            sock.settimeout(20)
            sent.append(time.monotonic())
            sock.sendall(request("/api/GetBasic"))
            _, body, _ = read_answer(sock)
            assert json.loads(body)["result"] != "0000"

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for future in [pool.submit(card_call, n) for n in range(600)]:
            future.result(timeout=120)

    # A socket that something other than its client holds goes at the earliest when a limit of
    # its connection ends it, and the shortest (5 s, closing) starts after its request was sent.
    # The count is read before the clock, so a count at idle seen in time was so in time.
    last = max(sent)
    while True:
        left = socket_count(pid)
        waited = time.monotonic() - last
        if left <= idle or waited >= 5.0:
            break
        time.sleep(0.05)
    assert left <= idle and waited < 5.0, "%d sockets (idle: %d) %.2f s after the last request was sent" % (
        left, idle, waited)
    assert service.svc.stop() == 0
