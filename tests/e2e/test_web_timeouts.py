"""The 30-second limits of plain HTTP and HTTPS, which take half a minute to show."""
import hashlib
import json
import socket
import ssl
import threading
import time

from tavolu_service import (READ_LIMIT, SELECT, CardService, Conn, give_up, health_card, limit_bound, make_docroot,
                            read_answer, request, web_service, write_big)

BIG_SIZE = 32 * 1024 * 1024


def test_plain_http_limits_each_read_and_each_write(service_factory, tmp_path):
    svc, http_port, ssl_port = web_service(service_factory, tmp_path)
    digest = write_big(str(tmp_path), "big.bin", BIG_SIZE)
    svc.wait_port(http_port)
    results = {}

    def idle_plain():
        # Sends nothing: closed after 30 s, without an answer.
        conn = Conn.plain(http_port, timeout=give_up(READ_LIMIT))
        start = time.monotonic()
        results["idle_closed"] = conn.closed_by_peer()
        results["idle_after"] = time.monotonic() - start
        conn.close()

    def idle_tls():
        # The same over HTTPS: closed after 30 s (by TCP, so without close_notify).
        conn = Conn.tls(ssl_port, timeout=give_up(READ_LIMIT))
        start = time.monotonic()
        try:
            results["tls_closed"] = conn.closed_by_peer()
        except ssl.SSLEOFError:
            results["tls_closed"] = not conn.buf
        results["tls_after"] = time.monotonic() - start
        conn.close()

    def late_long_answer():
        # The request comes 25 s into the first read's 30 s; its answer takes longer than the
        # 5 s left of that, because the client reads nothing for 10 s.
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.settimeout(20)
        sock.connect(("127.0.0.1", http_port))
        conn = Conn(sock)
        time.sleep(25)
        conn.send(request("/big.bin"))
        time.sleep(10)
        try:
            _, _, body = conn.read_answer()
            results["late_digest"] = hashlib.sha256(body).hexdigest()
        except (EOFError, OSError) as e:
            results["late_digest"] = repr(e)
        conn.close()

    threads = [threading.Thread(target=f) for f in (idle_plain, idle_tls, late_long_answer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=2 * give_up(READ_LIMIT))
    assert results["idle_closed"] and 28 < results["idle_after"] < limit_bound(READ_LIMIT), results
    assert results["tls_closed"] and 28 < results["tls_after"] < limit_bound(READ_LIMIT), results
    assert results["late_digest"] == digest


def test_a_connection_owed_a_card_answer_is_timed_only_once_it_is_answered(pcsc_rig, service_factory, tmp_path):
    """The card takes longer than the read limit: the waiting client is not dropped for being
    quiet, and its connection is closed when it stays quiet for the limit after the answer."""
    make_docroot(tmp_path)
    service = CardService(service_factory, tmp_path, pcsc_rig.env)
    card = pcsc_rig.insert(0, health_card())
    card.clear_log()
    card.answer_after(33)
    results = {}

    def client(scheme):
        sock = service.connect(scheme)
        sock.settimeout(give_up(READ_LIMIT))
        start = time.monotonic()
        try:
            sock.sendall(request("/api/GetBasic"))
            head, body, rest = read_answer(sock)
            answered = time.monotonic()
            assert rest == b"" and json.loads(body)["result"] == "0000", body
            try:
                closed = sock.recv(1) == b""
            except (ssl.SSLEOFError, ConnectionResetError):
                closed = True
            results[scheme] = (answered - start, time.monotonic() - answered, closed)
        except Exception as e:  # noqa: BLE001  (reported below)
            results[scheme] = repr(e)
        finally:
            sock.close()

    threads = [threading.Thread(target=client, args=(scheme,)) for scheme in ("http", "https")]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 20
    while SELECT not in card.commands:
        assert time.monotonic() < deadline, "the card never got a command"
        time.sleep(0.01)
    # Only the first command is slow.
    card.answer_after(0)
    for t in threads:
        t.join(timeout=120)
    for scheme in ("http", "https"):
        assert isinstance(results[scheme], tuple), results
        waited, quiet, closed = results[scheme]
        assert waited > 32 and closed, results
        assert 28 < quiet < limit_bound(READ_LIMIT), results
