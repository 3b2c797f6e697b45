import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))

import tavolu_service  # noqa: E402

# Every service takes the fixed lock /tmp/tavolu.pid, so each test run lives in a mount
# namespace of its own with an empty /tmp: runs in parallel never meet.
PRIVATE_TMP_ERROR = None


def pytest_configure(config):
    global PRIVATE_TMP_ERROR
    PRIVATE_TMP_ERROR = tavolu_service.enter_private_tmp()


@pytest.fixture(scope="session")
def private_tmp():
    if PRIVATE_TMP_ERROR:
        pytest.skip(PRIVATE_TMP_ERROR)


@pytest.fixture
def service_factory(tmp_path, private_tmp):
    """Starts services in a work folder of the test's own and always stops them."""
    started = []

    def start(args, workdir=None, env=None):
        folder = str(workdir or tmp_path)
        svc = tavolu_service.Service(folder, args, env).start()
        started.append(svc)
        return svc

    yield start
    for svc in started:
        svc.close()
