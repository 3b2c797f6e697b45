import os
import sys

import pytest

# Tests, helpers and benchmarks import the helper module and the stand-ins of tests/fixtures by
# plain name; for the tests this is the one place that puts both folders on the path.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [_HERE, os.path.join(os.path.dirname(_HERE), "fixtures")]

import tavolu_service  # noqa: E402
from pcsc_rig import PcscRig, pcsc_rig  # noqa: E402,F401  (pcsc_rig: a fixture for every test file)

# Every service takes the fixed lock /tmp/tavolu.pid, so each test run lives in a mount
# namespace of its own with an empty /tmp: runs in parallel never meet.
PRIVATE_TMP_ERROR = None


# A test skips when something it needs is missing here (root, a kernel feature, a package). A
# skip still reads as a pass to ctest, so it is reported as a failure, "not run", that names
# what is missing; TAVOLU_ALLOW_SKIPS=1 keeps it a skip, for a partial run on a machine known to
# lack it.
ALLOW_SKIPS = os.environ.get("TAVOLU_ALLOW_SKIPS") == "1"
NOT_RUN = {}  # reason -> how many tests it kept from running


def _not_run(report):
    if ALLOW_SKIPS or not report.skipped or hasattr(report, "wasxfail"):
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    reason = reason.replace("Skipped: ", "", 1)
    report.outcome = "failed"
    report.longrepr = "not run: " + reason
    report.not_run = reason
    NOT_RUN[reason] = NOT_RUN.get(reason, 0) + 1


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    _not_run(outcome.get_result())


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    _not_run(outcome.get_result())


def pytest_report_teststatus(report, config):
    if getattr(report, "not_run", None):
        return "not run", "N", "NOT RUN"
    return None


def pytest_terminal_summary(terminalreporter):
    for reason, count in NOT_RUN.items():
        terminalreporter.write_line("not run (%d): %s; this fails the run (TAVOLU_ALLOW_SKIPS=1 allows it)"
                                    % (count, reason))


def pytest_configure(config):
    global PRIVATE_TMP_ERROR
    PRIVATE_TMP_ERROR = tavolu_service.enter_private_tmp()


@pytest.fixture(scope="session")
def private_tmp():
    if PRIVATE_TMP_ERROR:
        pytest.skip(PRIVATE_TMP_ERROR)


@pytest.fixture
def fresh_lock(private_tmp):
    """No lock file left by an earlier test."""
    tavolu_service.clear_lock()


@pytest.fixture
def service_factory(tmp_path, private_tmp):
    """Starts services in a work folder of the test's own and always stops them; kind=LiveService
    for one whose console a test reads line by line."""
    started = []

    def start(args, workdir=None, env=None, kind=tavolu_service.Service):
        folder = str(workdir or tmp_path)
        svc = kind(folder, args, env).start()
        started.append(svc)
        return svc

    yield start
    for svc in started:
        svc.close()


def _private_pcsc(readers):
    reason = PcscRig.unavailable()
    if reason:
        pytest.skip(reason)
    with PcscRig(readers=readers) as rig:
        yield rig


@pytest.fixture(scope="module")
def shared_pcsc_rig(private_tmp):
    """The private PC/SC stack with its two reader slots, shared by the tests of one file."""
    yield from _private_pcsc(readers=True)


@pytest.fixture
def pcsc_without_readers(private_tmp):
    """A private pcscd that has no reader at all."""
    yield from _private_pcsc(readers=False)
