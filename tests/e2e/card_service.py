"""The service against a private pcscd with virtual cards, and the card contents the card
operations read."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))

from tavolu_service import connect, free_port, make_cert, read_answer  # noqa: E402
from vcard import HC_AID, NOT_FOUND, OK, VirtualCard, select_apdu  # noqa: E402

SELECT = select_apdu(HC_AID)
READ_11 = bytes.fromhex("00CA110002000000")
READ_24 = bytes.fromhex("00CA240002000000")

BIG5_NAME = "王小明".encode("big5")  # A4 FD A4 70 A9 FA


def personal_record(name=BIG5_NAME.ljust(20, b" "), card_no=b"000012345678", as_id=b"A123456789",
                    birthday=b"0610101", sex=b"M", date_issue=b"1100101", tail=b"\x00\x00"):
    assert len(name) == 20
    return card_no + name + as_id + birthday + sex + date_issue + tail


CARD_RECORD = b"1" + b"1150101" + b"\x00\x00"


def health_card(personal=None, card=CARD_RECORD):
    """A card that holds the application and answers both records."""
    c = VirtualCard().health_card()
    c.answer(READ_11, (personal if personal is not None else personal_record()) + OK)
    c.answer(READ_24, card + OK)
    return c


def other_card():
    """A card without the health-card application."""
    return VirtualCard().answer(SELECT, NOT_FOUND)


class CardService:
    """The service with HTTP and HTTPS on free ports, as a client sees it."""

    def __init__(self, service_factory, workdir, env, extra_args=(), websocket=False):
        make_cert(str(workdir))
        self.http, self.https, self.websocket = free_port(), free_port(), free_port()
        ws_args = (["--ListenerWebsocketPort", str(self.websocket), "--CorsRegex", "*.allowed.test"] if websocket
                   else ["--EnableWebsocket", "false"])
        self.svc = service_factory(["--ListenerPort", str(self.http), "--ListenerSslPort", str(self.https),
                                    "--EnableConsoleLog", "true", "--LogLevel", "1"] + ws_args + list(extra_args),
                                   workdir=workdir, env=env)
        self.svc.wait_port(self.http)
        self.svc.wait_port(self.https)
        if websocket:
            self.svc.wait_port(self.websocket)

    def connect(self, scheme):
        return connect(self.http if scheme == "http" else self.https, tls=scheme == "https")

    def get(self, target, scheme="http"):
        with self.connect(scheme) as sock:
            sock.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            head, body, _ = read_answer(sock)
            return head, body
