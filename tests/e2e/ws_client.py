"""A secure-WebSocket client for the service's WebSocket port, and its log records."""
import socket
import ssl

import websocket

from tavolu_service import Service, free_port, make_cert

ALLOWED_ORIGIN = "https://www.allowed.test"
NO_ORIGIN = None


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def connect(port, origin=ALLOWED_ORIGIN, timeout=20, sockopt=()):
    """Upgrades a TLS connection; origin None sends no Origin header at all."""
    options = {"origin": origin} if origin is not None else {"suppress_origin": True}
    return websocket.create_connection(
        f"wss://127.0.0.1:{port}/", timeout=timeout, sockopt=sockopt,
        sslopt={"cert_reqs": ssl.CERT_NONE, "check_hostname": False}, **options)


def ask(ws, message, binary=False):
    """Sends one message and returns (binary?, reply bytes) of the reply."""
    ws.send(message, opcode=websocket.ABNF.OPCODE_BINARY if binary else websocket.ABNF.OPCODE_TEXT)
    opcode, data = ws.recv_data()
    assert opcode in (websocket.ABNF.OPCODE_TEXT, websocket.ABNF.OPCODE_BINARY), (opcode, data)
    return opcode == websocket.ABNF.OPCODE_BINARY, data


def tls_socket(port, timeout=10):
    """A TLS connection that reports a TCP end without close_notify as SSLEOFError."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return tls_context().wrap_socket(sock, suppress_ragged_eofs=False)


def start_service(work):
    """The service with only its plain-HTTP and WebSocket ports, allowing *.allowed.test and
    localhost; returns (service, WebSocket port)."""
    make_cert(str(work))
    ws_port = free_port()
    svc = Service(str(work), ["--ListenerPort", str(free_port()), "--EnableSSL", "false",
                              "--ListenerWebsocketPort", str(ws_port),
                              "--CorsRegex", "*.allowed.test, localhost"]).start()
    svc.wait_port(ws_port)
    return svc, ws_port
