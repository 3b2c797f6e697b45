"""Basic data and status bitmaps from a virtual health card, over HTTP and HTTPS."""
import json
import struct
import threading

import pytest

from pcsc_rig import absent_env
from tavolu_service import (BIG5_NAME, CARD_RECORD, READ_11, READ_24, REFUSED, SELECT, CardService,
                            controls_before_next_call, health_card, json_text, other_card, personal_record,
                            powered_off_after, read_answer, request, result_only, ws_ask, ws_connect)
from vcard import CONTROL_POWER_OFF, VirtualCard

FIELDS = [("card_no", "000012345678"), ("name", "王小明"), ("as_id", "A123456789"), ("birthday", "0610101"),
          ("sex", "M"), ("date_issue", "1100101"), ("card_termination", "1"), ("card_validity", "1150101"),
          ("result", "0000")]
BASIC_BODY = json_text(FIELDS)
# The card status never carries the name.
CARD_STATUS_TEXT = json_text([f for f in FIELDS if f[0] != "name"])


@pytest.fixture
def card_service(pcsc_rig, service_factory, tmp_path):
    return CardService(service_factory, tmp_path, pcsc_rig.env)


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_basic_data_of_a_big5_card(pcsc_rig, card_service, scheme):
    card = pcsc_rig.insert(0, health_card())
    card.clear_log()
    head, body = card_service.get("/api/GetBasic", scheme)
    assert head.startswith("HTTP/1.1 200 OK\r\nServer: Boost.Beast/266\r\nContent-Type: application/json\r\n")
    assert body == BASIC_BODY
    assert card.commands == [SELECT, READ_11, READ_24]
    assert powered_off_after(card, READ_24), card.log


def test_search_skips_a_card_without_the_application(pcsc_rig, card_service):
    first = pcsc_rig.insert(0, other_card())
    second = pcsc_rig.insert(1, health_card())
    first.clear_log()
    second.clear_log()
    head, body = card_service.get("/api/GetBasic")
    assert body == BASIC_BODY
    assert first.commands == [SELECT]
    assert powered_off_after(first, SELECT), first.log
    assert second.commands == [SELECT, READ_11, READ_24]


def test_first_listed_health_card_wins(pcsc_rig, card_service):
    first = pcsc_rig.insert(0, health_card(personal_record(card_no=b"FIRST0000000")))
    second = pcsc_rig.insert(1, health_card(personal_record(card_no=b"SECOND000000")))
    second.clear_log()
    _, body = card_service.get("/api/GetBasic")
    assert json.loads(body)["card_no"] == "FIRST0000000"
    assert READ_11 not in second.commands
    assert first.commands[-2:] == [READ_11, READ_24]


@pytest.mark.parametrize("case,code", [
    ("no card", "7004"),
    ("record 11 refused", "7004"),
    ("record 11 short", "7004"),
    ("record 24 refused", "8010"),
    ("record 24 short", "8010"),
])
def test_result_codes_with_readers(pcsc_rig, card_service, case, code):
    card = None
    if case != "no card":
        card = VirtualCard().health_card()
        card.answer(READ_11, REFUSED if case == "record 11 refused" else
                    personal_record()[:56] + b"\x90\x00" if case == "record 11 short" else
                    personal_record() + b"\x90\x00")
        card.answer(READ_24, REFUSED if case == "record 24 refused" else
                    CARD_RECORD[:7] + b"\x90\x00" if case == "record 24 short" else CARD_RECORD + b"\x90\x00")
        pcsc_rig.insert(0, card)
        card.clear_log()
    _, body = card_service.get("/api/GetBasic")
    assert body == result_only(code)
    if card is not None:
        # A failed read leaves the card connected: nothing powers it off before the next call
        # reaches it. (pcscd itself may power an idle card off before the request, so only what
        # follows the read counts.)
        controls, (_, again) = controls_before_next_call(card, lambda: card_service.get("/api/GetBasic"))
        assert CONTROL_POWER_OFF not in controls, card.log
        assert again == result_only(code)


def test_without_pcscd_the_answer_is_7001(service_factory, private_tmp, tmp_path):
    svc = CardService(service_factory, tmp_path, absent_env(str(tmp_path)))
    assert svc.get("/api/GetBasic")[1] == result_only("7001")
    head, bmp = svc.get("/api/GetCardStatus.bmp")
    assert head.startswith("HTTP/1.1 200 OK\r\n")
    assert bmp[58:58 + 25] == result_only("7001")


def test_pcscd_without_readers_answers_7002(pcsc_without_readers, service_factory, tmp_path):
    svc = CardService(service_factory, tmp_path, pcsc_without_readers.env)
    assert svc.get("/api/GetBasic")[1] == result_only("7002")


@pytest.mark.parametrize("name,want", [
    (b"\xa4\xfd\xff\xff\xa4\x70".ljust(20, b" "), "王小"),          # an invalid pair is left out
    (b"\xa4\xfd\xa4\x70\xa4" + b"\x00" * 15, "王小"),                # a dangling lead byte too
    (BIG5_NAME + b"\x00" * 14, "王小明"),                              # zero padding ends the name
    (b"\xa4\xfd\x00\xa4\x70".ljust(20, b" "), "王"),                   # a zero byte in the middle
    (b" \t" + BIG5_NAME + b" " * 12, "王小明"),                        # trimmed at both ends
    (b"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST"),                 # 20 bytes taken whole
])
def test_name_conversion(pcsc_rig, card_service, name, want):
    pcsc_rig.insert(0, health_card(personal_record(name=name)))
    assert json.loads(card_service.get("/api/GetBasic")[1])["name"] == want


def test_zero_bytes_in_other_fields_are_kept(pcsc_rig, card_service):
    pcsc_rig.insert(0, health_card(personal_record(sex=b"\x00")))
    _, body = card_service.get("/api/GetBasic")
    assert b'"sex": "\\u0000"' in body


def bitmap_fields(bmp):
    """The header fields of a status bitmap and the text that starts at offset 58."""
    (magic, size, zero, offset, info, width, height, planes, bits, comp, zero2, data_size, xres, yres, used,
     zero3) = struct.unpack("<2sIIIIiiHHIIIIIII", bmp[:58])
    text = bmp[58:].rstrip(b"\x00")
    return dict(magic=magic, size=size, zero=zero, offset=offset, info=info, width=width, height=height,
                planes=planes, bits=bits, comp=comp, zero2=zero2, data_size=data_size, xres=xres, yres=yres,
                used=used, zero3=zero3), text


def check_bitmap(head, bmp, text):
    assert "Content-Type: image/bmp\r\n" in head
    assert "Cache-Control: no-cache, no-store, must-revalidate\r\n" in head
    fields, got = bitmap_fields(bmp)
    d = len(text) // 4 * 4 + 128
    assert len(bmp) == 58 + d
    assert fields == dict(magic=b"BM", size=d + 54, zero=0, offset=54, info=40, width=d // 4, height=1, planes=1,
                          bits=24, comp=0, zero2=0, data_size=d, xres=3780, yres=3780, used=0, zero3=0)
    assert got == text
    assert bmp[58 + len(text):] == b"\x00" * (d - len(text))


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_status_bitmaps(pcsc_rig, card_service, scheme):
    head, bmp = card_service.get("/api/GetStatus.bmp", scheme)
    check_bitmap(head, bmp, b'{\n    "result": "0000",\n    "version": "1001"\n}\n')
    assert card_service.get("/api/GetStatus.bmp", scheme)[1] == bmp

    head, bmp = card_service.get("/api/GetCardStatus.bmp", scheme)
    check_bitmap(head, bmp, result_only("7004"))

    card = pcsc_rig.insert(0, health_card())
    card.clear_log()
    head, bmp = card_service.get("/api/GetCardStatus.bmp", scheme)
    check_bitmap(head, bmp, CARD_STATUS_TEXT)
    assert card.commands == [SELECT, READ_11, READ_24]
    assert powered_off_after(card, READ_24), card.log


def test_card_status_failure_is_still_a_bitmap(pcsc_rig, card_service):
    card = VirtualCard().health_card()
    card.answer(READ_11, personal_record() + b"\x90\x00")
    card.answer(READ_24, REFUSED)
    pcsc_rig.insert(0, card)
    head, bmp = card_service.get("/api/GetCardStatus.bmp")
    assert head.startswith("HTTP/1.1 200 OK\r\n")
    check_bitmap(head, bmp, result_only("9010"))


def test_two_connections_reading_at_once(pcsc_rig, card_service):
    pcsc_rig.insert(0, health_card())
    results = {"basic": [], "status": []}

    def run(target, key, count=15):
        with card_service.connect("http") as sock:
            pending = b""
            for _ in range(count):
                sock.sendall(request(target))
                _, body, pending = read_answer(sock, pending)
                results[key].append(body)

    threads = [threading.Thread(target=run, args=("/api/GetBasic", "basic")),
               threading.Thread(target=run, args=("/api/GetCardStatus.bmp", "status"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert len(results["basic"]) == 15 and len(results["status"]) == 15
    assert all(body == BASIC_BODY for body in results["basic"])
    assert all(bitmap_fields(bmp)[1] == CARD_STATUS_TEXT for bmp in results["status"])


def test_basic_data_over_websocket(pcsc_rig, service_factory, tmp_path):
    svc = CardService(service_factory, tmp_path, pcsc_rig.env, websocket=True)
    ws = ws_connect(svc.websocket)
    try:
        assert ws_ask(ws, "GetBasic")[1] == b"7004"
        pcsc_rig.insert(0, health_card())
        # card_no, as_id, name, birthday, sex, card_termination
        want = "GetBasic:000012345678,A123456789,王小明,0610101,M,1".encode()
        assert ws_ask(ws, "GetBasic?x=1") == (False, want)
        assert ws_ask(ws, "GetBasic", binary=True) == (True, want)
    finally:
        ws.close()
