"""What no client can make the service hold: memory after large WebSocket messages and for HTTP
requests whose chunk lines never end, descriptors under the desktop's default limit of open
files, and CPU for host names no host can have."""
import os
import resource
import signal
import subprocess
import threading
import time

import pytest

import websocket

from tavolu_service import (ALLOWED_ORIGIN, BIN, CLOSE_LIMIT, ENDLESS_LINES, ENDLESS_UPGRADE_LINES, LOG_DEBUG, NO_ORIGIN,
                            CardService, Conn, Frames, LiveService, Service, VERSION_BODY, WebService, accepted_peers,
                            connect, flood, give_up, health_card, limit_bound, make_docroot, records, request,
                            upgrade_request, wait_until, ws_ask, ws_connect)

REFUSED_ORIGIN = "https://www.refused.test"
CORS = ["--CorsRegex", "*.allowed.test"]


def asan_build():
    """Whether the binary carries AddressSanitizer, whose allocator stands in for glibc's."""
    out = subprocess.run(["ldd", BIN], capture_output=True, text=True).stdout
    return "libasan" in out


# Under AddressSanitizer a freed block waits in a quarantine of up to 256 MiB before it goes
# back; without one, what the test measures is the service's own holding.
ASAN_NO_QUARANTINE = {"ASAN_OPTIONS": "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


def wait_rss_below(pid, limit, timeout=30.0):
    """The service's resident size once it is at most limit, or the last one seen."""
    deadline = time.monotonic() + timeout
    while True:
        now = rss(pid)
        if now <= limit or time.monotonic() > deadline:
            return now
        time.sleep(0.2)


def in_parallel(work, items):
    """Runs work(item) on a thread each; returns the results in order, or raises the first
    failure."""
    results = [None] * len(items)
    errors = []

    def run(i, item):
        try:
            results[i] = work(item)
        except BaseException as e:  # noqa: BLE001 - handed to the test's thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i, item)) for i, item in enumerate(items)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not errors, errors[0]
    return results


MiB = 1 << 20


def client_frame(payload, first=0x81):
    """One client frame, built once for every connection: by default a whole text message. Its
    mask key is zero, which leaves the payload as it is."""
    return bytes([first, 0x80 | 127]) + len(payload).to_bytes(8, "big") + bytes(4) + payload


def text_frame(size):
    """One whole client text frame of size bytes "x"."""
    return client_frame(b"x" * size)


def send_frame(ws, frame):
    """Sends a ready frame and returns the reply's bytes."""
    ws.sock.sendall(frame)
    return ws.recv_data()[1]


FORGED = "12:00:00.000000|error|1|forged"


@pytest.mark.parametrize("log", [[], LOG_DEBUG], ids=["default-log", "debug-log"])
def test_memory_follows_messages_in_flight(service_factory, tmp_path, log):
    env = ASAN_NO_QUARANTINE if asan_build() else None
    web = WebService(service_factory, tmp_path, CORS + log, https=False, websocket=True, env=env)
    pid = web.svc.proc.pid
    conns = [ws_connect(web.websocket, origin=REFUSED_ORIGIN, timeout=120) for _ in range(20)]
    try:
        for ws in conns:
            assert ws_ask(ws, "GetVersion")[1] == b"4041"
        start = rss(pid)
        big = text_frame(15 * MiB)
        assert in_parallel(lambda ws: send_frame(ws, big), conns) == [b"4041"] * len(conns)
        del big
        # A line break in a name (the whole message, without '?') must not start a line.
        assert ws_ask(conns[0], "Get\n" + FORGED)[1] == b"4041"
        end = wait_rss_below(pid, start + 64 * MiB)
        assert end <= start + 64 * MiB, "RSS went from %d MiB to %d MiB" % (start // MiB, end // MiB)
        # The connections are all still open.
        for ws in conns:
            assert ws_ask(ws, "GetVersion")[1] == b"4041"
    finally:
        for ws in conns:
            ws.close()
    assert web.stop() == 0
    if log:
        messages = [m for _, m in records(web.svc.output())]
        assert "x" * 64 + "...(15728640 bytes)" in messages
        assert "Get\\x0A" + FORGED in messages
        assert "forged" not in messages
        assert max(len(m) for m in messages) < 1024


class RssGuard:
    """A stop() for flood(): true once the service's resident size passes `limit` bytes, or once
    the service has ended, so that a service that holds what it reads cannot grow by gigabytes
    before the test gives up. `grown` tells whether the size was the reason."""

    def __init__(self, pid, limit):
        self.pid = pid
        self.limit = limit
        self.grown = False

    def __call__(self):
        try:
            now = rss(self.pid)
        except (OSError, AssertionError):  # the service has ended
            return True
        self.grown = self.grown or now > self.limit
        return self.grown


def sample_peak(pid):
    """Samples the service's resident size until the returned stop() is called, which returns
    the largest size seen."""
    peak = [rss(pid)]
    done = threading.Event()

    def sample():
        while not done.wait(0.02):
            peak[0] = max(peak[0], rss(pid))

    sampler = threading.Thread(target=sample)
    sampler.start()

    def stop():
        done.set()
        sampler.join()
        return max(peak[0], rss(pid))
    return stop


def assert_answers_ordinary_pages(port):
    """A page that sends ordinary messages, up to 64 KiB, gets every reply unchanged, in the
    type of its message; a refused page gets "4041"."""
    page = ws_connect(port)
    refused = ws_connect(port, origin=REFUSED_ORIGIN)
    try:
        assert ws_ask(page, "GetVersion") == (False, b"GetVersion:1001")
        assert ws_ask(page, "GetVersion?x=" + "y" * (64 * 1024 - 13)) == (False, b"GetVersion:1001")
        assert ws_ask(page, b"GetVersion", binary=True) == (True, b"GetVersion:1001")
        assert ws_ask(page, "nothing?" + "y" * (64 * 1024 - 8)) == (False, b"9999")
        assert ws_ask(refused, "GetVersion?x=" + "y" * (64 * 1024 - 13)) == (False, b"4041")
    finally:
        page.close()
        refused.close()


# Card messages whose parameters run to megabytes, queued behind a slow card: a queued job keeps
# only what its operation reads. Each connection's messages are small enough that all of them
# together stay under the limit for unfinished messages, so every message is read and queued.
@pytest.mark.parametrize("clients,size", [(6, 2560 * 1024), (20, 768 * 1024)], ids=["6-clients", "20-clients"])
def test_queued_card_jobs_keep_only_what_their_operation_reads(pcsc_rig, service_factory, tmp_path, clients, size):
    env = dict(pcsc_rig.env, **(ASAN_NO_QUARANTINE if asan_build() else {}))
    make_docroot(tmp_path)
    service = CardService(lambda args, workdir=None, env=None: service_factory(args, workdir=workdir, env=env,
                                                                               kind=LiveService),
                          tmp_path, env, websocket=True)
    svc = service.svc
    pid = svc.proc.pid
    card = pcsc_rig.insert(0, health_card())
    page = ws_connect(service.websocket)
    try:
        expected = ws_ask(page, "GetBasic")[1]
        assert expected.startswith(b"GetBasic:"), expected
        assert_answers_ordinary_pages(service.websocket)
        # From now on each card command takes 50 ms: the jobs wait in the card worker's queue.
        card.answer_after(0.05)
        idle = rss(pid)
        read_before = svc.count("debug", "GetBasic")
        frame = client_frame(b"GetBasic?Pwd=123456&Random=1&x=" + b"y" * size)
        conns = [ws_connect(service.websocket, timeout=120) for _ in range(clients)]
        try:
            stop_sampling = sample_peak(pid)
            try:
                in_parallel(lambda ws: [ws.sock.sendall(frame) for _ in range(8)], conns)
                # Every message has been read and its job queued.
                svc.wait_for(lambda _: svc.count("debug", "GetBasic") >= read_before + 8 * clients, timeout=120,
                             what="%d messages read" % (8 * clients))
                assert ws_ask(page, "GetVersion")[1] == b"GetVersion:1001"
            finally:
                peak = stop_sampling()
            assert peak <= idle + 64 * MiB, "RSS went from %d MiB to %d MiB" % (idle // MiB, peak // MiB)
            # The card at full speed again: every reply is the page's own, unchanged.
            card.answer_after(0)
            for ws in conns:
                for _ in range(8):
                    assert ws.recv_data()[1] == expected
        finally:
            for ws in conns:
                ws.close()
        end = wait_rss_below(pid, idle + 64 * MiB)
        assert end <= idle + 64 * MiB, "RSS %d MiB once the clients left (idle %d MiB)" % (end // MiB, idle // MiB)
    finally:
        page.close()
    assert service.stop() == 0


# Messages that stop just short of their end and stay so: a refused page's message is answered
# whatever it holds and is not kept; allowed pages share one limit for unfinished messages,
# which two such messages fill, and then every allowed page still gets its ordinary messages
# answered.
def test_unfinished_messages_are_bounded_for_all_connections(service_factory, tmp_path):
    env = ASAN_NO_QUARANTINE if asan_build() else None
    web = WebService(service_factory, tmp_path, CORS, https=False, websocket=True, env=env)
    pid = web.svc.proc.pid
    assert_answers_ordinary_pages(web.websocket)
    idle = rss(pid)
    # All but the last 64 KiB of a 15.9 MiB text message, in a first frame that is not the last,
    # then a ping: its pong comes once the service has read everything before it.
    unfinished = client_frame(b"x" * (int(15.9 * MiB) - 64 * 1024), first=0x01)
    ping = bytes([0x89, 0x80]) + bytes(4)
    origins = [ALLOWED_ORIGIN, REFUSED_ORIGIN, NO_ORIGIN] * 10
    conns = [ws_connect(web.websocket, origin=origin, timeout=120) for origin in origins]

    def send_unfinished(ws):
        try:
            ws.sock.sendall(unfinished + ping)
            return ws.recv_data(control_frame=True)[0] == websocket.ABNF.OPCODE_PONG
        except (OSError, websocket.WebSocketException):
            return False

    try:
        stop_sampling = sample_peak(pid)
        try:
            ponged = in_parallel(send_unfinished, conns)
            assert_answers_ordinary_pages(web.websocket)
        finally:
            peak = stop_sampling()
        assert peak <= idle + 64 * MiB, "RSS went from %d MiB to %d MiB" % (idle // MiB, peak // MiB)
        by_origin = list(zip(origins, ponged))
        assert all(p for o, p in by_origin if o != ALLOWED_ORIGIN), by_origin
        assert sum(p for o, p in by_origin if o == ALLOWED_ORIGIN) <= 2, by_origin
    finally:
        for ws in conns:
            try:
                ws.close(timeout=1)
            except (OSError, websocket.WebSocketException):
                pass
    end = wait_rss_below(pid, idle + 64 * MiB)
    assert end <= idle + 64 * MiB, "RSS %d MiB once the clients left (idle %d MiB)" % (end // MiB, idle // MiB)
    assert web.stop() == 0


class VersionAsker:
    """Asks GetVersion on every port of the service, over and over on a thread of its own, until
    stop(), which returns what went wrong (nothing when every answer was right) and how many
    rounds were asked."""

    def __init__(self, web):
        self.web = web
        self.problems = []
        self.rounds = 0
        self.done = threading.Event()
        self.ws = ws_connect(web.websocket, timeout=30)
        self.thread = threading.Thread(target=self._ask)
        self.thread.start()

    def _ask(self):
        while not self.done.is_set():
            try:
                ask_versions(self.web, self.ws)
                self.rounds += 1
            except Exception as e:  # noqa: BLE001 - handed to the test's thread
                self.problems.append(repr(e))
                return

    def stop(self):
        self.done.set()
        self.thread.join(timeout=60)
        self.ws.close()
        return self.problems, self.rounds


def ask_versions(web, ws):
    """GetVersion on the HTTP, the HTTPS and the WebSocket port."""
    for scheme in ("http", "https"):
        head, body = web.exchange(request("/api/GetVersion"), scheme)
        assert head.startswith("HTTP/1.1 200") and body == VERSION_BODY, (scheme, head, body)
    assert ws_ask(ws, "GetVersion") == (False, b"GetVersion:1001")


ENDLESS_CLIENTS = 20
# As long as a client sends before it gives up; the service ends a connection that has nothing
# owed within its close limit of 5 s.
ENDLESS_SECONDS = 6.0


# Chunk lines that never end, sent as fast as the service takes them by many clients at once, also
# behind a card answer that stays owed (the card takes its command and never answers), and in the
# body of a WebSocket upgrade request: the service reads no more than its largest request can be,
# and every port answers meanwhile.
@pytest.mark.parametrize("scheme,owed", [("http", "nothing-owed"), ("http", "card-owed"), ("https", "nothing-owed"),
                                         ("https", "card-owed"), ("wss", "nothing-owed")])
@pytest.mark.parametrize("line", sorted(ENDLESS_LINES))
def test_endless_chunk_lines_are_not_held(pcsc_rig, service_factory, tmp_path, scheme, line, owed):
    env = dict(pcsc_rig.env, **(ASAN_NO_QUARANTINE if asan_build() else {}))
    web = WebService(service_factory, tmp_path, CORS, websocket=True, env=env)
    pid = web.svc.proc.pid
    card = pcsc_rig.insert(0, health_card())
    ws = ws_connect(web.websocket)
    try:
        ask_versions(web, ws)
    finally:
        ws.close()
    sent = b""
    if owed == "card-owed":
        card.stop_answering()
        card.clear_log()
        sent = request("/api/GetBasic")
    first, more = (ENDLESS_UPGRADE_LINES if scheme == "wss" else ENDLESS_LINES)[line]
    port = {"http": web.http, "https": web.https, "wss": web.websocket}[scheme]
    socks = [connect(port, tls=scheme != "http") for _ in range(ENDLESS_CLIENTS)]
    try:
        for sock in socks:
            sock.sendall(sent)
        if owed == "card-owed":
            assert card.wait_log(lambda log: any(kind == "apdu" for kind, _ in log), timeout=20), \
                "the card never got a command"
        asker = VersionAsker(web)
        idle = rss(pid)
        guard = RssGuard(pid, idle + 64 * MiB)
        stop_sampling = sample_peak(pid)
        try:
            for sock in socks:
                sock.sendall(first)
            ends = flood(socks, more, ENDLESS_SECONDS, stop=guard)
        finally:
            peak = stop_sampling()
            problems, rounds = asker.stop()
    finally:
        for sock in socks:
            sock.close()
    assert peak <= idle + 64 * MiB, "RSS went from %d MiB to %d MiB (%d MiB sent)" % (
        idle // MiB, peak // MiB, sum(end.sent for end in ends) // MiB)
    assert not problems and rounds > 0, (problems, rounds)
    ws = ws_connect(web.websocket)
    try:
        ask_versions(web, ws)
    finally:
        ws.close()
    assert web.stop() == 0


# The upgrade request is read within the limits of every request: a trailer that fits does not
# refuse it, and one past the largest request ends the connection without an answer, before the
# service has read more than that.
UPGRADE_TRAILERS = [
    ("no-trailer", b"", True),
    ("4-KiB-trailer", (b"X-T: " + b"c" * 1017 + b"\r\n") * 4, True),
    ("15-MiB-trailer", (b"X-T: " + b"c" * 1017 + b"\r\n") * (15 * 1024), False),
]


@pytest.mark.parametrize("trailer,upgraded", [c[1:] for c in UPGRADE_TRAILERS], ids=[c[0] for c in UPGRADE_TRAILERS])
def test_an_upgrade_request_is_read_within_the_limits_of_any_request(service_factory, tmp_path, trailer, upgraded):
    web = WebService(service_factory, tmp_path, CORS, https=False, websocket=True)
    sock = connect(web.websocket, tls=True)
    try:
        try:
            sock.sendall(upgrade_request("Transfer-Encoding: chunked") + b"0\r\n" + trailer + b"\r\n")
        except OSError:  # refused before all of it was sent
            pass
        answer = b""
        while b"\r\n\r\n" not in answer:
            try:
                chunk = sock.recv(4096)
            except OSError:
                break
            if not chunk:
                break
            answer += chunk
    finally:
        sock.close()
    assert answer.startswith(b"HTTP/1.1 101") == upgraded, answer[:200]
    if not upgraded:
        assert answer == b"", answer[:200]
    assert web.stop() == 0


# A page that holds part of the shared allowance in a frame it never finishes, and what it sends
# inside that frame once its message is past its 30 s: (kind, bytes, pages of that kind in each
# round). The bytes that are not UTF-8 make the WebSocket layer fail the connection while the
# service's own close of it waits; many pages of that kind make any session they leave behind
# show in the service's size.
AFTER_THE_TIME = [("not-utf-8", b"\xff" * 8, 120), ("utf-8", b"x" * 8, 4), ("nothing", b"", 4)]
# The first 80 KiB of a 256 KiB text frame: past a connection's own 64 KiB.
HELD_IN_A_FRAME = bytes([0x81, 0x80 | 127]) + (256 * 1024).to_bytes(8, "big") + bytes(4) + b"x" * (80 * 1024)
TIMED_OUT = ",message:The socket was closed due to a timeout"


def test_held_messages_past_their_time_end_their_connections_and_leave_nothing(service_factory, tmp_path):
    def start(args, workdir=None, env=None):
        return service_factory(args, workdir=workdir, env=env, kind=LiveService)

    env = ASAN_NO_QUARANTINE if asan_build() else None
    web = WebService(start, tmp_path, CORS + ["--EnableConsoleLog", "true", "--LogLevel", "3"], https=False,
                     websocket=True, env=env)
    pid = web.svc.proc.pid

    def timed_out(records):
        return sum(1 for _, severity, message in records if severity == "warning" and message.endswith(TIMED_OUT))

    sizes = []
    for round_ in range(3):
        pages = [(kind, more, ws_connect(web.websocket, timeout=60))
                 for kind, more, count in AFTER_THE_TIME for _ in range(count)]
        try:
            # All first bytes at once, so that every message's time ends within a moment.
            for _, _, ws in pages:
                ws.sock.sendall(HELD_IN_A_FRAME)
            web.svc.wait_for(lambda records: timed_out(records) >= (round_ + 1) * len(pages), timeout=90,
                             what="the end of the held messages' time")
            cut = time.monotonic()
            sent = []
            for _, more, ws in pages:
                if more:
                    try:
                        ws.sock.sendall(more)
                    except OSError:
                        pass
                sent.append(max(cut, time.monotonic()))
            ports = [ws.sock.getsockname()[1] for _, _, ws in pages]
            ended = [None] * len(pages)
            deadline = time.monotonic() + give_up(CLOSE_LIMIT)
            while None in ended and time.monotonic() < deadline:
                open_now = accepted_peers(web.websocket)
                now = time.monotonic()
                for i, port in enumerate(ports):
                    if ended[i] is None and port not in open_now:
                        ended[i] = now
                time.sleep(0.05)
            late = {}
            for (kind, _, _), at, end in zip(pages, sent, ended):
                if end is None or end - at >= limit_bound(CLOSE_LIMIT):
                    late.setdefault(kind, []).append("never" if end is None else "%.1f s" % (end - at))
            assert not late, "round %d, connections not ended within their close limit: %s" % (
                round_ + 1, {kind: "%d, as late as %s" % (len(ends), max(ends)) for kind, ends in late.items()})
            # A page whose next bytes the service could read gets the close code of its time.
            for kind, _, ws in pages:
                if kind == "utf-8":
                    assert Frames(ws).close_code(timeout=5) == 1008
        finally:
            for _, _, ws in pages:
                ws.sock.close()
        sizes.append(rss(pid))
    # Nothing of the connections stays: later rounds take no more than the first did. Measured:
    # 2 to 5 MiB more after the third round than after the first; each session left behind
    # would add about 90 KiB, 240 of them over 20 MiB.
    assert sizes[-1] <= sizes[0] + 12 * MiB, "RSS after each round: %s MiB" % [size // MiB for size in sizes]
    assert web.stop() == 0


class LimitedService(Service):
    """The service started under the desktop's usual limits: soft 1024 open files under a
    higher hard limit."""

    SOFT, HARD = 1024, 4096

    def start(self):
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.SOFT, self.HARD))

        self.proc = subprocess.Popen([BIN] + self.args, cwd=self.workdir, env=self.env, stdout=self._out,
                                     stderr=self._err, preexec_fn=limit)
        return self


def test_idle_websockets_beyond_the_default_soft_limit(service_factory, tmp_path):
    idle = 1100
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = idle + 256
    if soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            pytest.skip("this test needs %d descriptors, its hard limit is %d" % (wanted, hard))
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))

    def start(args, workdir=None, env=None):
        return service_factory(args, workdir=workdir, env=env, kind=LimitedService)

    web = WebService(start, tmp_path, CORS + LOG_DEBUG, websocket=True)
    conns = []
    try:
        for _ in range(idle):
            ws = ws_connect(web.websocket, origin=REFUSED_ORIGIN, timeout=60)
            conns.append(ws)
            assert ws.getstatus() == 101
        # Every port still answers while all of them stay open.
        for scheme in ("http", "https"):
            head, body = web.exchange(request("/api/GetVersion"), scheme)
            assert head.startswith("HTTP/1.1 200"), head
            assert body == VERSION_BODY
        ws = ws_connect(web.websocket, origin=ALLOWED_ORIGIN, timeout=60)
        conns.append(ws)
        assert ws_ask(ws, "GetVersion")[1] == b"GetVersion:1001"
        assert ws_ask(conns[0], "GetVersion")[1] == b"4041"
    finally:
        for ws in conns:
            ws.close()
    assert web.stop() == 0
    messages = [m for _, m in records(web.svc.output())]
    assert "open files soft limit:1024->4096,hard limit:4096" in messages


# Patterns that make the wildcard matcher work hard on a long host, and hosts longer than any
# DNS name: one such host matched against the list costs 2.4 s of CPU (sanitizer build), where
# the refusal that the service makes of it without matching takes well under a millisecond.
HOSTILE_LIST = ",".join(["*" + "a" * 4000 + "b"] * 30)
LONG_HOST = "a" * 7000
# Bounds well below what matching long hosts would cost and far above what refusing them takes:
# the 12 requests (0.13 s on a busy machine, 29 s were they matched), the slowest version answer
# beside them (0.07 s; 6 s behind matchings), and a stop beside clients that keep sending them
# (0.2 s idle, up to 3 s on a busy machine; 34 s behind matchings).
HOSTILE_REQUESTS_TIME = 10.0
VERSION_BESIDE_TIME = 3.0
STOP_BESIDE_TIME = 10.0


def hostile_requests():
    by_origin = request("/api/GetVersion", "Origin: http://" + LONG_HOST)
    by_host = request("/api/GetVersion", host=LONG_HOST)
    return [(by_origin, "HTTP/1.1 401")] * 6 + [(by_host, "HTTP/1.1 400")] * 6


def test_long_hosts_are_refused_without_matching(service_factory, tmp_path):
    # One I/O thread: a request that took long would hold every other one.
    web = WebService(service_factory, tmp_path, ["--CorsRegex", HOSTILE_LIST, "--MaxThreads", "2"], https=False,
                     websocket=True)
    version = Conn.plain(web.http)
    done = threading.Event()
    version_times = []
    version_answers = []

    def ask_versions():
        while True:
            begin = time.monotonic()
            version.send(request("/api/GetVersion"))
            status, _, body = version.read_answer()
            version_times.append(time.monotonic() - begin)
            version_answers.append((status, body))
            if done.is_set():
                return

    # Connected before the clock starts: the time counted is the service's answering.
    cases = [(Conn.plain(web.http, timeout=120), data, status) for data, status in hostile_requests()]
    asker = threading.Thread(target=ask_versions)
    asker.start()
    try:
        begin = time.monotonic()
        for conn, data, _ in cases:
            conn.send(data)
        statuses = [conn.read_answer()[0] for conn, _, _ in cases]
        elapsed = time.monotonic() - begin
    finally:
        done.set()
        asker.join(timeout=30)
    for (_, _, wanted), status in zip(cases, statuses):
        assert status.startswith(wanted), status
    assert elapsed < HOSTILE_REQUESTS_TIME, "12 requests with long hosts took %.3f s" % elapsed
    assert version_answers and set(version_answers) == {("HTTP/1.1 200 OK", VERSION_BODY)}, version_answers[:3]
    assert max(version_times) < VERSION_BESIDE_TIME, version_times

    # The WebSocket upgrade refuses such an Origin the same way.
    ws = ws_connect(web.websocket, origin="https://" + LONG_HOST)
    try:
        assert ws_ask(ws, "GetVersion")[1] == b"4041"
    finally:
        ws.close()

    # A stop is not held back by such requests arriving all the while. Each of a few clients keeps
    # its connection with the next requests always sent ahead of the answers it waits for: were
    # they matched, the stop would wait on the one I/O thread behind several matchings.
    stop = threading.Event()
    answered = [threading.Event() for _ in range(4)]

    def keep_sending(first_answered):
        pair = hostile_requests()[5:7]  # one by Origin, one by Host
        conn = Conn.plain(web.http, timeout=120)
        try:
            for data, _ in pair:
                conn.send(data)
            while not stop.is_set():
                for data, _ in pair:
                    conn.send(data)
                for _ in pair:
                    conn.read_answer()
                first_answered.set()
        except (OSError, EOFError):
            return
        finally:
            conn.close()

    senders = [threading.Thread(target=keep_sending, args=(e,)) for e in answered]
    for t in senders:
        t.start()
    try:
        for e in answered:
            assert e.wait(timeout=300)
        begin = time.monotonic()
        web.svc.proc.send_signal(signal.SIGTERM)
        status = web.svc.proc.wait(timeout=60)
        stopped = time.monotonic() - begin
    finally:
        stop.set()
        for t in senders:
            t.join(timeout=150)
    assert status == 0
    assert stopped < STOP_BESIDE_TIME, "the stop took %.3f s" % stopped
    for conn, _, _ in cases:
        conn.close()
    version.close()
