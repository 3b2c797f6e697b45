"""How connections end: no HTTPS connection is held after the service closed it, none waits
for ever for a ClientHello, and a client that half-closes still gets its whole answer."""
import concurrent.futures
import os
import resource
import select
import socket
import time

import pytest

from tavolu_service import (READ_LIMIT, Conn, accepted_peers, connect, give_up, limit_bound, read_until_end, request,
                            wait_fds, web_service)

BIG = bytes(range(256)) * 1200  # 300 KB


def with_fd_limit(limit, start):
    """Runs start() with the soft descriptor limit set to `limit`, which the started service
    inherits."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(limit, hard), hard))
    try:
        return start()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def all_ports_answer(http_port, ssl_port):
    for conn in (Conn.plain(http_port), Conn.tls(ssl_port)):
        conn.send(request("/a.txt"))
        assert conn.read_answer()[2] == b"alpha"
        conn.close()


def closing_request_without_close_notify(port, version):
    """One HTTPS request whose answer closes the connection; the client then drops TCP without
    a TLS close_notify, as Python's urllib often does."""
    sock = connect(port, tls=True, timeout=20)
    try:
        if version == "1.0":
            sock.sendall(request("/a.txt", version="1.0"))
        else:
            sock.sendall(request("/a.txt", "Connection: close"))
        data = b""
        while not data.endswith(b"alpha"):
            chunk = sock.recv(4096)
            assert chunk, data
            data += chunk
    finally:
        # Closing the TLS socket without unwrap() sends no close_notify.
        sock.close()


def test_https_connections_closed_by_the_service_are_released(service_factory, tmp_path):
    svc, http_port, ssl_port = with_fd_limit(1024, lambda: web_service(service_factory, tmp_path))
    svc.wait_port(http_port)
    svc.wait_port(ssl_port)
    all_ports_answer(http_port, ssl_port)
    idle = wait_fds(svc.proc.pid, 0, timeout=0)
    idle = wait_fds(svc.proc.pid, idle)

    jobs = [("1.1", i) for i in range(1100)] + [("1.0", i) for i in range(300)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for future in [pool.submit(closing_request_without_close_notify, ssl_port, version) for version, _ in jobs]:
            future.result()

    assert wait_fds(svc.proc.pid, idle) <= idle
    all_ports_answer(http_port, ssl_port)


class Idle:
    """One client connection that sends nothing. Its accept lies between `after` (its connect's
    completion, or a later look that did not find it accepted yet) and `seen` (the first look
    that found it accepted); `ended` is when the service closed it. Monotonic clock."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setblocking(False)
        self.started = time.monotonic()
        self.sock.connect_ex(("127.0.0.1", port))
        self.after = self.seen = self.ended = None
        self.error = 0

    def port(self):
        return self.sock.getsockname()[1]

    def held_at_most(self):
        return self.ended - self.after

    def held_at_least(self):
        # One that ended before it was seen accepted was held no time that the test could see.
        return self.ended - (self.seen or self.ended)


def idle_connections(port, count, batch, patience=give_up(READ_LIMIT)):
    """Makes count connections to port that send nothing and returns them (as Idle) once the
    service has closed them all, or once one has been open `patience` seconds. They are made in
    batches that the listen backlog holds, each accepted before the next is made, and their ends
    are watched all along: on a slow machine the first ones end while later ones are still being
    made."""
    poller = select.epoll()
    conns = {}  # descriptor -> Idle
    waiting = {}  # client port -> Idle whose connect completed, not yet seen accepted
    current = []
    try:
        while True:
            if len(conns) < count and all(c.seen or c.ended for c in current):
                current = [Idle(port) for _ in range(batch)]
                for c in current:
                    conns[c.sock.fileno()] = c
                    poller.register(c.sock.fileno(), select.EPOLLOUT | select.EPOLLIN | select.EPOLLRDHUP)
            for fd, events in poller.poll(0.05 if waiting or len(conns) < count else 1.0):
                c = conns[fd]
                now = time.monotonic()
                if c.after is None:
                    c.after = now
                    c.error = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if not c.error:
                        waiting[c.port()] = c
                        poller.modify(fd, select.EPOLLIN | select.EPOLLRDHUP)
                        if not events & (select.EPOLLIN | select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR):
                            continue
                try:
                    if c.sock.recv(4096) != b"":
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                c.ended = now
                waiting.pop(c.port(), None)
                poller.unregister(fd)
            if waiting:
                before = time.monotonic()
                accepted = accepted_peers(port)
                now = time.monotonic()
                for client in list(waiting):
                    if client in accepted:
                        waiting.pop(client).seen = now
                    else:
                        waiting[client].after = before
            still_open = [c for c in conns.values() if c.ended is None]
            if len(conns) == count and not still_open:
                return list(conns.values())
            if any(time.monotonic() - c.started > patience for c in still_open):
                return list(conns.values())
    finally:
        for c in conns.values():
            c.sock.close()
        poller.close()


def test_idle_tls_connections_are_closed_after_30_seconds(service_factory, tmp_path):
    count, batch = 2000, 100
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 2 * count + 100:
        try:  # root may raise its own hard limit, up to fs.nr_open
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, 2 * count + 100))
            hard = 2 * count + 100
        except (ValueError, OSError) as e:
            pytest.skip("needs %d descriptors: %s" % (2 * count + 100, e))
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    try:
        svc, http_port, ssl_port = web_service(service_factory, tmp_path)
        svc.wait_port(http_port)
        svc.wait_port(ssl_port)
        all_ports_answer(http_port, ssl_port)
        conns = idle_connections(ssl_port, count, batch)
        failed = [c.error for c in conns if c.error]
        assert not failed, "%d connects failed: %s" % (len(failed), os.strerror(failed[0]))
        still_open = count - sum(1 for c in conns if c.ended is not None)
        assert still_open == 0, "%d of %d connections still open" % (still_open, count)
        # Measured from each connection's accept, whatever the machine's load did to the pace
        # at which the test made them.
        most = max(c.held_at_most() for c in conns)
        least = min(c.held_at_least() for c in conns)
        assert most < limit_bound(READ_LIMIT), "a connection was held %.2f s after its accept" % most
        assert least > 25, "a connection was closed %.2f s after its accept" % least
        all_ports_answer(http_port, ssl_port)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_a_half_closed_client_gets_its_whole_answer(service_factory, tmp_path):
    svc, http_port, ssl_port = web_service(service_factory, tmp_path)
    with open(os.path.join(str(tmp_path), "web", "big.bin"), "wb") as f:
        f.write(BIG)
    svc.wait_port(http_port)
    svc.wait_port(ssl_port)

    with socket.create_connection(("127.0.0.1", http_port), timeout=20) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.sendall(request("/big.bin"))
        sock.shutdown(socket.SHUT_WR)
        data = read_until_end(sock)
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert body == BIG

    conn = Conn.tls(ssl_port, timeout=20)
    conn.send(request("/big.bin") + request("/a.txt"))
    assert conn.read_answer()[2] == BIG
    assert conn.read_answer()[2] == b"alpha"
    conn.close()
