"""Card work runs on one card worker: no I/O thread waits on a card, card calls are served
first come first served, answers keep their order, and a stop does not wait for a card that
never answers."""
import json
import re
import signal
import socket
import threading

import pytest

from tavolu_service import (HOME, READ_11, READ_24, SELECT, VERSION_BODY, CardService, health_card, make_docroot,
                            personal_record, read_answer, read_until_end, request, ws_ask, ws_connect)
from vcard import OK


def numbered_card(count=400):
    """A health card whose n-th personal-data read (from 1) carries the card number n, so that
    every answer tells which card job made it."""
    card = health_card()
    card.answer(READ_11, *[personal_record(card_no=b"%012d" % n) + OK for n in range(1, count + 1)])
    return card


@pytest.fixture
def service(pcsc_rig, service_factory, tmp_path):
    make_docroot(tmp_path)
    return CardService(service_factory, tmp_path, pcsc_rig.env, websocket=True)


def test_a_silent_card_holds_no_io_thread_and_no_stop(pcsc_rig, service):
    card = pcsc_rig.insert(0, health_card())
    card.stop_answering()
    card.clear_log()
    # More card requests than the service has I/O threads (14).
    waiting = []
    for _ in range(20):
        sock = service.connect("http")
        sock.sendall(request("/api/GetBasic"))
        waiting.append(sock)
    try:
        assert card.wait_log(lambda log: ("apdu", SELECT) in log, timeout=20), "the card never got its first command"

        # Each answer below must come while the card stays silent: an I/O thread held by the
        # card would hold its answers until the stop, so the read's own timeout ends the test.
        http_conns = [service.connect("http") for _ in range(2)]
        https_conns = [service.connect("https") for _ in range(2)]
        ws = ws_connect(service.websocket)
        try:
            for i in range(200):
                kind = i % 5
                if kind == 4:
                    assert ws_ask(ws, "GetVersion") == (False, b"GetVersion:1001")
                else:
                    sock = (http_conns if kind < 2 else https_conns)[i % 2]
                    target = "/api/GetVersion" if kind % 2 == 0 else "/index.html"
                    sock.sendall(request(target))
                    head, body, rest = read_answer(sock)
                    assert rest == b""
                    assert head.startswith("HTTP/1.1 200 OK\r\n"), head
                    assert body == (VERSION_BODY if target == "/api/GetVersion" else HOME)
        finally:
            for sock in http_conns + https_conns:
                sock.close()
            ws.close()
        # The card calls still wait: the answers above came beside a card that had not answered.
        for sock in waiting:
            sock.setblocking(False)
            with pytest.raises(BlockingIOError):
                sock.recv(1)

        # A stop that waited for the card job, or for these connections (an answer they are owed
        # has no limit), would never end; the stop leaves the job behind after a second.
        assert service.svc.stop(signal.SIGTERM, timeout=30) == 0
        assert "card worker joined" not in service.svc.output()
        for port in (service.http, service.https, service.websocket):
            with pytest.raises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=2).close()
    finally:
        for sock in waiting:
            sock.close()


def test_card_calls_are_served_in_arrival_order(pcsc_rig, service):
    pcsc_rig.insert(0, numbered_card())
    connections, calls = 4, 25
    job_of = {}
    errors = []

    def run(c):
        try:
            with service.connect("http") as sock:
                for n in range(calls):
                    sock.sendall(request("/api/GetBasic?c=%d&n=%d" % (c, n)))
                    _, body, rest = read_answer(sock)
                    assert rest == b""
                    answer = json.loads(body)
                    assert answer["result"] == "0000", answer
                    job_of[(c, n)] = int(answer["card_no"])
        except Exception as e:  # noqa: BLE001  (reported below)
            errors.append(repr(e))

    threads = [threading.Thread(target=run, args=(c,)) for c in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors, errors
    assert sorted(job_of.values()) == list(range(1, connections * calls + 1))

    # The order in which the router took the requests, from its debug records.
    assert service.svc.stop() == 0
    arrived = [(int(c), int(n)) for c, n in
               re.findall(r"req\.target:/api/GetBasic\?c=(\d+)&n=(\d+)", service.svc.output())]
    assert sorted(arrived) == sorted(job_of)
    arrival = {call: i for i, call in enumerate(arrived)}
    # Each connection has one call outstanding at a time, so in arrival order a call waits behind
    # at most the three calls of the others. The router logs a request on its I/O thread just
    # before queueing it, so on a busy machine the other connections' calls (at most one each)
    # may be logged after it and still be queued before it; more overtaking than that is unfair.
    overtakes = 0
    for call in job_of:
        overtaken = sum(1 for other in job_of if arrival[other] > arrival[call] and job_of[other] < job_of[call])
        assert overtaken <= connections - 1, (call, overtaken)
        overtakes += overtaken
    # Such near-ties are rare; a lock that lets some connections pass again and again is not.
    assert overtakes <= connections * calls // 4, overtakes


def test_pipelined_card_and_other_requests_keep_their_order(pcsc_rig, service):
    pcsc_rig.insert(0, numbered_card())
    targets = ["/api/GetBasic", "/api/GetVersion", "/index.html", "/api/GetCardStatus.bmp", "/api/GetVersion",
               "/api/GetBasic", "/api/GetRandom", "/api/GetBasic"]
    with service.connect("http") as sock:
        sock.sendall(b"".join(request(t) for t in targets))
        pending, answers = b"", []
        for _ in targets:
            head, body, pending = read_answer(sock, pending)
            answers.append(body)
    card_numbers = []
    for target, body in zip(targets, answers):
        if target == "/api/GetBasic":
            card_numbers.append(json.loads(body)["card_no"])
        elif target == "/api/GetCardStatus.bmp":
            card_numbers.append(json.loads(body[58:].rstrip(b"\x00"))["card_no"])
        elif target == "/api/GetVersion":
            assert body == VERSION_BODY
        elif target == "/index.html":
            assert body == HOME
        else:
            assert re.fullmatch(rb'\{\n    "result": "0000",\n    "random": "[0-9]{16}"\n\}\n', body), body
    assert card_numbers == ["%012d" % n for n in range(1, 5)]

    ws = ws_connect(service.websocket)
    try:
        messages = ["GetBasic", "GetVersion", "GetBasic?x=1", "GetRandom", "Nothing", "GetBasic", "GetVersion",
                    "GetBasic"]
        for m in messages:
            ws.send(m)
        replies = [ws.recv() for _ in messages]
    finally:
        ws.close()
    numbers = []
    for m, reply in zip(messages, replies):
        if m.startswith("GetBasic"):
            assert reply.startswith("GetBasic:"), reply
            numbers.append(reply[len("GetBasic:"):].split(",")[0])
        elif m == "GetVersion":
            assert reply == "GetVersion:1001"
        elif m == "GetRandom":
            assert re.fullmatch(r"GetRandom:[0-9]{16}", reply), reply
        else:
            assert reply == "9999"
    assert numbers == ["%012d" % n for n in range(5, 9)]


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("closing", ["Connection: close", "HTTP/1.0"])
def test_nothing_behind_a_closing_answer_is_run(pcsc_rig, service, scheme, closing):
    card = pcsc_rig.insert(0, health_card())
    card.clear_log()
    if closing == "HTTP/1.0":
        first = request("/api/GetVersion", version="1.0")
    else:
        first = request("/api/GetVersion", closing)
    with service.connect(scheme) as sock:
        sock.sendall(first + request("/api/GetBasic") + request("/api/GetBasic"))
        head, body, rest = read_answer(sock)
        assert body == VERSION_BODY
        # Then the end of the connection, and nothing more.
        rest += read_until_end(sock, reset_ends=True)
        assert rest == b""
    # A card call on a new connection is the card's first: nothing was queued before it.
    _, body = service.get("/api/GetBasic", scheme)
    assert json.loads(body)["result"] == "0000"
    assert card.commands == [SELECT, READ_11, READ_24]
