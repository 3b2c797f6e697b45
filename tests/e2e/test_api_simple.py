"""The version and random-digit calls, end to end over plain HTTP and HTTPS."""
import re

import pytest

from tavolu_service import VERSION_BODY, WebService, request


@pytest.fixture(scope="module")
def service(tmp_path_factory, private_tmp):
    web = WebService(None, tmp_path_factory.mktemp("work"), ["--CorsRegex", "*.allowed.test, localhost"])
    yield web
    assert web.stop() == 0


CASES = [
    # (request headers, expected head)
    (b"GET /api/GetVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nServer: Boost.Beast/266\r\nContent-Type: application/json\r\nContent-Length: 48"),
    (b"GET /api/GetVersion HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://www.allowed.test\r\n\r\n",
     "HTTP/1.1 200 OK\r\nServer: Boost.Beast/266\r\nContent-Type: application/json\r\n"
     "Access-Control-Allow-Origin: https://www.allowed.test\r\nContent-Length: 48"),
    (b"GET /api/GetVersion?x=1 HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:3000\r\n"
     b"Connection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\nServer: Boost.Beast/266\r\nContent-Type: application/json\r\n"
     "Access-Control-Allow-Origin: http://localhost:3000\r\nConnection: close\r\nContent-Length: 48"),
    (b"GET /api/GetVersion HTTP/1.0\r\n\r\n",
     "HTTP/1.0 200 OK\r\nServer: Boost.Beast/266\r\nContent-Type: application/json\r\nContent-Length: 48"),
    (b"POST /api/GetVersion HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}",
     "HTTP/1.0 200 OK\r\nServer: Boost.Beast/266\r\nContent-Type: application/json\r\n"
     "Connection: keep-alive\r\nContent-Length: 48"),
]


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("request_bytes,head", CASES)
def test_get_version(service, scheme, request_bytes, head):
    got_head, body = service.exchange(request_bytes, scheme)
    assert got_head == head
    assert body == VERSION_BODY


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_refused_origin_gets_401(service, scheme):
    head, _ = service.exchange(request("/api/GetVersion", "Origin: https://evil-allowed.test"), scheme)
    assert head.startswith("HTTP/1.1 401 ")
    assert "Access-Control-Allow-Origin" not in head


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_get_random_gives_sixteen_new_digits(service, scheme):
    seen = set()
    for _ in range(5):
        head, body = service.get("/api/GetRandom", scheme)
        assert head.startswith("HTTP/1.1 200 OK\r\n")
        m = re.fullmatch(rb'\{\n    "result": "0000",\n    "random": "(\d{16})"\n\}\n', body)
        assert m, body
        seen.add(m.group(1))
    assert len(seen) == 5
