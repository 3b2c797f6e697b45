"""How HTTP and HTTPS connections end: a bad request ends reading, not the answers owed in front
of it; a request that trickles in beside a card answer still has its read limit; a client that
keeps its socket after a closing answer is let go, also one that keeps sending; a chunk line
that never ends is a bad request; a byte of urgent data is no reset; and a stop ends the service
whatever its connections are doing."""
import concurrent.futures
import hashlib
import socket
import ssl
import time

import pytest

from tavolu_service import (CLOSE_LIMIT, ENDLESS_LINES, READ_LIMIT, VERSION_BODY, CardService, Conn, flood, give_up,
                            health_card, holds_connection, limit_bound, make_docroot, request, result_only,
                            stop_in_time, tcp_end, wait_until, write_big)
from test_gone_clients import no_pcsc_service, socket_count  # noqa: F401  (a fixture)
from test_limits import MiB, RssGuard, rss

ENCRYPT_PWD = request("/api/EncryptPwd", "Content-Type: application/json", method="POST", body=b'{"pwd":"secret1"}')
# The card call's answer when no PC/SC service can be reached.
NO_CARD_SERVICE = result_only("8013")
GARBAGE = b"GARBAGE\r\n\r\n"
OVERSIZED_BODY = request("/api/GetVersion", method="POST", body=b"x" * 20000)
BIG_SIZE = 4 * 1024 * 1024


def open_conn(service, scheme, timeout=20.0):
    """A client connection; over TLS an end without close_notify raises SSLEOFError, so that
    how the connection ended shows."""
    if scheme == "https":
        return Conn.tls(service.https, timeout=timeout)
    return Conn.plain(service.http, timeout=timeout)


def end_of(conn):
    """How the service ends the connection, read with the socket's time-out: "eof" (TCP end),
    "close_notify" (TLS), "truncated" (TCP end without close_notify), "reset"; "data" when
    anything but the end comes first."""
    if conn.buf:
        return "data"
    tls = isinstance(conn.sock, ssl.SSLSocket)
    try:
        rest = conn.sock.recv(1 << 16)
    except ssl.SSLZeroReturnError:
        return "close_notify"
    except ssl.SSLEOFError:
        return "truncated"
    except ConnectionResetError:
        return "reset"
    if rest:
        return "data"
    return "close_notify" if tls else "eof"


# What a reading client sees when the service ends a connection after its answers.
ORDERLY_END = {"http": "eof", "https": "close_notify"}


def server_port(service, scheme):
    return service.https if scheme == "https" else service.http


def assert_alive(service):
    assert service.svc.proc.poll() is None, "service died (%s): %s" % (service.svc.proc.returncode,
                                                                      service.svc.output()[-3000:])


def card_then_file(folder):
    return ENCRYPT_PWD + request("/a.txt"), [("200", NO_CARD_SERVICE), ("200", b"alpha")]


def big_file(folder):
    digest = write_big(folder, "big.bin", BIG_SIZE)
    return request("/big.bin"), [("200", digest)]


# (sequence in front of the bad request, bad request, rounds): the crash of a freed answer came
# within 1 to 11 connections.
SEQUENCES = [
    (card_then_file, GARBAGE, 12),
    (card_then_file, OVERSIZED_BODY, 12),
    (big_file, GARBAGE, 3),
    (big_file, OVERSIZED_BODY, 3),
]


def body_or_digest(body):
    return body if len(body) < 1000 else hashlib.sha256(body).hexdigest()


def answers_read(conn, count):
    """Up to count answers read whole, as (status code, body or its digest); what ended the
    reading early takes the place of the rest."""
    got = []
    for _ in range(count):
        try:
            status, _, body = conn.read_answer()
        except (EOFError, OSError) as e:
            got.append(repr(e))
            break
        got.append((status.split(" ")[1], body_or_digest(body)))
    return got


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("owed,bad,rounds", SEQUENCES,
                         ids=["card-file-garbage", "card-file-oversized", "big-file-garbage", "big-file-oversized"])
def test_answers_owed_in_front_of_a_bad_request_arrive_before_the_end(no_pcsc_service, tmp_path, scheme, owed, bad,
                                                                      rounds):
    service = no_pcsc_service
    sent, expected = owed(str(tmp_path))
    for n in range(rounds):
        conn = open_conn(service, scheme)
        try:
            conn.send(sent + bad)
            assert answers_read(conn, len(expected)) == expected, "round %d" % n
            # Nothing for the bad request, then the service's end of the connection.
            assert end_of(conn) == ORDERLY_END[scheme], "round %d" % n
        finally:
            conn.close()
        assert_alive(service)
    stop_in_time(service.svc)


def dribbling_client(service, scheme):
    """A card call answered at once; the next request comes one byte at a time for 30 ms while
    its answer comes back, then the client falls silent. Returns (seconds from the answer to the
    end of the connection, how it ended)."""
    conn = open_conn(service, scheme, timeout=give_up(READ_LIMIT))
    try:
        conn.send(ENCRYPT_PWD)
        partial = request("/a.txt")[:-4]
        stop = time.monotonic() + 0.03
        for i in range(len(partial)):
            if time.monotonic() >= stop:
                break
            conn.send(partial[i:i + 1])
            time.sleep(0.001)
        status, _, body = conn.read_answer()
        assert body == NO_CARD_SERVICE, body
        answered = time.monotonic()
        try:
            how = end_of(conn)
        except socket.timeout:
            how = "still open"
        return time.monotonic() - answered, how
    finally:
        conn.close()


def test_a_request_trickling_in_beside_a_card_answer_keeps_its_read_limit(no_pcsc_service):
    service = no_pcsc_service
    pid = service.svc.proc.pid
    service.get("/a.txt")
    idle = socket_count(pid)
    schemes = ["http", "https"] * 8
    with concurrent.futures.ThreadPoolExecutor(len(schemes)) as pool:
        ends = list(pool.map(lambda scheme: dribbling_client(service, scheme), schemes))
    # The half-read request gets no answer: the read's limit ends the connection, 30 s after the
    # card answer left.
    for scheme, (after, how) in zip(schemes, ends):
        assert how in ("eof", "close_notify", "truncated", "reset"), (scheme, after, how)
        assert 25 < after < limit_bound(READ_LIMIT), (scheme, after, how)
    assert wait_until(lambda: socket_count(pid) <= idle, timeout=10), "%d sockets, %d idle" % (socket_count(pid), idle)
    assert_alive(service)
    stop_in_time(service.svc)


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_a_client_that_keeps_its_socket_after_a_closing_answer_is_let_go(no_pcsc_service, scheme):
    service = no_pcsc_service
    pid = service.svc.proc.pid
    service.get("/a.txt")
    idle = socket_count(pid)
    conns = []
    try:
        for closing in [request("/a.txt", "Connection: close"), request("/a.txt", version="1.0")] * 2:
            conn = open_conn(service, scheme, timeout=10)
            conn.send(closing)
            assert conn.read_answer()[2] == b"alpha"
            conns.append(conn)
        # The service shuts its side (the client keeps its own open and sends nothing) ...
        answered = time.monotonic()
        for conn in conns:
            assert end_of(conn) == ORDERLY_END[scheme]
        # ... and lets the connection go within its close limit.
        ports = [conn.sock.getsockname()[1] for conn in conns]
        held = lambda: [p for p in ports if holds_connection(pid, server_port(service, scheme), p)]  # noqa: E731
        assert wait_until(lambda: not held(), timeout=give_up(CLOSE_LIMIT)), "still held: %s" % held()
        let_go = time.monotonic() - answered
        assert let_go < limit_bound(CLOSE_LIMIT), "let go %.1f s after the answers" % let_go
        assert wait_until(lambda: socket_count(pid) <= idle, timeout=10), "%d sockets, %d idle" % (socket_count(pid),
                                                                                                   idle)
    finally:
        for conn in conns:
            conn.close()
    assert_alive(service)
    stop_in_time(service.svc)


# ==== clients that never stop sending ==========================================================

# What a client sends, in writes of 64 KiB, once the service is ending the connection.
FLOOD = b"x" * 65536
# How long a client floods before the test gives up on the service letting it go: closing lasts
# the close limit whatever the client sends.
FLOOD_SECONDS = give_up(CLOSE_LIMIT)
# Far above what the service may hold, but a service that keeps what it reads meets it within
# seconds, long before it would take the machine's memory. (AddressSanitizer's quarantine may
# hold up to 256 MiB of freed blocks.)
GROWTH_LIMIT = 512 * MiB


def answers_in(received):
    """The whole answers in what a client received, as (status code, body or its digest); bytes
    that are no whole answer end the list."""
    conn = Conn.received(received)
    out = []
    while conn.buf:
        left = len(conn.buf)
        try:
            status, _, body = conn.read_answer()
        except EOFError:
            out.append("%d bytes of no whole answer" % left)
            break
        out.append((status.split(" ")[1], body_or_digest(body)))
    return out


def check_let_go(end, scheme, expected, since, what):
    """A flooding client got the answers it was owed, then the service's orderly end, and the
    connection closed within the close limit of `since` (the last answer's arrival, or the moment
    the request had been sent when nothing was owed)."""
    assert answers_in(end.received) == expected, what
    assert end.read_end == ORDERLY_END[scheme], "%s: ended by %s (%s)" % (what, end.read_end, end.failure)
    if expected:
        since = end.last_data_at
    assert end.failed_at is not None, "%s: still open %.1f s after the end" % (what, time.monotonic() - since)
    closed = end.failed_at - since
    assert closed < limit_bound(CLOSE_LIMIT), "%s: closed %.1f s after the end" % (what, closed)


@pytest.fixture
def health_card_service(pcsc_rig, service_factory, tmp_path):
    """The service with a health card in its reader, which answers at once until told otherwise."""
    make_docroot(tmp_path)
    service = CardService(service_factory, tmp_path, pcsc_rig.env)
    card = pcsc_rig.insert(0, health_card())
    return service, card


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("line", sorted(ENDLESS_LINES))
@pytest.mark.parametrize("owed", ["nothing-owed", "card-owed"])
def test_an_endless_chunk_line_is_a_bad_request(health_card_service, scheme, line, owed):
    service, card = health_card_service
    pid = service.svc.proc.pid
    sent, expected = b"", []
    if owed == "card-owed":
        _, basic = service.get("/api/GetBasic")
        assert b'"result": "0000"' in basic, basic
        # The card answer comes while the client floods, long after the service has met the
        # line: the service reads nothing meanwhile, and writes the answers once it is there.
        card.answer_after(0.3)
        sent = request("/a.txt") + request("/api/GetBasic")
        expected = [("200", b"alpha"), ("200", basic)]
    first, more = ENDLESS_LINES[line]
    guard = RssGuard(pid, rss(pid) + GROWTH_LIMIT)
    conn = open_conn(service, scheme)
    try:
        conn.send(sent + first)
        sent_at = time.monotonic()
        end, = flood([conn.sock], more, FLOOD_SECONDS, stop=guard)
    finally:
        conn.close()
    assert not guard.grown, "the service grew by more than %d MiB" % (GROWTH_LIMIT // MiB)
    check_let_go(end, scheme, expected, sent_at, line)
    assert service.exchange(request("/api/GetVersion"), scheme)[1] == VERSION_BODY
    assert_alive(service)
    stop_in_time(service.svc)


# What ends the reading, and the answers owed in front of it.
CLOSINGS = {
    "connection-close": (request("/a.txt", "Connection: close"), [("200", b"alpha")]),
    "http-1.0": (request("/a.txt", version="1.0"), [("200", b"alpha")]),
    "oversized-header": (request("/a.txt", "X-Pad: " + "p" * 9000), []),
}


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("closing", sorted(CLOSINGS))
def test_a_client_that_keeps_sending_after_the_end_is_let_go(no_pcsc_service, scheme, closing):
    service = no_pcsc_service
    pid = service.svc.proc.pid
    sent, expected = CLOSINGS[closing]
    conns = [open_conn(service, scheme) for _ in range(3)]
    guard = RssGuard(pid, rss(pid) + GROWTH_LIMIT)
    try:
        for conn in conns:
            conn.send(sent)
        sent_at = time.monotonic()
        ends = flood([conn.sock for conn in conns], FLOOD, FLOOD_SECONDS, stop=guard)
    finally:
        for conn in conns:
            conn.close()
    for n, end in enumerate(ends):
        check_let_go(end, scheme, expected, sent_at, "client %d" % n)
    assert service.exchange(request("/api/GetVersion"), scheme)[1] == VERSION_BODY
    assert_alive(service)
    stop_in_time(service.svc)


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_an_urgent_byte_is_no_reset(no_pcsc_service, tmp_path, scheme):
    service = no_pcsc_service
    digest = write_big(str(tmp_path), "big.bin", BIG_SIZE)
    conn = open_conn(service, scheme)
    try:
        # The last request closes: reading has ended, and only the watch for a reset looks at the
        # socket while the answers wait for the client.
        conn.send(request("/big.bin") * 2 + request("/big.bin", "Connection: close"))
        stuck_write(service, scheme, conn)
        # Below TLS, as a local program sends it: the service's socket takes it out of band.
        socket.socket.send(conn.sock, b"!", socket.MSG_OOB)
        assert answers_read(conn, 3) == [("200", digest)] * 3
        assert end_of(conn) == ORDERLY_END[scheme]
    finally:
        conn.close()
    assert_alive(service)
    stop_in_time(service.svc)


# ==== a stop while connections are held ========================================================
# Each state returns its connection once the service is in it.

def accepted(service, scheme, conn):
    pid, port = service.svc.proc.pid, server_port(service, scheme)
    assert wait_until(lambda: holds_connection(pid, port, conn.sock.getsockname()[1]), timeout=10)
    return conn


def stuck_write(service, scheme, conn):
    """Waits until the service's end of the connection holds bytes the client does not take."""
    port, client = server_port(service, scheme), conn.sock.getsockname()[1]
    assert wait_until(lambda: (tcp_end(port, client) or (0,))[0] > 0, timeout=10), "no write is stuck"
    return conn


def idle_connection(service, scheme):
    return accepted(service, scheme, open_conn(service, scheme))


def half_sent_request(service, scheme):
    conn = open_conn(service, scheme)
    conn.send(request("/a.txt")[:20])
    return accepted(service, scheme, conn)


def full_queue_unread(service, scheme):
    """More big answers than the queue holds, none read: reading paused, a write stuck."""
    conn = open_conn(service, scheme)
    conn.send(request("/big.bin") * 10)
    return stuck_write(service, scheme, conn)


def closing_answer_kept(service, scheme):
    """A closing answer read and the service's end of the connection seen; the client keeps its
    socket and answers nothing."""
    conn = open_conn(service, scheme)
    conn.send(request("/a.txt", "Connection: close"))
    assert conn.read_answer()[2] == b"alpha"
    assert end_of(conn) == ORDERLY_END[scheme]
    return conn


def bad_request_behind_unread_answers(service, scheme):
    """Reading has ended on a bad request; the big answers in front of it are not read."""
    conn = open_conn(service, scheme)
    conn.send(request("/big.bin") * 3 + GARBAGE)
    return stuck_write(service, scheme, conn)


def card_answer_owed(service, scheme):
    """A card call the card never answers."""
    conn = open_conn(service, scheme)
    conn.send(request("/api/GetBasic"))
    return accepted(service, scheme, conn)


def card_answer_owed_half_closed(service, scheme):
    """The same, and the client has ended its sending side (by TCP only, under TLS too)."""
    conn = card_answer_owed(service, scheme)
    socket.socket.shutdown(conn.sock, socket.SHUT_WR)
    return conn


def stop_while_held(service, scheme, state, limit=None, card=None):
    """Three connections in the state, another served beside the first two, then SIGTERM. The
    third is made last, so that the limit that would end it (none while a card answer is owed)
    begins as late as it can: a stop that waited for it would end no sooner than that limit after
    the third was begun."""
    conns = []
    try:
        for _ in range(2):
            conns.append(state(service, scheme))
        _, body = service.exchange(request("/api/GetVersion"), scheme)
        assert body == VERSION_BODY
        since = time.monotonic()
        conns.append(state(service, scheme))
        if card:
            assert card.wait_log(lambda log: any(kind == "apdu" for kind, _ in log), timeout=20), \
                "the card never got a command"
        assert_alive(service)
        stop_in_time(service.svc, (since, limit, "the last connection's start") if limit else None)
    finally:
        for conn in conns:
            conn.close()


# Each state, and the limit of the service's that would end such a connection: the read limit
# (for TLS the handshake's, of the same length), a stuck write's, or the close limit once the
# service has sent its end.
STATES = [(idle_connection, READ_LIMIT), (half_sent_request, READ_LIMIT), (full_queue_unread, READ_LIMIT),
          (closing_answer_kept, CLOSE_LIMIT), (bad_request_behind_unread_answers, READ_LIMIT)]


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("state,limit", STATES, ids=[s.__name__ for s, _ in STATES])
def test_a_stop_ends_the_service_whatever_its_connections_do(no_pcsc_service, tmp_path, scheme, state, limit):
    write_big(str(tmp_path), "big.bin", BIG_SIZE)
    stop_while_held(no_pcsc_service, scheme, state, limit)


CARD_STATES = (card_answer_owed, card_answer_owed_half_closed)


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("state", CARD_STATES, ids=[s.__name__ for s in CARD_STATES])
def test_a_stop_ends_the_service_while_card_answers_are_owed(pcsc_rig, service_factory, tmp_path, scheme, state):
    make_docroot(tmp_path)
    service = CardService(service_factory, tmp_path, pcsc_rig.env)
    card = pcsc_rig.insert(0, health_card())
    card.stop_answering()
    card.clear_log()
    stop_while_held(service, scheme, state, card=card)
