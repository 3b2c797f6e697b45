"""The signing call's test rig: a private pcscd with a virtual health card that answers the
signing commands, the stand-in back-end with its signing conversation, and the service with its
HTTP, HTTPS and WebSocket ports pointed at that stand-in."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))

import ws_client  # noqa: E402
from backend import Backend, hello_key_from_file  # noqa: E402
from backend_sign import AU, SignConversation  # noqa: E402
from card_service import CardService, health_card  # noqa: E402
from tavolu_service import read_answer  # noqa: E402
from vcard import OK  # noqa: E402

READ_ELEMENT = bytes.fromhex("00CA000002000000")
GET_CHALLENGE = bytes.fromhex("0084000008")
ELEMENT = b"ID-\x00\x01<E>\xff-0001"
CHALLENGE = bytes.fromhex("1122334455667788")
CARD_ANSWER = bytes.fromhex("00E03C453E0102030405060708090A0B")


def auth_apdu(au):
    return bytes.fromhex("0082111220") + bytes(au) + b"\x10"


AUTH = auth_apdu(AU)


def signing_card():
    """A health card that also answers element 0, the challenge and the stand-in's "au"."""
    card = health_card()
    card.answer(READ_ELEMENT, ELEMENT + OK)
    card.answer(GET_CHALLENGE, CHALLENGE + OK)
    card.answer(AUTH, CARD_ANSWER + OK)
    return card


# Test keys: the service and the stand-in learn the hello key from this file only. The two
# halves of its 16 digits differ: with equal halves triple DES is single DES under the zero
# bytes, and any such key would open the stand-in's "other hello key".
KEY_FILE = ("bkey = " + str(7 ** 300)[:170] + "\n"
            "box = " + ",".join(str(i * 5 + 1) for i in range(32)) + "\n"
            "box1 = " + ",".join(str(169 - i) for i in range(24)) + "\n"
            "pwdtail = C0FFEE01\n"
            "datekey = " + ",".join(str(i % 8) for i in range(24)) + "\n")
# The allowed-site list the stand-in gives the service's loader: the WebSocket client's origin.
SITE_LIST = "*.allowed.test, localhost"


def json_escape(data):
    """The service's JSON form of a text value's bytes."""
    out = b""
    for b in data:
        c = bytes([b])
        if c in b'"\\/':
            out += b"\\" + c
        elif c in b"\b\f\n\r\t":
            out += b"\\" + {b"\b": b"b", b"\f": b"f", b"\n": b"n", b"\r": b"r", b"\t": b"t"}[c]
        elif b < 0x20:
            out += b"\\u%04X" % b
        else:
            out += c
    return out


class SignRig:
    def __init__(self, pcsc, service_factory, workdir, service_args=(), **backend_knobs):
        self.pcsc = pcsc
        self.card = pcsc.insert(0, signing_card())
        self.conversation = SignConversation(ELEMENT, CHALLENGE, CARD_ANSWER)
        key_path = os.path.join(str(workdir), "keys.txt")
        with open(key_path, "w") as f:
            f.write(KEY_FILE)
        self.backend = Backend(hello_key_from_file(key_path), handler=self.conversation,
                               knobs=dict(backend_knobs, list=SITE_LIST)).start()
        self.service = CardService(service_factory, workdir, pcsc.env, websocket=True,
                                   extra_args=["--KeyFile", "keys.txt", "--ServerDomain", "127.0.0.1",
                                               "--ServerPort", str(self.backend.port)] + list(service_args))
        # The allowed-site loader talks to the same server at start-up: once it has its list,
        # every further connection is a call of the test.
        self.backend.wait_record(lambda r: r.get("replied"))
        self.output = None

    # --- the stand-in ----------------------------------------------------------------------
    def backend_connections(self):
        return self.backend.connections

    def close_backend(self):
        self.backend.stop()

    def last_connection(self):
        """The stand-in's record of the latest connection, once it has ended."""
        self.wait_for(lambda: self.backend.records[-1]["done"])
        return self.backend.records[-1]

    # --- calls -----------------------------------------------------------------------------
    def post(self, scheme, body):
        with self.service.connect(scheme) as sock:
            sock.sendall(b"POST /api/SignHC HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)
            return read_answer(sock)[1]

    def ask_ws(self, message, binary=False):
        ws = ws_client.connect(self.service.websocket, timeout=60)
        try:
            got_binary, data = ws_client.ask(ws, message, binary=binary)
            assert got_binary == binary
            return data
        finally:
            ws.close()

    def sign(self, scheme, random):
        """The answer body (HTTP) or reply (WebSocket) of one signing call with this text."""
        if scheme in ("http", "https"):
            return self.post(scheme, json.dumps({"random": random}, ensure_ascii=False).encode())
        message = "H_Sign" if random is None else "H_Sign?Random=" + random
        return self.ask_ws(message, binary=scheme == "ws-binary")

    def sign_ignoring_errors(self, scheme, random):
        try:
            self.sign(scheme, random)
        except Exception:  # the service may end during the call
            pass

    # --- waiting and ending ----------------------------------------------------------------
    @staticmethod
    def wait_for(condition, timeout=20.0):
        deadline = time.monotonic() + timeout
        while not condition():
            assert time.monotonic() < deadline, "condition never met"
            time.sleep(0.02)

    def stop(self):
        """Stops the service; returns its whole output."""
        assert self.service.svc.stop() == 0
        self.output = self.service.svc.output()
        return self.output

    def close(self):
        self.backend.stop()
