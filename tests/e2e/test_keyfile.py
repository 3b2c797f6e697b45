"""The KeyFile setting: a key file that cannot serve stops the start before the lock is taken."""
import os
import time

import pytest

from tavolu_service import LOCK_PATH, run

NO_TLS = ["--EnableSSL", "false", "--EnableWebsocket", "0", "--ListenerPort", "0"]
DIGITS = "".join(str((i * 7 + 3) % 10) for i in range(170))
BOX = ",".join(str(i * 5) for i in range(32))
BOX1 = ",".join(str(169 - i) for i in range(24))
PWDTAIL = "C0FFEE01"
DATEKEY = ",".join(str(i % 8) for i in range(24))


def key_file(bkey=DIGITS, box=BOX, box1=BOX1, pwdtail=PWDTAIL, datekey=DATEKEY):
    lines = [("bkey", bkey), ("box", box), ("box1", box1), ("pwdtail", pwdtail), ("datekey", datekey)]
    return "# test keys\n" + "".join(f"{name} = {value}\n" for name, value in lines if value is not None)


@pytest.fixture(autouse=True)
def fresh_lock(private_tmp):
    if os.path.lexists(LOCK_PATH):
        os.remove(LOCK_PATH)
    yield


@pytest.mark.parametrize("name,text", [
    ("missing", None),
    ("short bkey", key_file(bkey=DIGITS[:169])),
    ("letter in bkey", key_file(bkey="x" + DIGITS[1:])),
    ("index 170", key_file(box=BOX.replace("155", "170"))),
    ("box1 too long", key_file(box1=BOX1 + ",1")),
    ("no pwdtail", key_file(pwdtail=None)),
    ("datekey position 8", key_file(datekey=DATEKEY.replace("7", "8"))),
])
def test_unusable_key_file_exits_1_without_the_lock(tmp_path, name, text):
    if text is not None:
        (tmp_path / "keys.txt").write_text(text)
    status, out = run(NO_TLS + ["--KeyFile", "keys.txt"], cwd=tmp_path)
    assert status == 1, name
    assert "KeyFile keys.txt" in out
    assert DIGITS[:16] not in out
    assert PWDTAIL not in out
    assert not os.path.lexists(LOCK_PATH)


def test_usable_key_file_in_the_work_folder_starts_the_service(service_factory, tmp_path):
    (tmp_path / "keys.txt").write_text(key_file())
    svc = service_factory(NO_TLS + ["--KeyFile", "keys.txt"])
    deadline = time.monotonic() + 60
    while not os.path.exists(LOCK_PATH):
        assert svc.proc.poll() is None, svc.output()
        assert time.monotonic() < deadline, "service never took the lock"
        time.sleep(0.05)
    assert svc.stop() == 0  # stop signals are held from the start: no pause needed
