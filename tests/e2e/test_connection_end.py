"""How connections end: no HTTPS connection is held after the service closed it, none waits
for ever for a ClientHello, and a client that half-closes still gets its whole answer."""
import concurrent.futures
import os
import resource
import select
import socket
import time

import pytest

from tavolu_service import Conn, connect, read_until_end, request, wait_fds, web_service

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
        idle = wait_fds(svc.proc.pid, 0, timeout=0)
        poller = select.epoll()
        opened = {}  # descriptor -> (socket, time of connect)
        # In batches the listen backlog holds, each accepted before the next, so that every
        # connection's 30 s start when it is made.
        for first in range(0, count, batch):
            for _ in range(batch):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", ssl_port))
                opened[s.fileno()] = (s, time.monotonic())
                poller.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP | select.EPOLLHUP)
            # (Give or take the few descriptors of the requests above, which end meanwhile.)
            wait_fds(svc.proc.pid, at_least=idle + first + batch - 10, timeout=20)
        held = {}  # descriptor -> seconds from its connect to its end
        end = time.monotonic() + 45
        while len(held) < count and time.monotonic() < end:
            for fd, _ in poller.poll(1.0):
                s, since = opened[fd]
                try:
                    if s.recv(1) != b"":
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                held[fd] = time.monotonic() - since
                poller.unregister(fd)
        for s, _ in opened.values():
            s.close()
        poller.close()
        assert len(held) == count, "%d connections still open" % (count - len(held))
        assert max(held.values()) < 35, max(held.values())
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
