"""The network namespace of its own that a test body runs in (in_private_network): a fresh
process, never a fork of the test process, whose threads may hold a lock at any moment."""
import os
import socket
import subprocess
import threading
import time

import pytest

from tavolu_service import in_private_network, wait_until

SOCKET_BUFFER = 4096

# Held by a thread of the test process while the body runs, then taken by the body.
HELD = threading.Lock()


def take_the_lock(own_network):
    assert os.readlink("/proc/self/ns/net") != own_network
    assert [name for _, name in socket.if_nameindex()] == ["lo"]
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        assert f.read().split() == [str(SOCKET_BUFFER)] * 3
    with HELD:
        pass


def test_a_lock_held_by_a_thread_of_the_test_process_does_not_hold_up_the_body():
    own_network = os.readlink("/proc/self/ns/net")
    taken, done = threading.Event(), threading.Event()

    def hold():
        with HELD:
            taken.set()
            done.wait()

    holder = threading.Thread(target=hold)
    holder.start()
    try:
        assert taken.wait(timeout=60)
        # Short: a body that inherited the held lock waits until its deadline.
        reason = in_private_network(take_the_lock, (own_network,), timeout=30, socket_buffer=SOCKET_BUFFER)
    finally:
        done.set()
        holder.join()
    if reason:
        pytest.skip(reason)
    assert os.readlink("/proc/self/ns/net") == own_network


def leave_a_process_and_fail(pid_file):
    _leave_a_process(pid_file)
    raise ValueError("the body's own error")


def leave_a_process_and_outlast_the_deadline(pid_file):
    _leave_a_process(pid_file)
    time.sleep(3600)


def _leave_a_process(pid_file):
    left = subprocess.Popen(["sleep", "3600"])
    with open(pid_file + ".new", "w") as f:
        f.write(str(left.pid))
    os.rename(pid_file + ".new", pid_file)


def gone(pid):
    """Whether the process has ended (a zombie that nobody has reaped yet counts)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


# (how the body ends, the body, its time, what the caller's failure says). The deadline leaves
# the new process time enough to start on a busy machine.
BODY_ENDS = [
    ("an error", leave_a_process_and_fail, 300, "ValueError: the body's own error"),
    ("the deadline", leave_a_process_and_outlast_the_deadline, 20, "TimeoutError: stopped at the deadline"),
]


@pytest.mark.parametrize("body,timeout,said", [c[1:] for c in BODY_ENDS], ids=[c[0] for c in BODY_ENDS])
def test_a_body_that_fails_fails_the_caller_with_its_traceback_and_leaves_nothing_running(tmp_path, body, timeout,
                                                                                         said):
    pid_file = str(tmp_path / "left")
    with pytest.raises(AssertionError) as failure:
        reason = in_private_network(body, (pid_file,), timeout=timeout)
        if reason:
            pytest.skip(reason)
    text = str(failure.value)
    assert said in text and "in " + body.__name__ in text, text
    with open(pid_file) as f:
        left = int(f.read())
    assert wait_until(lambda: gone(left), timeout=60), "the process that the body left still runs"
