"""The listeners on their default ports, 59001 (HTTP), 59002 (HTTPS) and 7777 (secure
WebSocket). The user's own service may hold them on this machine while the tests run, so the run
lives in a network namespace of its own, where they are free and reach only this service."""
import pytest

from tavolu_service import (VERSION_BODY, Conn, Service, enter_private_network, make_cert, request, ws_ask,
                            ws_connect)


@pytest.fixture(scope="module")
def private_network(private_tmp):
    reason = enter_private_network()
    if reason:
        pytest.skip(reason)


def test_the_listeners_open_on_their_default_ports(private_network, fresh_lock, service_factory, tmp_path):
    make_cert(str(tmp_path))
    svc = service_factory(["--CorsRegex", "*.allowed.test"],
                          kind=lambda folder, args, env: Service(folder, args, env, own_ports=False))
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
