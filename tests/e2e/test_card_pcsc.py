"""Card access against a real pcscd with virtual cards.

Each case scripts the cards, runs one case of the C++ program card_pcsc (which checks what the
card objects return and raise) and then checks what the cards saw, byte for byte."""
import os
import selectors
import socket
import subprocess
import time

import pytest

import pcsc_rig as rig_module
from tavolu_service import GET_CHALLENGE, READ_11, READ_24, READ_ELEMENT, SELECT, auth_apdu
from vcard import ATR_T0, ATR_T1, CONTROL_POWER_OFF, CONTROL_POWER_ON, OK, Remove, VirtualCard

PROGRAM = os.path.join(os.environ.get("TAVOLU_BUILD_DIR", ""), "tests", "unit", "card", "card_pcsc")

SAM_DATA = bytes(range(0x20, 0x40))
AUTH_BY_SAM = auth_apdu(SAM_DATA)

RECORD_11 = bytes(range(0x01, 0x01 + 59))
RECORD_24 = bytes(range(0x64, 0x64 + 10))
ELEMENT_0 = bytes(range(0xE0, 0xE4))
CHALLENGE = bytes(range(0xC0, 0xC8))
SAM_ANSWER = bytes(range(0x50, 0x60))


def program_env(rig, **extra):
    env = dict(os.environ)
    env.update(rig.env)
    env["TAVOLU_TEST_READER0"] = rig.reader(0)
    env["TAVOLU_TEST_READER1"] = rig.reader(1)
    env.update(extra)
    return env


def run_case(name, env, timeout=60):
    p = subprocess.run([PROGRAM, "--gtest_filter=Live." + name], env=env, capture_output=True,
                       timeout=timeout)
    out = (p.stdout + p.stderr).decode("utf-8", "replace")
    assert p.returncode == 0, out
    assert "[  PASSED  ] 1 test." in out, out  # a skipped case also exits 0


def test_readers_listed_cached_and_checked(pcsc_rig):
    run_case("ReadersAreListedCachedAndChecked", program_env(pcsc_rig))


@pytest.mark.parametrize("atr,protocol", [(ATR_T1, "T1"), (ATR_T0, "T0")])
def test_health_card_commands_send_exact_bytes(pcsc_rig, atr, protocol):
    card = VirtualCard(atr=atr).health_card()
    card.answer(READ_11, RECORD_11 + OK)
    card.answer(READ_24, RECORD_24 + OK)
    card.answer(READ_ELEMENT, ELEMENT_0 + OK)
    card.answer(GET_CHALLENGE, CHALLENGE + OK)
    card.answer(AUTH_BY_SAM, SAM_ANSWER + OK)
    pcsc_rig.insert(0, card)
    card.clear_log()
    run_case("TheHealthCardAnswersTheCommandsOfTheCardOperations",
             program_env(pcsc_rig, TAVOLU_TEST_PROTOCOL=protocol))
    assert card.commands == [SELECT, READ_11, READ_24, READ_ELEMENT, GET_CHALLENGE, AUTH_BY_SAM, SELECT]
    assert len(AUTH_BY_SAM) == 38
    # The unpowering disconnect shows as a power-off, and the next connect powers up anew.
    log = card.log
    first = log.index(("apdu", AUTH_BY_SAM))
    second = log.index(("apdu", SELECT), first)
    between = [code for kind, code in log[first:second] if kind == "control"]
    assert CONTROL_POWER_OFF in between, log
    assert CONTROL_POWER_ON in between[between.index(CONTROL_POWER_OFF):], log


def test_refused_select_leaves_card_connected(pcsc_rig):
    card = VirtualCard()
    card.answer(SELECT, bytes.fromhex("6A82"))
    card.answer(GET_CHALLENGE, CHALLENGE + OK)
    pcsc_rig.insert(0, card)
    run_case("ARefusedSelectLeavesTheCardConnected", program_env(pcsc_rig))
    assert card.commands == [SELECT, GET_CHALLENGE]


def test_card_pulled_mid_session(pcsc_rig):
    card = VirtualCard().health_card()
    card.answer(GET_CHALLENGE, Remove(CHALLENGE + OK))
    pcsc_rig.insert(0, card)
    run_case("ACardPulledMidSessionGivesThePcscError", program_env(pcsc_rig))
    assert card.commands == [SELECT, GET_CHALLENGE]


def test_card_lives_as_long_as_its_manager(pcsc_rig):
    card = VirtualCard().health_card()
    card.answer(GET_CHALLENGE, CHALLENGE + OK)
    pcsc_rig.insert(0, card)
    run_case("ACardLivesAsLongAsTheManagerThatConnectedIt", program_env(pcsc_rig))
    assert card.commands == [SELECT, GET_CHALLENGE]


def test_stale_daemon_socket_gives_no_context(tmp_path):
    # A socket file that nobody serves any more, as a crashed daemon leaves it.
    path = str(tmp_path / "pcscd.comm")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()
    env = dict(os.environ, PCSCLITE_CSOCK_NAME=path)
    run_case("AStaleDaemonSocketGivesNoContext", env)


def test_monitor_sees_insertion_and_removal(pcsc_rig):
    proc = subprocess.Popen([PROGRAM, "--gtest_filter=Live.TheMonitorSeesEveryReaderThenInsertionAndRemoval"],
                            env=program_env(pcsc_rig), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = b""
    try:
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + 60
        card = VirtualCard()
        while time.monotonic() < deadline:
            if not sel.select(timeout=1):
                continue
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            output += chunk
            if b"READY\n" in output and not card.inserted and 0 not in pcsc_rig.cards:
                pcsc_rig.insert(0, card)
            if b"INSERTED\n" in output and 0 in pcsc_rig.cards:
                pcsc_rig.remove(0, wait=False)
        assert proc.wait(timeout=30) == 0, output.decode("utf-8", "replace")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()


def test_the_rig_starts_again_on_other_ports_when_vpcd_cannot_open_its_own(monkeypatch, private_tmp):
    # Another program listens on the first port the rig picks, as happens on a busy machine when
    # the port is taken between the pick and pcscd's start.
    reason = rig_module.PcscRig.unavailable()
    if reason:
        pytest.skip(reason)
    with socket.socket() as taken:
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("0.0.0.0", 0))
        taken.listen(1)
        picks = []
        free_pair = rig_module._free_port_pair

        def pick():
            picks.append(free_pair() if picks else (taken.getsockname()[1], []))
            return picks[-1]
        monkeypatch.setattr(rig_module, "_free_port_pair", pick)
        with rig_module.PcscRig() as rig:
            assert len(picks) == 2 and rig.port == picks[1][0], (picks, rig.log())
            rig.insert(1, VirtualCard())
