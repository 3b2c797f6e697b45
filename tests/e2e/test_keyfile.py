"""The KeyFile setting: a key file that cannot serve stops the start before the lock is taken."""
import os

import pytest

from tavolu_service import KEY_BOX, KEY_BOX1, KEY_DATEKEY, KEY_DIGITS, LOCK_PATH, PWDTAIL, key_file, run

NO_TLS = ["--EnableSSL", "false", "--EnableWebsocket", "0", "--ListenerPort", "0"]

pytestmark = pytest.mark.usefixtures("fresh_lock")


@pytest.mark.parametrize("name,text", [
    ("missing", None),
    ("short bkey", key_file(bkey=KEY_DIGITS[:169])),
    ("letter in bkey", key_file(bkey="x" + KEY_DIGITS[1:])),
    ("index 170", key_file(box=KEY_BOX.replace("155", "170"))),
    ("box1 too long", key_file(box1=KEY_BOX1 + ",1")),
    ("no pwdtail", key_file(pwdtail=None)),
    ("datekey position 8", key_file(datekey=KEY_DATEKEY.replace("7", "8"))),
])
def test_unusable_key_file_exits_1_without_the_lock(tmp_path, name, text):
    if text is not None:
        (tmp_path / "keys.txt").write_text(text)
    status, out = run(NO_TLS + ["--KeyFile", "keys.txt"], cwd=tmp_path)
    assert status == 1, name
    assert "KeyFile keys.txt" in out
    assert KEY_DIGITS[:16] not in out
    assert PWDTAIL not in out
    assert not os.path.lexists(LOCK_PATH)


def test_usable_key_file_in_the_work_folder_starts_the_service(service_factory, tmp_path):
    (tmp_path / "keys.txt").write_text(key_file())
    svc = service_factory(NO_TLS + ["--KeyFile", "keys.txt"])
    svc.wait_running()
    assert svc.stop() == 0  # stop signals are held from the start: no pause needed
