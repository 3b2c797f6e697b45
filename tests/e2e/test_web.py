"""The web service of the real binary on loopback: plain HTTP and HTTPS, byte for byte."""
import functools
import hashlib
import os
import resource
import socket
import ssl
import struct
import subprocess
import sys

import pytest

import backend
from tavolu_service import (HOME, Conn, LiveService, fd_count, free_port, holds_connection, make_cert, make_docroot,
                            request, tcp_end, wait_until, web_service, write_big)

BIG_SIZE = 4 * 1024 * 1024


def test_plain_http_and_https_answer_byte_for_byte(service_factory, tmp_path):
    svc, http_port, ssl_port = web_service(service_factory, tmp_path)
    svc.wait_port(http_port)
    expected = (b"HTTP/1.1 200 OK\r\nServer: Boost.Beast/266\r\nContent-Type: text/html\r\n"
                b"Content-Length: 11\r\n\r\n" + HOME)
    for conn in (Conn.plain(http_port), Conn.tls(ssl_port)):
        conn.send(request("/"))
        got = b""
        while len(got) < len(expected):
            chunk = conn.sock.recv(1 << 16)
            assert chunk, got
            got += chunk
        assert got == expected
        conn.close()


def test_answers_on_one_connection(service_factory, tmp_path):
    svc, http_port, _ = web_service(service_factory, tmp_path, ssl_on=False)
    svc.wait_port(http_port)
    conn = Conn.plain(http_port)
    cases = [
        (request("/docs/"), "HTTP/1.1 200 OK", b"docs"),
        # A folder named without its "/": answered at once instead of leaving the client waiting.
        (request("/docs"), "HTTP/1.1 404 Not Found", b"The resource '/docs' was not found."),
        (request("/a.txt", host="evil.example"), "HTTP/1.1 400 Bad Request", b"Illegal request-host"),
        (request("/a.txt", host="localhost:1"), "HTTP/1.1 200 OK", b"alpha"),
        (request("/<i>"), "HTTP/1.1 404 Not Found", b"The resource '/&lt;i&gt;' was not found."),
        (request("/a.txt", method="DELETE"), "HTTP/1.1 400 Bad Request", b"Unknown HTTP-method"),
        (request("/a.txt", "Origin: http://localhost"), "HTTP/1.1 401 Unauthorized",
         b"Origin 'http://localhost' is therefore not allowed access"),
    ]
    for sent, status, body in cases:
        conn.send(sent)
        got_status, _, got_body = conn.read_answer()
        assert (got_status, got_body) == (status, body), sent
    conn.close()


def test_https_takes_tls12_and_refuses_tls13_with_one_warning(service_factory, tmp_path):
    svc, http_port, ssl_port = web_service(functools.partial(service_factory, kind=LiveService), tmp_path, log=True)
    svc.wait_port(http_port)
    conn = Conn.tls(ssl_port)
    assert conn.sock.version() == "TLSv1.2"
    conn.send(request("/a.txt"))
    assert conn.read_answer()[2] == b"alpha"
    conn.close()
    with pytest.raises(ssl.SSLError):
        Conn.tls(ssl_port, version=ssl.TLSVersion.TLSv1_3)
    # The client learns of the refusal before the service logs it.
    svc.wait_for(lambda records: any(s == "warning" for _, s, _ in records), what="the refusal's warning")
    assert svc.stop() == 0
    warnings = [line for line in svc.output().splitlines() if "|warning|" in line]
    assert len(warnings) == 1, warnings
    assert "|ec:asio.ssl:" in warnings[0] and ",message:" in warnings[0]


@pytest.mark.parametrize("secure", [False, True])
def test_pipelined_requests_are_answered_in_order(service_factory, tmp_path, secure):
    svc, http_port, ssl_port = web_service(service_factory, tmp_path)
    digest = write_big(str(tmp_path), "big.bin", BIG_SIZE)
    svc.wait_port(http_port)
    conn = Conn.tls(ssl_port) if secure else Conn.plain(http_port)
    # The large first answer is written while the client reads nothing, so the queue fills and
    # reading must pause, then resume; the HEAD answer in between must carry no body.
    requests = [(request("/big.bin"), False)]
    for i in range(11):
        if i == 4:
            requests.append((request("/a.txt", method="HEAD"), True))
        else:
            requests.append((request("/a.txt" if i % 2 else "/b.txt"), False))
    conn.send(b"".join(r for r, _ in requests))
    ends = (ssl_port if secure else http_port, conn.sock.getsockname()[1])
    assert wait_until(lambda: (tcp_end(*ends) or (0,))[0] > 0), "the service never had to wait for the client to read"
    status, _, body = conn.read_answer()
    assert status == "HTTP/1.1 200 OK" and hashlib.sha256(body).hexdigest() == digest
    for i, (_, head) in enumerate(requests[1:]):
        status, fields, body = conn.read_answer(head=head)
        assert status == "HTTP/1.1 200 OK"
        if head:
            assert ("Content-Length", "5") in fields and body == b""
        else:
            assert body == (b"alpha" if i % 2 else b"bravo")
    conn.close()


@pytest.mark.parametrize("secure", [False, True])
def test_connection_close_is_honoured(service_factory, tmp_path, secure):
    svc, http_port, ssl_port = web_service(service_factory, tmp_path)
    svc.wait_port(http_port)
    conn = Conn.tls(ssl_port) if secure else Conn.plain(http_port)
    conn.send(request("/a.txt", "Connection: close") + request("/b.txt"))
    status, fields, body = conn.read_answer()
    assert body == b"alpha" and ("Connection", "close") in fields
    # Plain HTTP half-closes; HTTPS sends close_notify (a bare TCP end would raise SSLEOFError).
    assert conn.closed_by_peer()
    if secure:
        conn.sock.unwrap()  # answers with the client's close_notify, as browsers do
    conn.close()
    other = Conn.plain(http_port)
    other.send(request("/b.txt"))
    assert other.read_answer()[2] == b"bravo"
    other.close()
    assert svc.stop() == 0


def test_http10_keep_alive(service_factory, tmp_path):
    svc, http_port, _ = web_service(service_factory, tmp_path, ssl_on=False)
    svc.wait_port(http_port)
    conn = Conn.plain(http_port)
    conn.send(request("/a.txt", "Connection: keep-alive", version="1.0"))
    status, fields, body = conn.read_answer()
    assert status == "HTTP/1.0 200 OK" and ("Connection", "keep-alive") in fields and body == b"alpha"
    conn.send(request("/b.txt", version="1.0"))
    status, fields, body = conn.read_answer()
    assert status == "HTTP/1.0 200 OK" and body == b"bravo"
    assert not [f for f in fields if f[0] == "Connection"]
    assert conn.closed_by_peer()
    conn.close()


def test_request_limits(service_factory, tmp_path):
    svc, http_port, _ = web_service(service_factory, tmp_path, ssl_on=False)
    svc.wait_port(http_port)
    body = lambda size: request("/a.txt", f"Content-Length: {size}", method="POST") + b"x" * size
    header = lambda pad: request("/a.txt", "X-Pad: " + "p" * pad)
    # Over a limit: no answer, the connection ends.
    for sent, answered in [(body(10000), True), (body(10001), False), (header(7000), True), (header(9000), False)]:
        conn = Conn.plain(http_port)
        conn.send(sent)
        if answered:
            assert conn.read_answer()[2] == b"alpha"
        else:
            assert conn.closed_by_peer(), sent[:60]
        conn.close()


def test_busy_port_is_logged_and_the_others_serve(service_factory, tmp_path):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    try:
        make_docroot(str(tmp_path))
        make_cert(str(tmp_path))
        ssl_port = free_port()
        svc = service_factory(["--ListenerPort", str(blocker.getsockname()[1]), "--ListenerSslPort", str(ssl_port),
                               "--EnableWebsocket", "false", "--DocRoot", "./web", "--MaxThreads", "4",
                               "--EnableConsoleLog", "true", "--LogLevel", "3"], workdir=tmp_path)
        svc.wait_port(ssl_port)
        conn = Conn.tls(ssl_port)
        conn.send(request("/a.txt"))
        assert conn.read_answer()[2] == b"alpha"
        conn.close()
        assert svc.stop() == 0
    finally:
        blocker.close()
    warnings = [line for line in svc.output().splitlines() if "|warning|" in line]
    assert len(warnings) == 1, warnings
    assert warnings[0].endswith("|ec:system:98,message:Address already in use")


def test_ipv6_listener(service_factory, tmp_path):
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
    except OSError as e:
        pytest.skip(f"no IPv6 loopback: {e}")
    svc, http_port, ssl_port = web_service(service_factory, tmp_path, host="::1", family=socket.AF_INET6)
    svc.wait_port(http_port, host="::1")
    for conn in (Conn.plain(http_port, host="::1"), Conn.tls(ssl_port, host="::1")):
        conn.send(request("/a.txt", host=f"[::1]:{http_port}"))
        assert conn.read_answer()[:3:2] == ("HTTP/1.1 200 OK", b"alpha")
        conn.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def spent_beside_a_busy_loop(pid, busy_seconds=1.0):
    """(CPU seconds of process `pid`, CPU seconds of a busy loop) over the time that a busy loop
    started beside it takes to use busy_seconds: a process that spins gets about as much as the
    loop does, however busy the machine is."""
    loop = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    try:
        before, loop_before = cpu_seconds(pid), cpu_seconds(loop.pid)
        assert wait_until(lambda: cpu_seconds(loop.pid) - loop_before >= busy_seconds, timeout=120), \
            "the busy loop never got %g s of CPU" % busy_seconds
        return cpu_seconds(pid) - before, cpu_seconds(loop.pid) - loop_before
    finally:
        loop.kill()
        loop.wait()


def free_descriptors(pid, limit):
    """The descriptor numbers below limit that the process could still open."""
    used = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
    return [fd for fd in range(limit) if fd not in used]


def test_accept_without_descriptors_does_not_spin(service_factory, tmp_path):
    # The allowed-site loader must be done before descriptors run short: its failing attempts
    # would meet new kinds of object too. The stand-in sends the empty start value back.
    with backend.Backend(backend.write_keyfile(tmp_path), knobs={"list": ""}) as server:
        svc, http_port, _ = web_service(service_factory, tmp_path, "--KeyFile", "keys.txt",
                                          "--ServerPort", str(server.port), ssl_on=False)
        svc.wait_port(http_port)
        server.wait_record(lambda r: r.get("client_closed"))
    pid = svc.proc.pid
    # The sanitizers check each new kind of object through a pipe, which cannot be made while
    # the process has no descriptor left. A connection reset first makes the service meet the
    # one kind it needs while descriptors are short: an error of the system category.
    reset = socket.create_connection(("127.0.0.1", http_port))
    reset.sendall(b"GET / HTTP/1.1\r\n")
    ends = (http_port, reset.getsockname()[1])

    def request_read():
        end = tcp_end(*ends)
        return end is not None and end[1] == 0 and holds_connection(pid, *ends)

    assert wait_until(request_read), "the request was never read"
    reset.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    reset.close()
    assert wait_until(lambda: not holds_connection(pid, *ends)), "the reset connection was never closed"

    limit = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    in_use = fd_count(pid)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (in_use + 3, limit[1]))
    clients = [socket.create_connection(("127.0.0.1", http_port), timeout=5) for _ in range(20)]
    try:
        # Measured from the moment the service has taken every descriptor it may.
        assert wait_until(lambda: not free_descriptors(pid, in_use + 3)), free_descriptors(pid, in_use + 3)
        # An accept tried again without a pause spins; with its pause it costs a few milliseconds
        # in the time that the loop takes a second.
        spent, busy = spent_beside_a_busy_loop(pid)
        assert svc.proc.poll() is None
        assert spent < busy / 4, f"{spent:.2f} s of CPU while out of descriptors, beside a busy loop's {busy:.2f} s"
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, limit)
        for c in clients:
            c.close()
    # With descriptors again, accepting goes on by itself.
    conn = Conn.plain(http_port)
    conn.send(request("/a.txt"))
    assert conn.read_answer()[2] == b"alpha"
    conn.close()
