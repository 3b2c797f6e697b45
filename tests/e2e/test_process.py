"""The service as a process: its lock, its signals, the kill action and start-up failures."""
import contextlib
import errno
import fcntl
import os
import resource
import signal
import socket
import struct
import subprocess
import time

import pytest

from tavolu_service import (BIN, LOCK_PATH, VERSION_BODY, WebService, binary_for_user, clear_lock, free_port, key_file,
                            lock_pid, make_cert, records, run, unused_id, wait_until, with_backend_defaults,
                            with_test_defaults)

LOG = ["--EnableConsoleLog", "true", "--LogLevel", "0"]
NO_TLS = ["--EnableSSL", "false", "--EnableWebsocket", "0"]

pytestmark = pytest.mark.usefixtures("fresh_lock")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_runs_until_a_signal_and_exits_zero(service_factory, sig):
    svc = service_factory(LOG + NO_TLS + ["--ListenerPort", "0"])
    svc.wait_running()
    assert svc.stop(sig) == 0
    msgs = [m for _, m in records(svc.output())]
    assert ("debug", "flock rc:0") in records(svc.output())
    assert msgs.index("signal begin") < msgs.index("signal end")


def test_second_instance_is_refused_and_first_keeps_running(service_factory, tmp_path):
    first = service_factory(LOG + NO_TLS)
    first.wait_running()
    second_dir = tmp_path / "second"
    second_dir.mkdir()
    status, out = run(LOG + NO_TLS, cwd=second_dir)
    assert status == 247
    msgs = [m for _, m in records(out)]
    assert msgs[:2] == ["flock rc:-1", "flock errno:11,11"]
    assert first.proc.poll() is None
    assert lock_pid() == first.proc.pid
    assert first.stop() == 0


def test_kill_action_stops_the_running_instance(service_factory, tmp_path):
    svc = service_factory(LOG + NO_TLS)
    svc.wait_running()
    for kill_args in (["--kill"], ["--action", "tavolu://kill/"]):
        status, out = run(LOG + kill_args, cwd=tmp_path)
        assert status == 0, out
        assert ("debug", f"kill pid:{svc.proc.pid}") in records(out)
        assert svc.wait() == 0
        assert "signal end" in svc.output()
        svc = service_factory(LOG + NO_TLS)
        svc.wait_running()
    svc.stop()


@pytest.fixture
def bystander():
    """A process that must never be signalled by the kill action. It blocks every signal it can,
    so one sent to it stays pending where /proc shows it, instead of ending it some time later."""
    p = subprocess.Popen(["sleep", "60"],
                         preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals()))
    yield p
    p.kill()
    p.wait()


def signals_pending(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
    return int(fields["SigPnd"], 16) | int(fields["ShdPnd"], 16)


def write_lock(data):
    with open(LOCK_PATH, "wb") as f:
        f.write(data)


@pytest.mark.parametrize("case", ["stale id", "short file", "zero id", "negative id", "no file", "link",
                                  "held without an id"])
def test_kill_action_signals_nobody_without_a_live_instance(tmp_path, bystander, case):
    held = None
    if case == "held without an id":
        write_lock(b"")
        held = open(LOCK_PATH, "rb")
        fcntl.flock(held, fcntl.LOCK_EX)
    elif case == "stale id":
        write_lock(struct.pack("=i", bystander.pid))  # nobody holds the lock
    elif case == "short file":
        write_lock(struct.pack("=i", bystander.pid)[:3])
    elif case == "zero id":
        write_lock(struct.pack("=i", 0))
    elif case == "negative id":
        write_lock(struct.pack("=i", -1))
    elif case == "link":
        target = tmp_path / "elsewhere"
        target.write_bytes(struct.pack("=i", bystander.pid))
        os.symlink(target, LOCK_PATH)
    try:
        status, out = run(LOG + ["--kill"], cwd=tmp_path)
    finally:
        if held:
            held.close()
    assert status == 1, out
    # A signal is pending as soon as the kill action's kill() returns, before its own exit.
    assert bystander.poll() is None
    assert signals_pending(bystander.pid) == 0
    if held:
        assert f"an instance holds the lock {LOCK_PATH} but is not stopped: the file records no process id" in out


def test_planted_link_is_not_followed(service_factory, tmp_path):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    os.symlink(victim, LOCK_PATH)
    port = free_port()
    svc = service_factory(LOG + NO_TLS + ["--ListenerPort", str(port)])
    svc.wait_port(port)  # without the lock there is no id to wait for: the port says it runs
    assert svc.stop() == 0
    assert victim.read_bytes() == b"keep"
    msgs = [m for _, m in records(svc.output())]
    assert "flock rc:-1" in msgs
    assert f"flock errno:{40},11" in msgs  # ELOOP: the link was refused


@contextlib.contextmanager
def tmp_without_sticky_bit():
    """A mount namespace, kept by a process of its own, whose /tmp is an empty tmpfs that anyone
    may write to but that has no sticky bit. fs.protected_regular keeps root from opening another
    user's file only in a sticky folder, so here root opens such a file whatever the machine's
    setting, as it does in /tmp where the setting is 0, and the setting itself stays untouched.
    Yields the command prefix that runs a program in the namespace (its working folder then is /)
    and the namespace's lock path as this process reaches it."""
    holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                               "mount -t tmpfs -o mode=0777 tmpfs /tmp && echo ready && exec cat"],
                              cwd="/", stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if holder.stdout.readline() != b"ready\n":
            holder.stdin.close()
            raise AssertionError("no /tmp of its own could be mounted: %s" % holder.stderr.read().decode())
        # Entering a mount namespace moves nsenter to that namespace's own root, the machine's,
        # which in a chroot is not this process's: the program would be looked for outside the
        # chroot. --root and --wd take the holder's root and working folder instead, which are
        # this process's root and its /.
        yield (["nsenter", "--target", str(holder.pid), "--mount", "--root", "--wd", "--"],
               f"/proc/{holder.pid}/root{LOCK_PATH}")
    finally:
        holder.stdin.close()  # its cat ends, and with it the namespace
        holder.wait(timeout=60)


def listening(proc, port, err_path):
    """Whether proc listens on port. One that has ended fails the test with its standard error,
    where a starter (nsenter, setpriv) that could not run the service says why."""
    assert proc.poll() is None, "the service ended with %s: %s" % (proc.returncode, stderr_lines(err_path))
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def ended(proc):
    """The exit status of a process that has been asked to stop; "killed" when it did not."""
    try:
        return proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return "killed"


def stderr_lines(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace").splitlines()


def without_lock(why):
    return (f"tavolu: the lock {LOCK_PATH} cannot be taken: {why}; the service runs without the single-instance lock, "
            "and --kill cannot stop it")


def unusable_for_kill(why):
    return (f"tavolu: cannot find an instance to stop: the lock {LOCK_PATH} cannot be used, as {why}; a service "
            "started while it is there runs without the lock, and only Ctrl-C or a signal to its process stops it")


ANOTHER_USERS = "it belongs to another user (uid {uid})"
HARD_LINKED = "it has 2 names (a hard link), so it may be another file"
NO_HOLDER = (f"tavolu: no running instance to stop: no instance holds the lock {LOCK_PATH}; a service that started "
             "without the lock (a line of its own says so) cannot be stopped with --kill, only with Ctrl-C or a signal "
             "to its process")
# A file of root's that a user linked at the lock path, where fs.protected_hardlinks is 0.
ROOTS_SECRET = b"root:SECRETLINE-keep-me\n"

# (what lies at the lock path that root's service meets, and whether the user's service holds it;
# root's service's lines on standard error; root's kill action's exit status and lines; the lines
# of the user's kill action, when the file is the user's and nothing holds it). "{uid}" is the
# user's id. That user can write any id into a file of its own, here a bystander's.
LOCK_OF_ANOTHER_USER = [
    ("a user's old file", "user", False, [without_lock(ANOTHER_USERS)], 1, [unusable_for_kill(ANOTHER_USERS)],
     [NO_HOLDER]),
    ("a file the user's service holds", "user", True, [without_lock(ANOTHER_USERS)], 1,
     [f"tavolu: an instance holds the lock {LOCK_PATH} but is not stopped: the process id in the file cannot be "
      "trusted, as it belongs to another user (uid {uid})"], None),
    ("root's own old file", "root", False, [], 0, [], None),
    ("a hard link to a file of root's", "hard link", False, [without_lock(HARD_LINKED)], 1,
     [unusable_for_kill(HARD_LINKED)], None),
]


@pytest.mark.parametrize("owner,held,lines,kill_status,kill_lines,users_kill_lines",
                         [c[1:] for c in LOCK_OF_ANOTHER_USER], ids=[c[0] for c in LOCK_OF_ANOTHER_USER])
def test_a_lock_file_of_another_user_is_not_taken_by_roots_service(tmp_path, bystander, owner, held, lines, kill_status,
                                                                   kill_lines, users_kill_lines):
    user = unused_id()
    started = []
    as_user = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"]

    def start(command, port, name):
        with open(tmp_path / name, "wb") as err:
            proc = subprocess.Popen(command + with_backend_defaults(NO_TLS + ["--ListenerPort", str(port)]),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        started.append(proc)
        assert wait_until(lambda: listening(proc, port, tmp_path / name), timeout=60), "port %d never opened" % port
        return proc

    def kill(prefix, status, want):
        done = subprocess.run(inside + prefix + [binary, "--kill"], capture_output=True, timeout=60)
        assert done.returncode == status, done.stderr
        assert done.stderr.decode().splitlines() == [line.format(uid=user) for line in want]
        assert bystander.poll() is None and signals_pending(bystander.pid) == 0

    with binary_for_user(user, user) as (binary, work), tmp_without_sticky_bit() as (inside, lock):
        secret = os.path.join(os.path.dirname(lock), "secret")
        try:
            if held:
                theirs_port = free_port()
                theirs = start(inside + as_user + [binary, "--WorkPath", work], theirs_port, "theirs.err")
                assert lock_pid(lock) == theirs.pid
            if owner == "hard link":
                with open(os.open(secret, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
                    f.write(ROOTS_SECRET)
                os.link(secret, lock)
            else:
                with open(lock, "wb") as f:
                    f.write(struct.pack("=i", bystander.pid))
            if owner == "user":
                os.chown(lock, user, user)
            ours_port = free_port()
            ours = start(inside + [binary, "--WorkPath", work], ours_port, "ours.err")
            assert stderr_lines(tmp_path / "ours.err") == [line.format(uid=user) for line in lines]
            if owner == "user":
                assert lock_pid(lock) == bystander.pid and os.stat(lock).st_uid == user
            elif owner == "root":
                assert lock_pid(lock) == ours.pid

            kill([], kill_status, kill_lines)
            if users_kill_lines is not None:
                # The file's owner is told no more than it knows: root's service runs all the same.
                kill(as_user, 1, users_kill_lines)
            if kill_status == 0:
                assert ours.wait(timeout=60) == 0
            else:
                assert listening(ours, ours_port, tmp_path / "ours.err")
            if held:
                assert listening(theirs, theirs_port, tmp_path / "theirs.err")
        finally:
            for proc in started:
                if proc.poll() is None:
                    proc.send_signal(signal.SIGTERM)
            statuses = [ended(proc) for proc in started]
        assert statuses == [0] * len(started)
        if owner == "hard link":
            with open(secret, "rb") as f:
                assert f.read() == ROOTS_SECRET
            assert os.stat(secret).st_nlink == 2


def test_lock_file_mode(service_factory):
    old = os.umask(0)
    try:
        svc = service_factory(LOG + NO_TLS)
        svc.wait_running()
    finally:
        os.umask(old)
    assert os.stat(LOCK_PATH).st_mode & 0o777 == 0o644
    svc.stop()


def test_tls_files(tmp_path):
    crt, key = make_cert(str(tmp_path))
    other_crt, other_key = make_cert(str(tmp_path), "Other")
    cases = [
        (["--CertFile", "missing.crt"], 255),
        (["--PrivateFileKey", "missing.key"], 254),
        (["--PrivateFileKey", "Other.key"], 254),  # a key that is not the certificate's
        (["--EnableSSL", "false", "--PrivateFileKey", "missing.key"], 254),  # WebSocket alone needs it
    ]
    for args, want in cases:
        clear_lock()
        p = subprocess.Popen([BIN] + with_test_defaults(LOG + args), cwd=tmp_path,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = p.communicate(timeout=60)[0].decode()
        assert p.returncode == want, (args, out)
        errors = [m for s, m in records(out) if s == "error"]
        assert len(errors) == 1 and errors[0].startswith("ec:asio.ssl:"), out
        assert ",message:" in errors[0]
        assert lock_pid() == p.pid


def test_no_tls_files_read_when_both_tls_ports_are_off(service_factory):
    svc = service_factory(LOG + NO_TLS + ["--CertFile", "missing.crt", "--PrivateFileKey", "missing.key"])
    svc.wait_running()
    assert svc.stop() == 0


def test_service_manager_words_exit_255_without_touching_the_lock(tmp_path):
    for word in ["--status", "--install", "--uninstall", "--start", "--stop", "--service"]:
        status, _ = run(LOG + [word], cwd=tmp_path)
        assert status == 255, word
        assert not os.path.lexists(LOCK_PATH)


@pytest.mark.parametrize("args,needle", [
    (["--ListenerPort=-1"], "--ListenerPort"),
    (["--ListenerPort", "70000"], "--ListenerPort"),
    (["--NoSuchOption"], "NoSuchOption"),
    (["--EnableSSL", "perhaps"], "EnableSSL"),
    (["--WorkPath", "/nonexistent/folder"], "WorkPath"),
    (["--ListenerIP", "localhost"], "ListenerIP"),
    (["--MaxThreads", "0"], "MaxThreads"),
    (["--MaxThreads=-2147483648"], "MaxThreads"),
    (["--MaxThreads", "1025"], "MaxThreads"),
])
def test_unusable_start_settings_exit_1_with_a_message(tmp_path, args, needle):
    p = subprocess.run([BIN] + with_test_defaults(args), cwd=tmp_path, capture_output=True, timeout=60)
    assert p.returncode == 1
    assert needle in p.stderr.decode()
    assert not os.path.lexists(LOCK_PATH)


def test_max_threads_below_two_runs_one_io_thread(service_factory):
    svc = service_factory(LOG + NO_TLS + ["--MaxThreads", "1"])
    svc.wait_running()
    assert svc.stop() == 0
    assert any(s == "warning" and m.startswith("MaxThreads:1") for s, m in records(svc.output()))


# (what the system refuses, the process limit of the service's user, the start of the service's
# one line, the log record). The service starts the allowed-site loader first, then the card
# worker, then the I/O threads; the process itself counts too. It runs as a user of its own, so
# the limit counts nothing but its own threads, wherever other users' processes run.
REFUSED_THREADS = [
    ("the allowed-site loader", 1, "cannot start the allowed-site loader thread: ",
     "thread:allowed-site loader thread,error:"),
    ("the card worker", 2, "cannot start the card worker thread: ", "thread:card worker thread,error:"),
    ("the I/O threads", 8, "cannot start 199 I/O threads (5 started): ", "io threads started:5 of 199,error:"),
]


@pytest.mark.parametrize("limit,line,record", [r[1:] for r in REFUSED_THREADS], ids=[r[0] for r in REFUSED_THREADS])
def test_threads_the_system_refuses_end_the_start_with_1(limit, line, record):
    # Root is not held to a process limit. The loader keeps trying the back-end that refuses
    # it, so the threads started before the refused one all still run at that point.
    user = unused_id()
    port = free_port()
    env = dict(os.environ)
    if limit == 1:
        # The leak checker of a sanitizer build starts a thread of its own at exit, which a limit
        # of one process refuses as well.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    with binary_for_user(user, user) as (binary, work):
        p = subprocess.run([binary] + with_backend_defaults(LOG + NO_TLS + ["--ListenerPort", str(port),
                                                                            "--MaxThreads", "200"]),
                           cwd=work, env=env, capture_output=True, timeout=60, user=user, group=user, extra_groups=[],
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit)))
    out, err = p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
    assert p.returncode == 1, (out, err)
    assert err.splitlines() == ["tavolu: " + line + os.strerror(errno.EAGAIN)], err
    assert any(s == "error" and m.startswith(record) for s, m in records(out)), out


def test_a_stop_during_start_up_ends_the_service_with_0(service_factory, tmp_path):
    # The key file is a FIFO: start-up waits in its open() until the test writes it, and the
    # stop arrives exactly there, before the lock, the TLS files and the listener.
    keys = tmp_path / "keys.fifo"
    os.mkfifo(keys)
    port = free_port()
    svc = service_factory(LOG + NO_TLS + ["--ListenerPort", str(port), "--KeyFile", str(keys)])
    deadline = time.monotonic() + 30
    while True:
        assert svc.proc.poll() is None, svc.output()
        try:
            writer = os.open(keys, os.O_WRONLY | os.O_NONBLOCK)  # ENXIO until the service opened it
            break
        except OSError:
            assert time.monotonic() < deadline, "the service never opened its key file"
            time.sleep(0.05)
    svc.proc.send_signal(signal.SIGTERM)
    os.write(writer, key_file().encode())
    os.close(writer)
    assert svc.wait(timeout=30) == 0, svc.output()
    msgs = [m for _, m in records(svc.output())]
    assert "flock rc:0" in msgs and "signal end" in msgs


# A second stop signal while the first is being handled: Ctrl-C on scripts/run.sh sends the
# terminal's SIGINT and then run.sh's SIGTERM. The first goes once the service answers, so that it
# starts a stop rather than a start-up; the second then comes every millisecond until the process
# has ended, so that one of them lands in whatever window the stop leaves, wherever it falls on
# this machine's clock (a spacing of the pair chosen in advance misses it when the stop is slow).
STOP_PAIRS = [("SIGINT then SIGTERM", signal.SIGINT, signal.SIGTERM),
              ("SIGTERM then SIGTERM", signal.SIGTERM, signal.SIGTERM),
              ("SIGINT then SIGINT", signal.SIGINT, signal.SIGINT)]
REPEAT = 0.001
STOP_BOUND = 60.0  # a stop that hangs, not a slow one


@pytest.mark.parametrize("first,second", [p[1:] for p in STOP_PAIRS], ids=[p[0] for p in STOP_PAIRS])
def test_a_second_signal_while_stopping_changes_nothing(service_factory, tmp_path, first, second):
    for _ in range(4):
        web = WebService(service_factory, tmp_path, LOG, https=False)
        head, body = web.get("/api/GetVersion")
        assert head.startswith("HTTP/1.1 200 ") and body == VERSION_BODY, (head, body)
        proc = web.svc.proc
        proc.send_signal(first)
        deadline = time.monotonic() + STOP_BOUND
        repeats = 0
        while True:
            try:
                status = proc.wait(timeout=REPEAT)
                break
            except subprocess.TimeoutExpired:
                assert time.monotonic() < deadline, f"no end {STOP_BOUND} s after the first signal"
            proc.send_signal(second)  # Popen sends nothing once it has reaped the process
            repeats += 1
        output = web.svc.output()
        assert status == 0, (repeats, output)
        assert "signal end" in output and repeats > 0, (repeats, output)
