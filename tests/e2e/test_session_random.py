"""Many HTTP and HTTPS clients at once, each pipelining a random mix of requests and then acting
at random, beside a card whose answers take a random time: the service never dies, every client
that reads gets every answer it is owed, whole and in order, and then the end of the connection;
the service lets every connection go within its limits, also one whose client never stops
sending; and a stop at a random moment ends it.

The run prints its seed; TAVOLU_SEED=<seed> replays it."""
import concurrent.futures
import hashlib
import os
import random
import re
import socket
import time

import pytest

from tavolu_service import (CLOSE_LIMIT, ENDLESS_LINES, READ_LIMIT, VERSION_BODY, Conn, WebService, flood, give_up,
                            health_card, limit_bound, make_docroot, request, stop_in_time, wait_until, write_big)
from test_card_faults import SANITIZER_MARKS
from test_gone_clients import reset, socket_count
from test_limits import MiB, RssGuard, rss
from test_session_ends import ENCRYPT_PWD, FLOOD, GARBAGE, ORDERLY_END, assert_alive, end_of, open_conn

CLIENTS = 60
STOP_CLIENTS = 24
BIG_SIZE = 1024 * 1024
# A client that reads nothing more is let go after the read limit (30 s) and the close limit
# (5 s) at most; the rest is room for a busy machine.
LET_GO_BUDGET = 50.0
# A client that keeps sending is let go at the close limit after the service's end of the
# connection. It gives up after FLOOD_SECONDS (its card answers may wait for many others, and a
# close limit that never fires must show as such), and every flood stops once the service has
# grown by GROWTH_LIMIT (AddressSanitizer's quarantine may hold up to 256 MiB of freed blocks).
FLOOD_SECONDS = max(45.0, give_up(CLOSE_LIMIT))
GROWTH_LIMIT = 512 * MiB
# An endless chunk line is sent this far at once: past the largest request the service reads.
ENDLESS_START = 24 * 1024

NORMAL, CLOSING, BAD = "normal", "closing", "bad"

# name: (weight, request, role); the answer a NORMAL or CLOSING request is owed is the one its
# request gets alone on a fresh connection.
KINDS = {
    "version": (3, request("/api/GetVersion"), NORMAL),
    "basic": (2, request("/api/GetBasic"), NORMAL),
    "encrypt": (1, ENCRYPT_PWD, NORMAL),
    "small": (3, request("/a.txt"), NORMAL),
    "big": (1, request("/big.bin"), NORMAL),
    "head": (1, request("/big.bin", method="HEAD"), NORMAL),
    "missing": (1, request("/none.txt"), NORMAL),
    "close": (1, request("/a.txt", "Connection: close"), CLOSING),
    "close-card": (0.5, request("/api/GetBasic", "Connection: close"), CLOSING),
    "http10": (0.5, request("/b.txt", version="1.0"), CLOSING),
    "garbage": (0.4, GARBAGE, BAD),
    "bad-header": (0.3, b"GET /a.txt HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", BAD),
    "big-header": (0.3, request("/a.txt", "X-Pad: " + "p" * 9000), BAD),
    "big-body": (0.3, request("/api/GetVersion", method="POST", body=b"b" * 20000), BAD),
}
# A chunk line that never ends: its start, and what follows it for as long as the client floods.
# Nothing after it can be a request of its own, so it ends a client's list.
ENDLESS = {"endless-" + line: more for line, (_, more) in ENDLESS_LINES.items()}
KINDS.update({"endless-" + line: (0.2, first + more[:ENDLESS_START], BAD)
              for line, (first, more) in ENDLESS_LINES.items()})
NAMES = sorted(KINDS)
# The most of a kind that one client sends.
BIG_ONES = {"big": 2, "big-body": 1, "big-header": 1}
WEIGHTS = [KINDS[n][0] for n in NAMES]

# What a client does after sending its requests.
ACTIONS = ["read", "read", "read", "half-close", "half-close", "reset", "reset", "read-nothing", "read-then-silent",
           "flood", "flood"]


def owed(kinds, flood_after=False):
    """The answers the service owes for a pipelined mix: those in front of the first bad request,
    or in front of and including the first closing one; and whether the service then ends the
    connection. What a flood sends after the mix is a bad request of its own."""
    out = []
    for kind in kinds:
        role = KINDS[kind][2]
        if role == BAD:
            return out, True
        out.append(kind)
        if role == CLOSING:
            return out, True
    return out, flood_after


def summary(status, head, body):
    """What is compared of an answer: its status code, Content-Length and body (or the body's
    digest, for a big one). An encrypted password differs each time (its IV is random)."""
    length = [v for k, v in head if k.lower() == "content-length"]
    body = re.sub(rb'"enc_pwd": "[0-9A-F]+"', lambda m: b'"enc_pwd": "%d hex digits"' % (len(m.group(0)) - 12), body)
    digest = body if len(body) < 1000 else hashlib.sha256(body).hexdigest()
    return status.split(" ")[1], length, digest


def read_one(conn, kind):
    status, head, body = conn.read_answer(head=kind == "head")
    return summary(status, head, body)


def references(service):
    """Each kind's answer, alone on a connection of its own; and its length on the wire."""
    refs = {}
    for kind in NAMES:
        weight, sent, role = KINDS[kind]
        if role == BAD:
            continue
        conn = open_conn(service, "http", timeout=30)
        try:
            conn.send(sent)
            head_text = conn.read_head()
            conn.buf[:0] = head_text.encode("latin-1") + b"\r\n\r\n"
            status, head, body = conn.read_answer(head=kind == "head")
            refs[kind] = (summary(status, head, body), len(head_text) + 4 + len(body))
        finally:
            conn.close()
    return refs


def make_client(rng):
    scheme = rng.choice(["http", "https"])
    count = rng.randint(1, 12)
    kinds = []
    for _ in range(count):
        kind = rng.choices(NAMES, WEIGHTS)[0]
        # Few big ones: what the service leaves unread behind a bad request must fit in the
        # socket buffers, or the client's own send would wait for the end of the connection.
        if kinds.count(kind) >= BIG_ONES.get(kind, count):
            kind = "small"
        kinds.append(kind)
        if kind in ENDLESS:
            break
    return {"scheme": scheme, "kinds": kinds, "action": rng.choice(ACTIONS), "seed": rng.randrange(1 << 30)}


def flooding_client(conn, refs, spec, expected, guard):
    """Keeps sending, while reading, after the requests: an endless line goes on, anything else
    is a flood of 64 KiB writes. Returns what went wrong."""
    last = spec["kinds"][-1]
    start = time.monotonic()
    end, = flood([conn.sock], ENDLESS.get(last, FLOOD), FLOOD_SECONDS, stop=guard)
    if guard.grown:
        return ["flood stopped: the service had grown by more than %d MiB" % (GROWTH_LIMIT // MiB)]
    got = Conn.received(end.received)
    for n, kind in enumerate(expected):
        try:
            answer = read_one(got, kind)
        except EOFError:
            return ["answer %d (%s) not whole: %d bytes" % (n, kind, len(got.buf))]
        if answer != refs[kind][0]:
            return ["answer %d (%s): %r, not %r" % (n, kind, answer, refs[kind][0])]
    if got.buf or end.read_end != ORDERLY_END[spec["scheme"]]:
        return ["after the answers owed: %d bytes more, then %s (%s)" % (len(got.buf), end.read_end, end.failure)]
    since = end.last_data_at or start
    if end.failed_at is None or end.failed_at - since > limit_bound(CLOSE_LIMIT):
        return ["flooding client still open %.1f s after the end" % (time.monotonic() - since)]
    return []


def run_client(service, refs, spec, held, guard):
    """Plays one client; returns what went wrong (nothing when all is well). A client that keeps
    its socket adds it to `held`."""
    rng = random.Random(spec["seed"])
    action = spec["action"]
    expected, ends = owed(spec["kinds"], flood_after=action == "flood")
    problems = []
    conn = None
    try:
        conn = open_conn(service, spec["scheme"], timeout=give_up(READ_LIMIT))
        conn.send(b"".join(KINDS[k][1] for k in spec["kinds"]))
        if action == "half-close":
            # Under TLS by TCP alone: TLS 1.2 has no half-close of its own.
            socket.socket.shutdown(conn.sock, socket.SHUT_WR)
        if action == "reset":
            total = sum(refs[k][1] for k in expected)
            want = rng.randint(0, max(0, total - 300))
            got = 0
            while got < want:
                chunk = conn.sock.recv(min(65536, want - got))
                if not chunk:
                    break
                got += len(chunk)
            reset(conn.sock)
            return problems
        if action == "read-nothing":
            held.append(conn)
            conn = None
            return problems
        if action == "flood":
            return flooding_client(conn, refs, spec, expected, guard)
        for n, kind in enumerate(expected):
            try:
                got = read_one(conn, kind)
            except (EOFError, OSError) as e:
                problems.append("answer %d (%s): %r" % (n, kind, e))
                return problems
            if got != refs[kind][0]:
                problems.append("answer %d (%s): %r, not %r" % (n, kind, got, refs[kind][0]))
                return problems
        if ends or action == "half-close":
            how = end_of(conn)
            # A TLS client that ended its TCP side cannot take part in the close_notify exchange.
            if how != ORDERLY_END[spec["scheme"]] and not (action == "half-close" and how == "truncated"):
                problems.append("ended by %s after the answers owed" % how)
        elif action == "read-then-silent":
            # Nothing more is owed and nothing comes: the read limit ends the connection.
            start = time.monotonic()
            try:
                how = end_of(conn)
            except socket.timeout:
                how = "still open"
            after = time.monotonic() - start
            if how not in ("eof", "close_notify", "truncated", "reset") or not 25 < after < limit_bound(READ_LIMIT):
                problems.append("silent client: %s after %.1f s" % (how, after))
    except Exception as e:  # noqa: BLE001  (reported with the seed)
        problems.append(repr(e))
    finally:
        if conn:
            conn.close()
    return problems


def run_clients(service, refs, specs, held, guard):
    with concurrent.futures.ThreadPoolExecutor(len(specs)) as pool:
        futures = [pool.submit(run_client, service, refs, spec, held, guard) for spec in specs]
        return [f.result(timeout=120) for f in futures]


@pytest.fixture
def card_service(pcsc_rig, service_factory, tmp_path):
    make_docroot(tmp_path)
    write_big(str(tmp_path), "big.bin", BIG_SIZE)
    service = WebService(service_factory, tmp_path, ["--DocRoot", "./web", "--MaxThreads", "4"], env=pcsc_rig.env)
    return service


def test_random_clients_get_what_they_are_owed(pcsc_rig, card_service):
    seed = int(os.environ.get("TAVOLU_SEED") or random.randrange(1 << 32))
    print("TAVOLU_SEED=%d" % seed)
    rng = random.Random(seed)
    service = card_service
    pid = service.svc.proc.pid

    card = pcsc_rig.insert(0, health_card())
    refs = references(service)
    assert refs["version"][0][2] == VERSION_BODY
    assert refs["small"][0][2] == b"alpha"
    card_pace = random.Random(rng.random())
    card.answer_after(lambda: card_pace.uniform(0.002, 0.05))
    idle = socket_count(pid)
    guard = RssGuard(pid, rss(pid) + GROWTH_LIMIT)

    specs = [make_client(rng) for _ in range(CLIENTS)]
    held = []
    try:
        results = run_clients(service, refs, specs, held, guard)
        served = time.monotonic()
        assert_alive(service)
        failed = [(i, spec, problems) for i, (spec, problems) in enumerate(zip(specs, results)) if problems]
        assert not failed, "seed %d: %s" % (seed, "\n".join(map(repr, failed)))
        # Every connection is let go, also those whose clients keep their sockets and say nothing.
        left = lambda: socket_count(pid)  # noqa: E731
        assert wait_until(lambda: left() <= idle, timeout=max(1.0, served + LET_GO_BUDGET - time.monotonic())), \
            "seed %d: %d sockets held, %d when idle" % (seed, left(), idle)
    finally:
        for conn in held:
            conn.close()

    # A stop at a random moment of another crowd.
    stop_specs = [make_client(rng) for _ in range(STOP_CLIENTS)]
    for spec in stop_specs:
        if spec["action"] == "read-then-silent":
            spec["action"] = "read-nothing"
    stop_held = []
    with concurrent.futures.ThreadPoolExecutor(1) as crowd:
        running = crowd.submit(run_clients, service, refs, stop_specs, stop_held, guard)
        time.sleep(rng.uniform(0.0, 1.0))
        try:
            # A wait for the close limit of a held connection is caught in test_session_ends, where
            # the stop comes at a known moment after the connection's start.
            stop_in_time(service.svc)
        finally:
            running.result(timeout=120)
            for conn in stop_held:
                conn.close()
    out = service.svc.output()
    reports = [mark for mark in SANITIZER_MARKS + ("ThreadSanitizer",) if mark in out]
    assert not reports, "seed %d: %s" % (seed, out[-5000:])
