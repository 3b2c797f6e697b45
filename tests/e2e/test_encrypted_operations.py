"""The encrypted basic data and the encrypted password, end to end over HTTP and HTTPS against a
private pcscd with a virtual health card. The answers are decrypted here with Python's own
cryptography package and keys derived from the test's key file, never with the service's code.

The service runs with TZ set so that its local time is near noon: the date keys follow the local
day, and no run can straddle midnight."""
import datetime
import hashlib
import json
import re

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from pcsc_rig import absent_env
from tavolu_service import (AS_ID, CARD_NO, READ_11, READ_24, SELECT, SEX, WebService, health_card, key_file,
                            personal_record, powered_off_after, read_until_end, request)
from vcard import NOT_FOUND, OK

# Test keys: the service learns them only from the key file.
BKEY = "".join(str((i * 3 + 1) % 10) for i in range(170))
BOX = [i * 5 for i in range(32)]
BOX1 = [(i * 7 + 2) % 170 for i in range(24)]
PWDTAIL = bytes.fromhex("C0FFEE01")
# ddMMyyyy, then the year backwards, then yyyyMMdd.
DATEKEY = [6, 7, 4, 5, 0, 1, 2, 3, 3, 2, 1, 0, 7, 6, 5, 4, 0, 1, 2, 3, 4, 5, 6, 7]
DEVELOPMENT_DATEKEY = [4, 5, 6, 7, 0, 1, 2, 3] * 3
KEY_FILE = key_file(bkey=BKEY, box=BOX, box1=BOX1, pwdtail=PWDTAIL.hex(), datekey=DATEKEY)

BIRTHDAY = b"0630101"
CARD_DATA = b"3" + b"1201231"


def noon_tz():
    """A POSIX TZ in which it is about noon now, and the local date in it."""
    now = datetime.datetime.now(datetime.timezone.utc)
    hours = (12 - now.hour + 12) % 24 - 12  # -12 .. 11
    local = now + datetime.timedelta(hours=hours)
    # POSIX counts offsets west of Greenwich as positive.
    return "TST%+d" % -hours, local.date()


def personal(name):
    """The personal-data record of these tests' card, with this name and no bytes after it."""
    return personal_record(name, birthday=BIRTHDAY, tail=b"")


def des3_ecb_decrypt(key, data):
    decryptor = Cipher(algorithms.TripleDES(key), modes.ECB()).decryptor()
    return decryptor.update(data) + decryptor.finalize()


def ungroup(data):
    """Removes every eighth byte; returns the rest and the removed bytes."""
    kept = b"".join(data[i:i + 7] for i in range(0, len(data), 8))
    return kept, data[7::8]


def date_key(day, template):
    digits = day.strftime("%Y%m%d").encode()
    return bytes(digits[p] for p in template)


class Running:
    """One service with local noon; only one runs at a time (the single-instance lock)."""

    def __init__(self, work, env, args=()):
        self.work, self.env, self.args = work, env, list(args)
        self.start()

    def start(self):
        self.tz, self.day = noon_tz()
        self.web = WebService(None, self.work, self.args, env={**self.env, "TZ": self.tz})

    def post(self, scheme, target, body):
        """One POST on a connection that it closes; returns the JSON answer as a dict."""
        if isinstance(body, str):
            body = body.encode()
        data = request(target, "Content-Type: application/json", "Connection: close", method="POST", body=body)
        with self.web.connect(scheme) as sock:
            sock.sendall(data)
            answer = read_until_end(sock)
        head, _, payload = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
        assert b"Content-Type: application/json\r\n" in head
        return json.loads(payload)

    def stop(self):
        status = self.web.stop()
        return status, self.web.svc.output()


@pytest.fixture(scope="module")
def service(shared_pcsc_rig, tmp_path_factory):
    work = tmp_path_factory.mktemp("keys")
    (work / "keys.txt").write_text(KEY_FILE)
    running = Running(work, shared_pcsc_rig.env, ["--KeyFile", "keys.txt"])
    yield running
    running.stop()


@pytest.fixture
def alone(service):
    """Stops the module's service for a test that runs one of its own."""
    assert service.stop()[0] == 0
    yield
    service.start()


@pytest.fixture
def card(shared_pcsc_rig):
    """A health card in slot 0 holding the default records; taken out after the test."""
    c = shared_pcsc_rig.insert(0, health_card(personal(b"\xa4\xfd\xa4p\xa9\xfa"), card=CARD_DATA))
    c.clear_log()
    yield c
    shared_pcsc_rig.remove(0)


def assert_touched_no_card(service, card):
    """The card sees nothing before the commands of a later call: a job of the refused call,
    queued before that call's, would have reached it first."""
    service.web.get("/api/GetBasic")
    assert card.commands == [SELECT, READ_11, READ_24]


# --- encrypted basic data --------------------------------------------------------------------
@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("name,hex_digits", [
    (b"\xa4\xfd\xa4p\xa9\xfa", 96),         # 6 bytes: 42-byte text
    (b"", 96),                               # no name: 36 bytes
    (b"\xa4\xfd\xa4p\xa9\xfa\xa4@\xa4G", 112),  # 10 bytes: 46
    (b"ABCDEFGHIJKLMNOPQRST", 128),         # 20 bytes: 56
])
def test_encrypted_basic_data_decrypts_under_the_date_key(service, card, scheme, name, hex_digits):
    card.answer(READ_11, personal(name) + OK)
    joined = b",".join([CARD_NO, AS_ID, name, BIRTHDAY, SEX, CARD_DATA[:1]])
    answers = [service.post(scheme, "/api/GetEncryptBasic", '{"pwd":"123456"}') for _ in range(2)]
    assert answers[0]["result"] == "0000" and answers[1]["result"] == "0000"
    assert list(answers[0]) == ["result", "enc_data"]
    assert answers[0]["enc_data"] != answers[1]["enc_data"]
    for answer in answers:
        enc = answer["enc_data"]
        assert re.fullmatch("[0-9A-F]{%d}" % hex_digits, enc), enc
        plain = des3_ecb_decrypt(date_key(service.day, DATEKEY), bytes.fromhex(enc))
        text, removed = ungroup(plain)
        assert text[:len(joined)] == joined
        assert text[len(joined):] == bytes(len(text) - len(joined)) and len(text) - len(joined) <= 6
        assert all(1 <= b <= 98 for b in removed), removed
    assert powered_off_after(card, card.commands[-1])


def test_built_in_date_template(shared_pcsc_rig, card, alone, tmp_path):
    running = Running(tmp_path, shared_pcsc_rig.env)
    try:
        enc = running.post("http", "/api/GetEncryptBasic", '{"pwd":""}')["enc_data"]
    finally:
        running.stop()
    text, _ = ungroup(des3_ecb_decrypt(date_key(running.day, DEVELOPMENT_DATEKEY), bytes.fromhex(enc)))
    assert text.startswith(CARD_NO + b"," + AS_ID + b",")


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("body,code", [
    ('{"pwd":"1234567890123"}', "5002"),
    ('{"pwd":12345678901234}', "5002"),
    ("pwd=123456", "5001"),
    ("", "5001"),
    ('{"password":"123456"}', "5001"),
    ('{"pwd":{"a":"1"}}', "5001"),
    ('{"pwd":[]}', "5001"),
    ('{"pwd":{}}', "5001"),
])
def test_encrypted_basic_data_input_errors_touch_no_card(service, card, scheme, body, code):
    assert service.post(scheme, "/api/GetEncryptBasic", body) == {"result": code}
    assert_touched_no_card(service, card)


@pytest.mark.parametrize("record,code", [(READ_11, "8011"), (READ_24, "9012")])
def test_encrypted_basic_data_refused_records(service, card, record, code):
    card.answer(record, NOT_FOUND)
    assert service.post("http", "/api/GetEncryptBasic", '{"pwd":"123456789012"}') == {"result": code}


def test_encrypted_basic_data_without_card(service):
    assert service.post("https", "/api/GetEncryptBasic", '{"pwd":"123456"}') == {"result": "8013"}


@pytest.mark.parametrize("setting", ["no reader", "no context"])
def test_encrypted_operations_without_reader_or_context(alone, tmp_path, request, setting):
    if setting == "no reader":
        env = request.getfixturevalue("pcsc_without_readers").env
    else:
        env = absent_env(str(tmp_path))
    running = Running(tmp_path, env)
    try:
        assert running.post("http", "/api/GetEncryptBasic", '{"pwd":"1"}') == {"result": "8013"}
        assert running.post("http", "/api/EncryptPwd", '{"pwd":"123456"}') == {"result": "8013"}
    finally:
        running.stop()


# --- encrypted password ----------------------------------------------------------------------
def password_key(day):
    return hashlib.sha1(CARD_NO + day.strftime("%Y%m%d").encode()).digest() + PWDTAIL


def decrypt_password(enc, day):
    second_key = bytes(ord(BKEY[i]) for i in BOX1)
    grouped, removed = ungroup(des3_ecb_decrypt(second_key, bytes.fromhex(enc)))
    assert all(1 <= b <= 98 for b in removed), removed
    assert grouped[16:] == bytes(5)
    block = des3_ecb_decrypt(password_key(day), grouped[:16])
    assert block[12:] == b"\x04" * 4  # the block padding of the first cipher
    return block[:12]


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("pwd,block", [
    ("123456", b"123456" + bytes(6)),
    ("123456  \t", b"123456" + bytes(6)),
    ("  abcd", b"  abcd" + bytes(6)),
    ("123456789012", b"123456789012"),
])
def test_encrypted_password_decrypts_to_the_block(service, card, scheme, pwd, block):
    answers = [service.post(scheme, "/api/EncryptPwd", json.dumps({"pwd": pwd})) for _ in range(2)]
    for answer in answers:
        assert list(answer) == ["result", "enc_pwd"] and answer["result"] == "0000"
        assert re.fullmatch("[0-9A-F]{48}", answer["enc_pwd"]), answer
        assert decrypt_password(answer["enc_pwd"], service.day) == block
    assert answers[0]["enc_pwd"] != answers[1]["enc_pwd"]
    assert READ_24 not in card.commands
    assert powered_off_after(card, card.commands[-1])


@pytest.mark.parametrize("pwd,code", [
    ("12345", "8009"),
    ("12345     ", "8009"),
    ("123456789012 ", "5002"),
    ({"a": "123456"}, "5001"),
])
def test_encrypted_password_input_errors_touch_no_card(service, card, pwd, code):
    assert service.post("http", "/api/EncryptPwd", json.dumps({"pwd": pwd})) == {"result": code}
    assert_touched_no_card(service, card)


def test_encrypted_password_refused_record(service, card):
    card.answer(READ_11, NOT_FOUND)
    assert service.post("https", "/api/EncryptPwd", '{"pwd":"123456"}') == {"result": "8011"}


def test_no_password_or_key_in_the_log(shared_pcsc_rig, card, alone, tmp_path):
    (tmp_path / "keys.txt").write_text(KEY_FILE)
    running = Running(tmp_path, shared_pcsc_rig.env, ["--KeyFile", "keys.txt", "--EnableConsoleLog", "true",
                                          "--LogLevel", "0"])
    secret = "Zq7#Pw9xK2"
    try:
        assert running.post("http", "/api/EncryptPwd", json.dumps({"pwd": secret}))["result"] == "0000"
        assert running.post("http", "/api/GetEncryptBasic", json.dumps({"pwd": secret}))["result"] == "0000"
    finally:
        status, out = running.stop()
    assert status == 0
    assert "body size:" in out
    assert secret not in out
    second_key = "".join(BKEY[i] for i in BOX1)
    for needle in (second_key, PWDTAIL.hex(), PWDTAIL.hex().upper(), password_key(running.day).hex().upper(),
                   date_key(running.day, DATEKEY).decode()):
        assert needle not in out
