import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import tavolu_service  # noqa: E402


@pytest.fixture
def service_factory(tmp_path):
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
