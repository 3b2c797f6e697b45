"""Faults of the PC/SC stack while the service runs: the daemon killed and restarted, a card
pulled in the middle of a call or between calls, the reader gone. The service answers each with
its result code, goes on answering, and (this binary being the sanitizer build) ends without a
sanitizer report."""
import json
import time

import pytest

from tavolu_service import READ_11, SELECT, CardService, health_card, personal_record
from vcard import OK, Remove

SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "runtime error:")


@pytest.fixture
def card_service(pcsc_rig, service_factory, tmp_path):
    service = CardService(service_factory, tmp_path, pcsc_rig.env)
    yield service
    if service.svc.proc.poll() is None:
        assert service.svc.stop() == 0
        output = service.svc.output()
        assert not [m for m in SANITIZER_MARKS if m in output], output


def result(card_service):
    _, body = card_service.get("/api/GetBasic")
    return json.loads(body)["result"]


def still_serving(card_service):
    head, body = card_service.get("/api/GetVersion")
    assert head.startswith("HTTP/1.1 200"), head
    assert json.loads(body)["result"] == "0000"


def test_pcscd_killed_and_back(pcsc_rig, card_service):
    pcsc_rig.insert(0, health_card())
    assert result(card_service) == "0000"

    pcsc_rig.kill_daemon()
    begin = time.monotonic()
    assert result(card_service) == "7001"
    # A stale socket is refused at once (10 to 20 ms for the whole call here); a call that
    # waited for a daemon that is gone would wait until it comes back, below, or for seconds.
    assert time.monotonic() - begin < 10
    still_serving(card_service)

    pcsc_rig.restart()
    pcsc_rig.insert(0, health_card())
    assert result(card_service) == "0000"


@pytest.mark.parametrize("pulled_after,code", [
    (SELECT, "7004"),   # before the personal-data record
    (READ_11, "8010"),  # before the card-data record
])
def test_card_pulled_between_two_commands_of_one_call(pcsc_rig, card_service, pulled_after, code):
    card = health_card()
    answer = personal_record() + OK if pulled_after == READ_11 else OK
    card.answer(pulled_after, Remove(answer))
    pcsc_rig.insert(0, card)
    assert result(card_service) == code
    assert card.commands[-1] == pulled_after
    still_serving(card_service)

    pcsc_rig.remove(0)
    pcsc_rig.insert(0, health_card())
    assert result(card_service) == "0000"


def test_card_pulled_between_calls(pcsc_rig, card_service):
    pcsc_rig.insert(0, health_card())
    assert result(card_service) == "0000"
    pcsc_rig.remove(0)
    assert result(card_service) == "7004"
    still_serving(card_service)
    pcsc_rig.insert(0, health_card())
    assert result(card_service) == "0000"


def test_reader_unplugged_and_back(pcsc_rig, card_service):
    pcsc_rig.insert(0, health_card())
    assert result(card_service) == "0000"
    pcsc_rig.restart(readers=False)
    assert result(card_service) == "7002"
    still_serving(card_service)
    pcsc_rig.restart(readers=True)
    pcsc_rig.insert(0, health_card())
    assert result(card_service) == "0000"
