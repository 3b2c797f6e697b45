"""The service under test as the end-to-end tests and the benchmarks use it: the real binary
started on free loopback ports in a work folder of its own (with a generated certificate where a
TLS listener needs one), waited for, stopped and its log read; the HTTP(S) and secure-WebSocket
clients that talk to it; the card records of the virtual health card it reads; and its key files.

The WebSocket client lives here too, beside the HTTP one it shares its TLS setup with; its
functions carry a ws_ prefix where an HTTP one has the same name."""
import contextlib
import ctypes
import hashlib
import os
import pickle
import pty
import random
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import websocket

from backend_sign import AU
from vcard import CONTROL_POWER_OFF, HC_AID, NOT_FOUND, OK, VirtualCard, select_apdu

BIN = os.environ.get("TAVOLU_BIN", "")
LOCK_PATH = "/tmp/tavolu.pid"

# ==== ports, certificate, private namespaces ====================================================

# Probe sockets of the ports handed out, held until the test process ends.
_HELD_PORTS = []


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    """A loopback TCP port that nobody listens on. Its probe socket stays bound (with
    SO_REUSEADDR, never listening) for the rest of the run: the service can still bind and listen
    on the port, but meanwhile no other test's free_port() and no outgoing connection is handed
    the same port. (Given back at once, a port was sometimes taken by a parallel test's service
    before this test's service bound it, on a loaded machine.)"""
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 0))
    _HELD_PORTS.append(s)
    return s.getsockname()[1]


def make_cert(folder, name="ORVServerCert", bits=2048):
    """A self-signed certificate and its RSA key, as the service loads them."""
    crt = os.path.join(folder, name + ".crt")
    key = os.path.join(folder, name + ".key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", f"rsa:{bits}", "-nodes", "-days", "2",
         "-subj", "/CN=localhost", "-keyout", key, "-out", crt],
        check=True, capture_output=True)
    return crt, key


_CLONE_NEWNS = 0x00020000
_CLONE_NEWNET = 0x40000000
_MS_REC = 16384
_MS_PRIVATE = 1 << 18
_MS_BIND = 4096


def enter_private_tmp():
    """Moves this process into a mount namespace of its own with an empty /tmp, so that the
    fixed lock path cannot clash with any other test. Returns None on success, else the reason
    why it is impossible here."""
    if os.geteuid() != 0:
        return "needs root for a private mount namespace"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNS) != 0:
        return "unshare(CLONE_NEWNS) failed: " + os.strerror(ctypes.get_errno())
    if libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None) != 0:
        return "making / private failed: " + os.strerror(ctypes.get_errno())
    # A checkout or build folder under /tmp would vanish behind the new one: each is bound back
    # in, from the old /tmp, which stays reachable through a descriptor opened before.
    keep = _folders_under_tmp()
    old_tmp = os.open("/tmp", os.O_PATH | os.O_DIRECTORY)
    try:
        if libc.mount(b"tmpfs", b"/tmp", b"tmpfs", 0, b"mode=1777") != 0:
            return "mounting a private /tmp failed: " + os.strerror(ctypes.get_errno())
        for folder in keep:
            os.makedirs(folder, exist_ok=True)
            source = "/proc/self/fd/%d/%s" % (old_tmp, os.path.relpath(folder, "/tmp"))
            if libc.mount(source.encode(), folder.encode(), None, _MS_BIND | _MS_REC, None) != 0:
                return "binding %s into the private /tmp failed: %s" % (folder, os.strerror(ctypes.get_errno()))
    finally:
        os.close(old_tmp)
    return None


def _folders_under_tmp():
    """The folders under /tmp that the tests need: the sources, the build and the current one,
    outermost first and none inside another."""
    wanted = [os.getcwd(), os.path.dirname(os.path.abspath(__file__))]
    for name in ("TAVOLU_SOURCE_DIR", "TAVOLU_BUILD_DIR"):
        if os.environ.get(name):
            wanted.append(os.environ[name])
    if BIN:
        wanted.append(os.path.dirname(BIN))
    tmp = os.path.realpath("/tmp")
    under = sorted({os.path.realpath(w) for w in wanted if os.path.realpath(w).startswith(tmp + "/")}, key=len)
    keep = []
    for folder in under:
        if not any(folder == k or folder.startswith(k + "/") for k in keep):
            keep.append(folder)
    return keep


def enter_private_network(socket_buffer=None):
    """Moves this process (and what it starts from now on) into a network namespace of its own,
    with only loopback up: no other program's ports or connections are in it. With socket_buffer
    every TCP socket buffer is held at that many bytes, so that a peer that stops reading blocks
    the other side's writes at once. Returns None on success, else the reason why it is
    impossible here."""
    if os.geteuid() != 0:
        return "needs root for a private network namespace"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNET) != 0:
        return "unshare(CLONE_NEWNET) failed: " + os.strerror(ctypes.get_errno())
    if subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True).returncode != 0:
        return "cannot bring loopback up (iproute2)"
    if socket_buffer is None:
        return None
    sizes = "%d %d %d" % (socket_buffer, socket_buffer, socket_buffer)
    for name in ("tcp_wmem", "tcp_rmem"):
        with open("/proc/sys/net/ipv4/" + name, "w") as f:
            f.write(sizes)
    return None


def in_private_network(body, args=(), timeout=300.0, socket_buffer=None):
    """Runs body(*args) in a fresh process that moves into a network namespace of its own
    (enter_private_network, with socket_buffer), and returns once body has returned there. This process's own
    namespace stays as it was: every later test of the same run still shares the machine's
    loopback with the programs it talks to. Returns the reason when no such namespace can be made
    here; an error in body, or a body that outlasts timeout seconds, fails the caller with body's
    traceback. The new process imports body by name, so body is a function at the top of a module,
    and args can be pickled. Whatever body starts it must also stop; what is left in the process
    group of the new process when it ends is killed.

    Not a fork of this process: a thread of an earlier test (a reader of a service's output, say)
    may hold a lock at the moment of the fork, and in the child, where that thread does not run,
    body would wait for it for ever."""
    call = pickle.dumps((sys.path, socket_buffer, pickle.dumps((body, tuple(args)))))
    reader, writer = os.pipe()
    try:
        # A group of its own, so that what body leaves behind can be found and ended.
        child = subprocess.Popen([sys.executable, "-c", _PRIVATE_NETWORK_CHILD, __name__, str(writer)],
                                 stdin=subprocess.PIPE, pass_fds=(writer,), process_group=0)
    except BaseException:
        os.close(reader)
        raise
    finally:
        os.close(writer)
    report = b""
    deadline = time.monotonic() + timeout
    stopped_at = None
    try:
        try:
            child.stdin.write(call)  # well within a pipe's buffer
            child.stdin.close()
        except BrokenPipeError:  # it ended at once; its status and report tell why
            pass
        while True:
            if stopped_at is None and time.monotonic() >= deadline:
                child.send_signal(signal.SIGTERM)
                stopped_at = time.monotonic()
            elif stopped_at is not None and time.monotonic() >= stopped_at + 90:  # a service's stop
                child.kill()
                break
            if select.select([reader], [], [], 0.5)[0]:
                chunk = os.read(reader, 65536)
                if not chunk:
                    break
                report += chunk
    except BaseException:
        child.kill()
        raise
    finally:
        os.close(reader)
        # Ended but not yet reaped, the child keeps its group's id from being handed out again.
        os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
        os.killpg(child.pid, signal.SIGKILL)
        status = child.wait()
    text = report.decode("utf-8", "replace")
    if status == 2:
        return text
    assert status == 0 and stopped_at is None, "in the private network namespace (status %s):\n%s" % (status, text)
    return None


# The fresh process of in_private_network: it reads what to run from its standard input, with the
# parent's module path first, and reports on the descriptor it is given.
_PRIVATE_NETWORK_CHILD = """
import importlib, pickle, sys
path, socket_buffer, call = pickle.load(sys.stdin.buffer)
sys.path[:] = path
importlib.import_module(sys.argv[1])._private_network_child(int(sys.argv[2]), socket_buffer, call)
"""


def _private_network_child(report_fd, socket_buffer, call):
    status, report = 1, b""
    try:
        # The parent's stop at its deadline, turned into an error so that body's own clean-up runs.
        signal.signal(signal.SIGTERM, _raise_timeout)
        os.set_inheritable(report_fd, False)  # the parent reads until the last writer has gone
        reason = enter_private_network(socket_buffer)
        if reason:
            status, report = 2, reason.encode()
        else:
            body, args = pickle.loads(call)  # imports body's module, now inside the namespace
            body(*args)
            status = 0
    except BaseException:
        report = traceback.format_exc().encode("utf-8", "replace")
    finally:
        try:
            os.write(report_fd, report[-60000:])  # within a pipe's buffer: the write never waits
            sys.stdout.flush()  # what body printed, which _exit would drop
            sys.stderr.flush()
        finally:
            # Not sys.exit: a thread that body left running would keep the process for ever.
            os._exit(status)


def _raise_timeout(signum, frame):
    raise TimeoutError("stopped at the deadline")


# The service fetches its allowed-site list from ServerDomain:ServerPort at start-up. Unless a
# test names a back-end (the stand-in of tests/fixtures/backend.py), it gets this loopback port,
# bound but never listening, so every attempt is refused at once and no test reaches whatever
# listens on the machine's port 443 (or on ::1, which "localhost" may resolve to first).
_NO_BACKEND = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
_NO_BACKEND.bind(("127.0.0.1", 0))
NO_BACKEND_PORT = _NO_BACKEND.getsockname()[1]


def with_backend_defaults(args):
    args = list(args)
    if not any(a.startswith("--ServerDomain") for a in args):
        args += ["--ServerDomain", "127.0.0.1"]
    if not any(a.startswith("--ServerPort") for a in args):
        args += ["--ServerPort", str(NO_BACKEND_PORT)]
    return args


# The default ports (59001, 59002, 7777) are those of the user's own service, which may run
# beside the tests: a service under test that took them would end at once ("no port can be
# opened"), or be the one that a client reaches instead of the user's. So every listener port a
# test leaves unnamed is a free one; a test about the defaults themselves runs in a network
# namespace of its own (enter_private_network).
_LISTENER_OPTIONS = ("ListenerIP", "ListenerPort", "ListenerSslPort", "ListenerWebsocketPort")


def names_option(word, option):
    """Whether a command-line word sets the option as the service reads it: --Name, --Name=value
    or an unambiguous prefix of the name."""
    if not word.startswith("--"):
        return False
    name = word[2:].split("=", 1)[0]
    return bool(name) and option.startswith(name) and not any(
        other.startswith(name) for other in _LISTENER_OPTIONS if other != option)


def with_free_ports(args):
    args = list(args)
    for option in _LISTENER_OPTIONS[1:]:
        if not any(names_option(a, option) for a in args):
            args += ["--" + option, str(free_port())]
    return args


def with_test_defaults(args):
    """The arguments with a free port for each listener and the back-end they name, or none."""
    return with_backend_defaults(with_free_ports(args))


# ==== its descriptors and connections =========================================================

def wait_until(condition, timeout=15.0):
    """Waits until condition() holds; returns whether it did within timeout seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


def tcp_end(local_port, remote_port):
    """(unsent bytes, unread bytes, socket inode) of one end of a loopback IPv4 connection, as the
    kernel lists it (in the caller's network namespace); None when it lists no such end."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == local_port and int(fields[2].split(":")[1], 16) == remote_port:
                unsent, unread = (int(q, 16) for q in fields[4].split(":"))
                return unsent, unread, int(fields[9])
    return None


def holds_connection(pid, local_port, remote_port):
    """Whether the process still has a descriptor of its end of a loopback connection."""
    end = tcp_end(local_port, remote_port)
    if end is None or end[2] == 0:  # gone, or only the kernel's wait after the close
        return False
    wanted = "socket:[%d]" % end[2]
    folder = "/proc/%d/fd" % pid
    for fd in os.listdir(folder):
        try:
            if os.readlink(os.path.join(folder, fd)) == wanted:
                return True
        except OSError:  # closed meanwhile
            pass
    return False


def accepted_peers(local_port):
    """The remote ports of the loopback IPv4 connections to local_port that have been accepted
    and are still open (in the caller's network namespace). A connection still waiting in the
    listen queue has no socket inode yet, and one closed has none any more."""
    peers = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == local_port and fields[9] != "0":
                peers.add(int(fields[2].split(":")[1], 16))
    peers.discard(0)  # the listening socket
    return peers


def fd_count(pid):
    """The descriptors the process holds open now."""
    return len(os.listdir("/proc/%d/fd" % pid))


def wait_fds(pid, at_most=None, timeout=15.0, at_least=None):
    """Waits until the process holds at most at_most (and at least at_least) descriptors, or
    timeout seconds have passed; returns how many it holds then."""
    deadline = time.monotonic() + timeout
    while True:
        count = fd_count(pid)
        if (at_most is None or count <= at_most) and (at_least is None or count >= at_least):
            return count
        if time.monotonic() >= deadline:
            return count
        time.sleep(0.05)


# ==== time bounds ==============================================================================
# A bound on how long the service took is set by the wait of the fault it is there to catch, not
# by this machine's pace: stops that take 0.17 s on an idle machine (sanitizer build) took up to
# 3 s beside other builds and test runs, and still ended as they should.

# The service's own limits on a connection: a read, each write, a TLS handshake, a WebSocket
# upgrade and a held WebSocket message must be done within READ_LIMIT; after its end of a
# connection the service waits CLOSE_LIMIT for the peer's.
READ_LIMIT = 30.0
CLOSE_LIMIT = 5.0
# How late the end that such a limit makes may be seen on a busy machine.
LATE = 10.0


def limit_bound(limit):
    """The latest, in seconds from a moment before `limit` began, that a connection which the
    limit ends may be seen to end."""
    return limit + LATE


def give_up(limit):
    """How long a client waits for the end that `limit` makes before it calls the connection held:
    twice limit_bound(limit), so that a limit that never fires (or that each byte sets again) is
    told apart from one seen late."""
    return 2 * limit_bound(limit)


# A stop that hangs (one once did, for 60 s) or waits for a connection's read or write limit
# ends no sooner than READ_LIMIT after its signal; this is well below that, and 90 times an idle
# machine's stop.
STOP_HANG = READ_LIMIT / 2


def stop_in_time(svc, held=None):
    """Stops the Service `svc` with SIGTERM and asserts that it ended with status 0 within
    STOP_HANG. held=(since, limit, what): the service holds connections, the last of them made at
    `since`, whose `limit` cannot have begun before then; a stop that waits for them to end ends
    no sooner than since + limit, so the process must have ended before. This catches a wait for
    the close limit, which STOP_HANG is too long to tell from a busy machine's stop."""
    signalled = time.monotonic()
    status = svc.stop(timeout=2 * STOP_HANG)
    ended = time.monotonic()
    assert status == 0, "exit status %s: %s" % (status, svc.output()[-3000:])
    assert ended - signalled < STOP_HANG, "the stop took %.2f s" % (ended - signalled)
    if held:
        since, limit, what = held
        assert ended < since + limit, "the stop ended %.2f s after %s, when its %g s limit could have ended it" % (
            ended - since, what, limit)


# ==== the single-instance lock ================================================================

def clear_lock():
    """Removes a lock file left by an earlier service of the same private /tmp."""
    if os.path.lexists(LOCK_PATH):
        os.remove(LOCK_PATH)


def lock_pid(path=LOCK_PATH):
    """The process id in the lock file; None without a file or with fewer than four bytes."""
    try:
        with open(path, "rb") as f:
            data = f.read(4)
    except OSError:
        return None
    return struct.unpack("=i", data)[0] if len(data) == 4 else None


# ==== one run of the binary ===================================================================

class Service:
    """One run of the binary: its work folder, its output files and its process."""

    def __init__(self, workdir, args, env=None, own_ports=True):
        """own_ports=False leaves the listener ports the arguments do not name at their defaults:
        only in a network namespace of the test's own."""
        self.workdir = str(workdir)
        self.args = with_test_defaults(args) if own_ports else with_backend_defaults(args)
        self.env = dict(os.environ)
        if env:
            self.env.update(env)
        self.proc = None
        self._out = self._err = None
        self.out_path = os.path.join(self.workdir, "stdout.txt")
        self.err_path = os.path.join(self.workdir, "stderr.txt")

    def start(self):
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([BIN] + self.args, cwd=self.workdir, env=self.env,
                                     stdout=self._out, stderr=self._err)
        return self

    def wait_port(self, port, host="127.0.0.1", timeout=60.0):
        """Waits until the service accepts on port; fails if it ends first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"service ended with {self.proc.returncode}: {self.output()}")
            try:
                with socket.create_connection((host, port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"port {port} never opened")

    def wait_running(self, timeout=60.0):
        """Waits until the service has written its id into the lock file; fails if it ends
        first. A stop from then on ends it with 0: stop signals are held from the start."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, self.output()
            if lock_pid() == self.proc.pid:
                return
            time.sleep(0.05)
        raise AssertionError("service never took the lock")

    def stop(self, sig=signal.SIGTERM, timeout=60.0):
        """Signals the service and returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            stacks = thread_stacks(self.proc.pid)
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("service did not stop within %s s; its threads:\n%s" % (timeout, stacks))

    def wait(self, timeout=60.0):
        return self.proc.wait(timeout=timeout)

    def output(self):
        """Everything the service wrote so far (console output is block-buffered, so this is
        complete only after it ended)."""
        for f in (self._out, self._err):
            if f and not f.closed:
                f.flush()
        with open(self.out_path, "rb") as f:
            out = f.read().decode("utf-8", "replace")
        with open(self.err_path, "rb") as f:
            err = f.read().decode("utf-8", "replace")
        return out + err

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self._out, self._err):
            if f:
                f.close()


def thread_stacks(pid):
    """Where every thread of a process waits, as gdb tells it, for a failure's message: the
    console of a service that hangs is lost when it is killed."""
    try:
        return subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"], capture_output=True,
                              text=True, timeout=60).stdout[-20000:]
    except (OSError, subprocess.SubprocessError) as e:
        return "(no stacks: %s)" % e


class LiveService(Service):
    """The service with its console on a terminal, so that each log line arrives as it is
    written and a test can wait for it."""

    def __init__(self, workdir, args, env=None):
        super().__init__(workdir, args, env)
        self.lines = []
        self.cond = threading.Condition()
        self._master = None
        self._reader = None

    def start(self):
        master, slave = pty.openpty()
        self.proc = subprocess.Popen([BIN] + self.args, cwd=self.workdir, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
        os.close(slave)
        self._master = master
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self._master, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            pending += chunk
            *done, pending = pending.split(b"\n")
            with self.cond:
                self.lines.extend(d.rstrip(b"\r").decode("utf-8", "replace") for d in done)
                self.cond.notify_all()
        with self.cond:
            if pending:
                self.lines.append(pending.decode("utf-8", "replace"))
            self.cond.notify_all()

    def output(self):
        with self.cond:
            return "\n".join(self.lines)

    def records(self):
        """(seconds of the day, severity, message) of each log line so far."""
        return timed_records(self.output())

    def wait_for(self, predicate, timeout=30.0, what="a log line"):
        """Waits until predicate holds for the records so far; fails if the console ends first."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self.records()):
                left = deadline - time.monotonic()
                ended = not self._reader.is_alive()
                assert left > 0 and not ended, "waited in vain for %s:\n%s" % (what, "\n".join(self.lines[-40:]))
                self.cond.wait(min(left, 0.5))

    def count(self, severity, message):
        return sum(1 for _, s, m in self.records() if s == severity and m == message)

    def stop(self, sig=signal.SIGTERM, timeout=20.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        status = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=10)
        return status

    def close(self):
        super().close()
        if self._reader:
            self._reader.join(timeout=10)
        try:
            os.close(self._master)
        except (OSError, TypeError):
            pass


def run(args, cwd, env=None, timeout=60.0):
    """Runs the binary to its end and returns (exit status, stdout + stderr)."""
    e = dict(os.environ)
    if env:
        e.update(env)
    p = subprocess.run([BIN] + with_test_defaults(args), cwd=cwd, env=e, capture_output=True, timeout=timeout)
    return p.returncode, (p.stdout + p.stderr).decode("utf-8", "replace")


@contextlib.contextmanager
def binary_for_user(uid, gid):
    """Yields (binary, work folder) for running the service as another user: a copy of the
    binary and a work folder that user owns, in a folder of their own under /var/tmp, removed
    afterwards. The build tree may lie where that user cannot enter (a home folder of mode 0700,
    a folder made by mktemp -d), so nothing may be run from there."""
    own = [lib for lib in _linked_libraries(BIN) if _inside_tree(lib)]
    assert not own, "the binary loads libraries of the build tree, which the copy lacks: %s" % own
    top = tempfile.mkdtemp(prefix="tavolu-user-", dir="/var/tmp")
    try:
        os.chmod(top, 0o755)
        binary = os.path.join(top, os.path.basename(BIN))
        shutil.copyfile(BIN, binary)
        os.chmod(binary, 0o755)
        work = os.path.join(top, "work")
        os.mkdir(work, 0o700)
        os.chown(work, uid, gid)
        yield binary, work
    finally:
        shutil.rmtree(top, ignore_errors=True)


def unused_id():
    """A number that no process has as its user or group id and no account or group names, for
    running the service as a user of the test's own (with binary_for_user and subprocess's user
    and group): a limit counted per user, such as RLIMIT_NPROC, then counts only the test's own
    processes, and no file of anybody else's belongs to it. Drawn at random from the ids this
    user namespace maps, so that tests running at the same time do not draw the same one."""
    taken = set()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/status" % name) as f:
                for line in f:
                    if line.startswith(("Uid:", "Gid:")):
                        taken.update(int(v) for v in line.split()[1:])
        except OSError:  # ended meanwhile
            pass
    for path in ("/etc/passwd", "/etc/group"):
        with open(path) as f:
            for line in f:
                fields = line.split(":")
                if len(fields) > 2 and fields[2].isdigit():
                    taken.add(int(fields[2]))
    # Above the ids of accounts (those of a directory service too, where the namespace maps that
    # high), below those that mean "no id".
    for lowest in (100000, 1000):
        ranges = [(max(lo, lowest), min(hi, 2 ** 31 - 1)) for lo, hi in _mapped_ids()]
        ranges = [(lo, hi) for lo, hi in ranges if lo < hi]
        if ranges:
            break
    assert ranges, "this user namespace maps no id above 1000"
    total = sum(hi - lo for lo, hi in ranges)
    pick = random.SystemRandom()
    for _ in range(1000):
        n = pick.randrange(total)
        for lo, hi in ranges:
            if n < hi - lo:
                candidate = lo + n
                break
            n -= hi - lo
        if candidate not in taken:
            return candidate
    raise AssertionError("found no unused id")


def _mapped_ids():
    """The [start, end) ranges of ids that this user namespace maps both as user and group ids."""
    def read(path):
        with open(path) as f:
            return [(int(a), int(a) + int(c)) for a, _, c in (line.split() for line in f if line.strip())]
    users, groups = read("/proc/self/uid_map"), read("/proc/self/gid_map")
    return [(max(u0, g0), min(u1, g1)) for u0, u1 in users for g0, g1 in groups if max(u0, g0) < min(u1, g1)]


def _linked_libraries(path):
    out = subprocess.run(["ldd", path], capture_output=True, check=True).stdout.decode()
    return re.findall(r"=> (/\S+)", out)


def _inside_tree(path):
    trees = [os.environ.get(name) for name in ("TAVOLU_SOURCE_DIR", "TAVOLU_BUILD_DIR")] + [os.path.dirname(BIN)]
    real = os.path.realpath(path)
    return any(t and (real + "/").startswith(os.path.realpath(t) + "/") for t in trees)


# ==== its log ================================================================================

# A console line: time of day, severity, thread, message.
_LOG_LINE = re.compile(r"^(\d\d):(\d\d):(\d\d\.\d+)\|(\w+)\|([^|]*)\|(.*)$")


def timed_records(text):
    """(seconds of the day, severity, message) of each console log line."""
    out = []
    for line in text.splitlines():
        m = _LOG_LINE.match(line)
        if m:
            t = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
            out.append((t, m.group(4), m.group(6)))
    return out


def log_seconds_between(later, earlier):
    """Seconds between two times of day of timed_records, across midnight too."""
    return (later - earlier) % 86400


def records(text):
    """(severity, message) of each console log line."""
    return [(severity, message) for _, severity, message in timed_records(text)]


# ==== the HTTP(S) client =====================================================================

def tls_context(version=None):
    """A client context that checks no certificate; with version, only that TLS version."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if version is not None:
        ctx.minimum_version = version
        ctx.maximum_version = version
    return ctx


def connect(port, tls=False, timeout=30, host="127.0.0.1", version=None, eof_error=False):
    """A client connection to the service; with tls, TLS without verification. With eof_error a
    TCP end without the TLS close_notify raises SSLEOFError instead of reading as an end."""
    sock = socket.create_connection((host, port), timeout=timeout)
    if not tls:
        return sock
    try:
        return tls_context(version).wrap_socket(sock, suppress_ragged_eofs=not eof_error)
    except Exception:
        sock.close()
        raise


def request(target, *headers, method="GET", version="1.1", host="127.0.0.1", body=None):
    """One request's bytes; a body gets its Content-Length after the given headers."""
    lines = [f"{method} {target} HTTP/{version}", f"Host: {host}"] + list(headers)
    if body is not None:
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + (body or b"")


class _NothingMore:
    """A connection whose bytes have all been read."""

    def recv(self, _):
        return b""


class Conn:
    """One client connection that reads whole answers (status line, header lines, body)."""

    def __init__(self, sock, pending=b""):
        self.sock = sock
        self.buf = bytearray(pending)

    @classmethod
    def plain(cls, port, host="127.0.0.1", timeout=10.0):
        return cls(connect(port, host=host, timeout=timeout))

    @classmethod
    def tls(cls, port, host="127.0.0.1", version=ssl.TLSVersion.TLSv1_2, timeout=10.0):
        return cls(connect(port, tls=True, host=host, timeout=timeout, version=version, eof_error=True))

    @classmethod
    def received(cls, data):
        """The answers in bytes a client has already received (by a flood, say): reading past
        their end raises EOFError, as the connection's end does."""
        return cls(_NothingMore(), data)

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def read_head(self):
        """The status and header lines of the next answer, as text."""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        end = self.buf.index(b"\r\n\r\n")
        head = self.buf[:end].decode("latin-1")
        del self.buf[:end + 4]
        return head

    def read_body(self, length):
        while len(self.buf) < length:
            self._fill()
        body = bytes(self.buf[:length])
        del self.buf[:length]
        return body

    def read_answer(self, head=False):
        """(status line, [(name, value)], body) of the next answer; head: an answer to HEAD,
        whose Content-Length announces no body."""
        lines = self.read_head().split("\r\n")
        fields = [tuple(line.split(": ", 1)) for line in lines[1:]]
        length = int(dict((k.lower(), v) for k, v in fields).get("content-length", "0"))
        return lines[0], fields, b"" if head else self.read_body(length)

    def closed_by_peer(self):
        """True when the service ends the connection (within the socket's timeout) without
        sending anything more."""
        try:
            rest = self.sock.recv(1 << 16)
        except (ConnectionResetError, ssl.SSLZeroReturnError):
            return not self.buf
        return rest == b"" and not self.buf

    def close(self):
        self.sock.close()


def read_answer(sock, pending=b""):
    """One whole HTTP answer, which must carry its Content-Length: (head text, body bytes, bytes
    already read past it)."""
    conn = Conn(sock, pending)
    head = conn.read_head()
    length = re.search(r"Content-Length: (\d+)", head)
    assert length, head
    return head, conn.read_body(int(length.group(1))), bytes(conn.buf)


def read_until_end(sock, reset_ends=False):
    """Everything the peer sends until it ends the connection; with reset_ends a reset or other
    socket error counts as the end too."""
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except OSError:
            if not reset_ends:
                raise
            return data
        if not chunk:
            return data
        data += chunk


_CHUNKED = b"POST /api/GetVersion HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
_ENDLESS = {
    "extension": (b"1;a=", b"b" * 65536),
    "trailer": (b"0\r\n", (b"X-T: " + b"c" * 1017 + b"\r\n") * 64),
}
# A line of a chunked body that never ends: (its first bytes, what a client sends after them for
# as long as it is let). No such line may take the service past the largest request it reads.
ENDLESS_LINES = {line: (_CHUNKED + first, more) for line, (first, more) in _ENDLESS.items()}


class FloodEnd:
    """What one flooding client saw: the bytes the service sent, how and when its sending ended
    (`read_end`: "eof", "close_notify" or "truncated", None if it did not), when the last bytes
    came, and when the connection failed (`failed_at`, None if it was still open when the flood
    stopped), by `failure`. Times are time.monotonic()."""

    def __init__(self):
        self.received = bytearray()
        self.sent = 0
        self.last_data_at = None
        self.read_end = None
        self.read_end_at = None
        self.failed_at = None
        self.failure = None


_WOULD_BLOCK = (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError)


def flood(socks, data, seconds, stop=None):
    """Sends `data` over and over on every socket (plain or TLS), as fast as the service takes
    it, and reads whatever the service sends meanwhile, as a client that never pauses would. A
    socket's flood ends when its connection fails (a reset, a broken pipe): the service's own
    end of the sending (a FIN, a close_notify) does not stop it. Everything ends after `seconds`,
    or as soon as stop() holds (asked a few times a second), so that a service that never lets
    go cannot hold the test. Returns a FloodEnd per socket; the sockets stay open, non-blocking.

    One thread drives all of them: an SSL object must not be read and written by two threads at
    once."""
    ends = [FloodEnd() for _ in socks]
    pending = [memoryview(data) for _ in socks]
    for s in socks:
        s.setblocking(False)
    live = set(range(len(socks)))
    deadline = time.monotonic() + seconds
    next_check = 0.0
    while live:
        now = time.monotonic()
        if now >= deadline:
            break
        if stop is not None and now >= next_check:
            next_check = now + 0.1
            if stop():
                break
        progress = False
        for i in sorted(live):
            s, end = socks[i], ends[i]
            try:
                if end.read_end is None:
                    try:
                        chunk = s.recv(1 << 16)
                        if chunk:
                            end.received += chunk
                            end.last_data_at = time.monotonic()
                            progress = True
                        else:
                            end.read_end = "close_notify" if isinstance(s, ssl.SSLSocket) else "eof"
                    except _WOULD_BLOCK:
                        pass
                    except ssl.SSLZeroReturnError:
                        end.read_end = "close_notify"
                    except ssl.SSLEOFError:
                        end.read_end = "truncated"
                    if end.read_end is not None:
                        end.read_end_at = time.monotonic()
                        progress = True
                try:
                    n = s.send(pending[i])
                    end.sent += n
                    pending[i] = pending[i][n:] if n < len(pending[i]) else memoryview(data)
                    progress = True
                except _WOULD_BLOCK:
                    pass
            except OSError as e:
                end.failed_at = time.monotonic()
                end.failure = repr(e)
                live.discard(i)
        if not progress and live:
            readers = [socks[i] for i in live if ends[i].read_end is None]
            select.select(readers, [socks[i] for i in live], [], 0.05)
    return ends


def json_text(members):
    """The service's JSON answer text for (key, value) members, in order."""
    lines = ['    "%s": "%s"' % (k, v) for k, v in members]
    return ("{\n" + ",\n".join(lines) + "\n}\n").encode()


def result_only(code):
    """The JSON answer that carries only a result code."""
    return json_text([("result", code)])


VERSION_BODY = json_text([("result", "0000"), ("version", "1001")])


# ==== the secure-WebSocket client ============================================================

ALLOWED_ORIGIN = "https://www.allowed.test"
NO_ORIGIN = None


def upgrade_request(*headers, origin=None):
    """A WebSocket upgrade request's head, by default from an allowed page."""
    return request("/", "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                   "Sec-WebSocket-Version: 13", "Origin: " + (origin or ALLOWED_ORIGIN), *headers)


# The same lines in the body of an upgrade request, which is read like any other request.
ENDLESS_UPGRADE_LINES = {line: (upgrade_request("Transfer-Encoding: chunked") + first, more)
                         for line, (first, more) in _ENDLESS.items()}


def ws_connect(port, origin=ALLOWED_ORIGIN, timeout=20, sockopt=()):
    """Upgrades a TLS connection; origin None sends no Origin header at all."""
    options = {"origin": origin} if origin is not None else {"suppress_origin": True}
    return websocket.create_connection(
        f"wss://127.0.0.1:{port}/", timeout=timeout, sockopt=sockopt,
        sslopt={"cert_reqs": ssl.CERT_NONE, "check_hostname": False}, **options)


def next_frame(data):
    """The first whole unmasked frame in data: (opcode, payload, the bytes after it), or None."""
    if len(data) < 2:
        return None
    length, at = data[1] & 0x7F, 2
    if length >= 126:
        size = 2 if length == 126 else 8
        if len(data) < at + size:
            return None
        length, at = int.from_bytes(data[at:at + size], "big"), at + size
    if len(data) < at + length:
        return None
    return data[0] & 0x0F, data[at:at + length], data[at + length:]


class Frames:
    """The frames that the service sends on one WebSocket, read straight from its TLS socket."""

    def __init__(self, ws):
        self.sock = ws.sock
        self.data = b""

    def close_code(self, timeout):
        """Reads up to the service's close frame and returns its code; "abnormal" when the
        connection ends without one (what a browser reports as 1006), "none" when nothing ends
        within timeout seconds. Any other frame on the way is passed over."""
        deadline = time.monotonic() + timeout
        while True:
            frame = next_frame(self.data)
            if frame:
                opcode, payload, self.data = frame
                if opcode == websocket.ABNF.OPCODE_CLOSE:
                    return int.from_bytes(payload[:2], "big")
                continue
            left = deadline - time.monotonic()
            if left <= 0:
                return "none"
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(1 << 16)
            except socket.timeout:
                return "none"
            except OSError:  # a reset, a TCP end without close_notify
                return "abnormal"
            if not chunk:
                return "abnormal"
            self.data += chunk

    def ready(self):
        """Whether a read would find something now."""
        return bool(self.data) or self.sock.pending() > 0

    def ended(self, timeout=10.0):
        """Whether the connection ends within timeout seconds, once the close frame has come."""
        self.sock.settimeout(timeout)
        try:
            while self.sock.recv(1 << 16):
                pass
        except socket.timeout:
            return False
        except OSError:
            pass
        return True


def ws_ask(ws, message, binary=False):
    """Sends one message and returns (binary?, reply bytes) of the reply."""
    ws.send(message, opcode=websocket.ABNF.OPCODE_BINARY if binary else websocket.ABNF.OPCODE_TEXT)
    opcode, data = ws.recv_data()
    assert opcode in (websocket.ABNF.OPCODE_TEXT, websocket.ABNF.OPCODE_BINARY), (opcode, data)
    return opcode == websocket.ABNF.OPCODE_BINARY, data


# ==== the service on its ports ================================================================

class WebService:
    """The service with its listeners on free loopback ports, started and waited for, as a
    client sees it. `start(args, workdir=, env=)` starts the process: the service_factory
    fixture, which also stops it; without one the caller stops it with stop(). A listener
    without a port is switched off, and only a TLS listener gets a certificate."""

    def __init__(self, start, workdir, args=(), https=True, websocket=False, env=None, host="127.0.0.1",
                 family=socket.AF_INET):
        workdir = str(workdir)
        self.host = host
        self.http = free_port(family, host)
        self.https = free_port(family, host) if https else None
        self.websocket = free_port(family, host) if websocket else None
        if https or websocket:
            make_cert(workdir)
        listeners = ["--ListenerPort", str(self.http)]
        listeners += ["--ListenerSslPort", str(self.https)] if https else ["--EnableSSL", "false"]
        listeners += ["--ListenerWebsocketPort", str(self.websocket)] if websocket else ["--EnableWebsocket", "false"]
        args = listeners + list(args)
        self.svc = start(args, workdir=workdir, env=env) if start else Service(workdir, args, env).start()
        try:
            for port in (self.http, self.https, self.websocket):
                if port:
                    self.svc.wait_port(port, host)
        except BaseException:
            self.svc.close()
            raise

    def connect(self, scheme="http"):
        return connect(self.https if scheme == "https" else self.http, tls=scheme == "https", host=self.host)

    def exchange(self, data, scheme="http"):
        """Sends one request on a new connection; returns (head text, body) of its answer."""
        with self.connect(scheme) as sock:
            sock.sendall(data)
            head, body, _ = read_answer(sock)
            return head, body

    def get(self, target, scheme="http"):
        return self.exchange(request(target), scheme)

    def stop(self, sig=signal.SIGTERM, timeout=60.0):
        """Stops the service and closes its output files; returns its exit status."""
        try:
            return self.svc.stop(sig, timeout)
        finally:
            self.svc.close()


LOG_DEBUG = ["--EnableConsoleLog", "true", "--LogLevel", "1"]


class CardService(WebService):
    """The service as the card tests use it: HTTP and HTTPS, with the WebSocket port (which
    admits *.allowed.test) where asked for, logging at debug level to its console."""

    def __init__(self, start, workdir, env, extra_args=(), websocket=False):
        cors = ["--CorsRegex", "*.allowed.test"] if websocket else []
        super().__init__(start, workdir, LOG_DEBUG + cors + list(extra_args), websocket=websocket, env=env)


def websocket_service(workdir):
    """The service with only its plain-HTTP and WebSocket ports, admitting *.allowed.test and
    localhost; the caller stops it."""
    return WebService(None, workdir, ["--CorsRegex", "*.allowed.test, localhost"], https=False, websocket=True)


HOME = b"<p>home</p>"


def make_docroot(folder):
    """The web folder the service serves from its work folder."""
    web = os.path.join(str(folder), "web")
    os.makedirs(os.path.join(web, "docs"), exist_ok=True)
    files = {"index.html": HOME, "a.txt": b"alpha", "b.txt": b"bravo", "docs/index.html": b"docs"}
    for name, content in files.items():
        with open(os.path.join(web, name), "wb") as f:
            f.write(content)
    return web


def write_big(folder, name, size):
    """A file in the web folder whose bytes differ along its length, so that a lost or shifted
    chunk shows; returns its SHA-256 digest."""
    block = hashlib.sha256(b"tavolu").digest() * 2048
    with open(os.path.join(str(folder), "web", name), "wb") as f:
        for i in range(size // len(block)):
            f.write(bytes([i % 251]) + block[1:])
    with open(os.path.join(str(folder), "web", name), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def web_service(start, folder, *extra, ssl_on=True, log=False, host="127.0.0.1", family=socket.AF_INET,
                env=None):
    """The service serving the web folder on its own HTTP (and HTTPS) port; returns (service,
    http port, https port or None)."""
    make_docroot(folder)
    args = ["--ListenerIP", host, "--DocRoot", "./web", "--MaxThreads", "4"]
    if log:
        args += ["--EnableConsoleLog", "true", "--LogLevel", "3"]
    web = WebService(start, folder, args + list(extra), https=ssl_on, env=env, host=host, family=family)
    return web.svc, web.http, web.https


# ==== the card records =======================================================================

SELECT = select_apdu(HC_AID)
READ_11 = bytes.fromhex("00CA110002000000")
READ_24 = bytes.fromhex("00CA240002000000")
READ_ELEMENT = bytes.fromhex("00CA000002000000")
GET_CHALLENGE = bytes.fromhex("0084000008")
REFUSED = b"\x69\x82"


def auth_apdu(au):
    """The card's authentication by the 32 bytes a back-end sent."""
    return bytes.fromhex("0082111220") + bytes(au) + b"\x10"


CARD_NO = b"000012345678"
AS_ID = b"A123456789"
BIRTHDAY = b"0610101"
SEX = b"M"
DATE_ISSUE = b"1100101"
BIG5_NAME = "王小明".encode("big5")  # A4 FD A4 70 A9 FA


def personal_record(name=BIG5_NAME, card_no=CARD_NO, as_id=AS_ID, birthday=BIRTHDAY, sex=SEX,
                    date_issue=DATE_ISSUE, tail=b"\x00\x00"):
    """The personal-data record; a name shorter than its 20 bytes is padded with spaces."""
    name = name.ljust(20, b" ")
    assert len(name) == 20
    return card_no + name + as_id + birthday + sex + date_issue + tail


CARD_RECORD = b"1" + b"1150101" + b"\x00\x00"


def health_card(personal=None, card=CARD_RECORD):
    """A card that holds the application and answers both records."""
    c = VirtualCard().health_card()
    c.answer(READ_11, (personal if personal is not None else personal_record()) + OK)
    c.answer(READ_24, card + OK)
    return c


def other_card():
    """A card without the health-card application."""
    return VirtualCard().answer(SELECT, NOT_FOUND)


# What the signing card holds and answers; AUTH carries the stand-in back-end's "au".
ELEMENT = b"ID-\x00\x01<E>\xff-0001"
CHALLENGE = bytes.fromhex("1122334455667788")
CARD_ANSWER = bytes.fromhex("00E03C453E0102030405060708090A0B")
AUTH = auth_apdu(AU)


def signing_card():
    """A health card that also answers element 0, the challenge and the stand-in's "au"."""
    card = health_card()
    card.answer(READ_ELEMENT, ELEMENT + OK)
    card.answer(GET_CHALLENGE, CHALLENGE + OK)
    card.answer(AUTH, CARD_ANSWER + OK)
    return card


def after(log, item):
    """What the card saw after the last occurrence of item; None if it never came."""
    positions = [i for i, entry in enumerate(log) if entry == item]
    return log[positions[-1] + 1:] if positions else None


def powered_off_after(card, command):
    """Whether the card is powered off after the last time it got command."""
    return card.wait_log(lambda log: ("control", CONTROL_POWER_OFF) in (after(log, ("apdu", command)) or []))


def controls_before_next_call(card, call):
    """The control codes the card gets between its last command so far and the first command of
    call(), a later request whose job reaches the card; call's result is returned with them.
    Control codes travel to the card without an answer, so one sent before a service's answer
    may reach the card after it: what must not come (a power-off, say) cannot be judged from the
    log read right after the answer. The card worker runs one job at a time, in order, so
    everything an earlier job sent lies before the next job's first command."""
    start = 1 + max((i for i, (kind, _) in enumerate(card.log) if kind == "apdu"), default=-1)
    result = call()
    # The call's answer came after the card had answered its commands: they are all logged.
    log = card.log
    first = next((i for i in range(start, len(log)) if log[i][0] == "apdu"), None)
    assert first is not None, "the later call never reached the card: %r" % (log,)
    return [code for kind, code in log[start:first] if kind == "control"], result


# ==== key files ==============================================================================

KEY_DIGITS = "".join(str((i * 7 + 3) % 10) for i in range(170))
KEY_BOX = ",".join(str(i * 5) for i in range(32))
KEY_BOX1 = ",".join(str(169 - i) for i in range(24))
PWDTAIL = "C0FFEE01"
KEY_DATEKEY = ",".join(str(i % 8) for i in range(24))


def key_file(bkey=KEY_DIGITS, box=KEY_BOX, box1=KEY_BOX1, pwdtail=PWDTAIL, datekey=KEY_DATEKEY):
    """A key file's text; a list of numbers is written comma-separated, and a None value leaves
    its line out."""
    lines = [("bkey", bkey), ("box", box), ("box1", box1), ("pwdtail", pwdtail), ("datekey", datekey)]
    return "# test keys\n" + "".join(
        f"{name} = {value if isinstance(value, str) else ','.join(map(str, value))}\n"
        for name, value in lines if value is not None)


# The signing tests' keys: the service and the stand-in learn the hello key from this file only.
# The two halves of its 16 digits differ: with equal halves triple DES is single DES under the
# zero bytes, and any such key would open the stand-in's "other hello key".
SIGN_KEY_FILE = key_file(bkey=str(7 ** 300)[:170], box=[i * 5 + 1 for i in range(32)])
