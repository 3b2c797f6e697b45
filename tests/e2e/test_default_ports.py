"""The listeners on their default ports, 59001 (HTTP), 59002 (HTTPS) and 7777 (secure
WebSocket). The user's own service may hold them on this machine while the tests run, so the
service and its clients live in a network namespace of their own, where the ports are free and
reach only this service. Only a child of the test process moves there: a run of every file in one
pytest process must find its own namespace unchanged after this one."""
import os

import pytest

from tavolu_service import VERSION_BODY, Conn, Service, in_private_network, make_cert, request, ws_ask, ws_connect


def test_the_listeners_open_on_their_default_ports(private_tmp, fresh_lock, tmp_path):
    make_cert(str(tmp_path))
    own_network = os.readlink("/proc/self/ns/net")
    reason = in_private_network(on_default_ports, (str(tmp_path), own_network))
    if reason:
        pytest.skip(reason)
    assert os.readlink("/proc/self/ns/net") == own_network


def on_default_ports(folder, own_network):
    assert os.readlink("/proc/self/ns/net") != own_network
    svc = Service(folder, ["--CorsRegex", "*.allowed.test"], own_ports=False).start()
    try:
        for port in (59001, 59002, 7777):
            svc.wait_port(port)
        for conn in (Conn.plain(59001), Conn.tls(59002)):
            try:
                conn.send(request("/api/GetVersion"))
                assert conn.read_answer()[2] == VERSION_BODY
            finally:
                conn.close()
        ws = ws_connect(7777)
        try:
            assert ws_ask(ws, "GetVersion")[1].startswith(b"GetVersion:")
        finally:
            ws.close()
        assert svc.stop() == 0
    finally:
        svc.close()
