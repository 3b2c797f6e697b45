"""What the person who starts the service is told on standard error, whatever the log settings:
why a start failed, which port could not be opened, which allowed-site pattern can never match,
that the single-instance lock could not be taken; that the console log reaches a file record by
record; and scripts/run.sh, which sets a work folder up, checks the PC/SC service and prints where
the service listens."""
import os
import re
import shlex
import signal
import socket
import ssl
import struct
import subprocess
import time

import pytest

from tavolu_service import (BIN, LOCK_PATH, VERSION_BODY, Conn, binary_for_user, free_port, lock_pid, make_cert,
                            records, request, timed_records, with_backend_defaults, with_test_defaults, ws_ask,
                            ws_connect)

pytestmark = pytest.mark.usefixtures("fresh_lock")

NO_TLS = ["--EnableSSL", "false", "--EnableWebsocket", "false"]
CONSOLE_LOG = ["--EnableConsoleLog", "true", "--LogLevel", "0"]
LOG_SETTINGS = {"default log": [], "console log": CONSOLE_LOG}
SOURCE_DIR = os.environ.get("TAVOLU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
RUN_SH = os.path.join(SOURCE_DIR, "scripts", "run.sh")


def run_split(args, cwd):
    """Runs the binary to its end: (exit status, stdout text, stderr lines)."""
    p = subprocess.run([BIN] + with_test_defaults(args), cwd=cwd, capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace").splitlines()


def wait_until(predicate, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "waited in vain for " + what
        time.sleep(0.05)


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


# (name, arguments, exit status, what the one stderr line holds, a log record that the console
# log still shows). "{pid}" stands for the running first instance.
FAILURES = [
    ("certificate missing", ["--CertFile", "missing.crt"], 255,
     ["certificate ", "/missing.crt (CertFile) cannot be loaded: No such file or directory"], "ec:asio.ssl:"),
    ("certificate not PEM", ["--CertFile", "garbage.crt"], 255,
     ["/garbage.crt (CertFile) cannot be loaded: no start line"], "ec:asio.ssl:"),
    ("key missing", ["--PrivateFileKey", "missing.key"], 254,
     ["private key ", "/missing.key (PrivateFileKey) cannot be loaded: No such file or directory"], "ec:asio.ssl:"),
    ("key of another certificate", ["--PrivateFileKey", "Other.key"], 254,
     ["/Other.key (PrivateFileKey) cannot be loaded: key values mismatch"], "ec:asio.ssl:"),
    ("second instance", NO_TLS, 247,
     ["another instance is running (pid {pid}, lock /tmp/tavolu.pid)"], "flock errno:11,11"),
    ("kill without an instance", ["--kill"], 1, ["no running instance to stop", "/tmp/tavolu.pid"], "kill pid:0"),
    ("service-manager switch", ["--install"], 255, ["--install is not supported here"], None),
    ("no threads", ["--MaxThreads", "0"], 1, ["MaxThreads must be 1 to 1024, not '0'"], None),
    ("too many threads", ["--MaxThreads", "1025"], 1, ["MaxThreads must be 1 to 1024, not '1025'"], None),
]


@pytest.mark.parametrize("log", LOG_SETTINGS)
@pytest.mark.parametrize("name,args,status,needles,record", FAILURES, ids=[f[0] for f in FAILURES])
def test_a_failed_start_says_why_in_one_line(service_factory, tmp_path, log, name, args, status, needles, record):
    make_cert(str(tmp_path))
    make_cert(str(tmp_path), "Other")
    (tmp_path / "garbage.crt").write_text("this is no certificate\n")
    pid = None
    if name == "second instance":
        first_dir = tmp_path / "first"
        first_dir.mkdir()
        first = service_factory(NO_TLS + ["--ListenerPort", str(free_port())], workdir=first_dir)
        first.wait_running()
        pid = first.proc.pid
    got, out, err = run_split(LOG_SETTINGS[log] + args, cwd=tmp_path)
    assert got == status, (out, err)
    assert len(err) == 1 and err[0].startswith("tavolu: "), err
    for needle in needles:
        assert needle.format(pid=pid) in err[0], err
    assert "is invalid" not in err[0] and "asio.ssl error" not in err[0]
    if log == "default log":
        assert out == ""
    elif record:
        # The line comes beside the log records, not instead of them.
        assert any(m.startswith(record) for _, m in records(out)), out


def listening_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s


def answers(kind, port):
    """Whether the service answers GetVersion on the port of that kind."""
    if kind == "websocket":
        ws = ws_connect(port)
        try:
            return ws_ask(ws, "GetVersion")[1].startswith(b"GetVersion:")
        finally:
            ws.close()
    conn = Conn.tls(port) if kind == "https" else Conn.plain(port)
    try:
        conn.send(request("/api/GetVersion"))
        return conn.read_answer()[2] == VERSION_BODY
    finally:
        conn.close()


def answers_yet(port):
    """Whether the service answers on its plain-HTTP port already."""
    try:
        return answers("http", port)
    except OSError:
        return False


PORT_OPTIONS = {"http": "--ListenerPort", "https": "--ListenerSslPort", "websocket": "--ListenerWebsocketPort"}
PORT_NAMES = {"http": "HTTP (ListenerPort)", "https": "HTTPS (ListenerSslPort)",
              "websocket": "WebSocket (ListenerWebsocketPort)"}


# (ports held by another program, ports enabled). While one enabled port opens the service runs
# without the others; with none it ends, naming them all.
TAKEN_PORTS = [
    (["http"], list(PORT_OPTIONS)),
    (["https"], list(PORT_OPTIONS)),
    (["websocket"], list(PORT_OPTIONS)),
    (["http", "websocket"], list(PORT_OPTIONS)),
    (list(PORT_OPTIONS), list(PORT_OPTIONS)),
    (["http"], ["http"]),
]


@pytest.mark.parametrize("taken,enabled", TAKEN_PORTS,
                         ids=["+".join(t) + " of " + "+".join(e) for t, e in TAKEN_PORTS])
def test_ports_taken_are_named_and_a_service_with_none_open_ends(service_factory, tmp_path, taken, enabled):
    make_cert(str(tmp_path))
    holders = {kind: listening_socket() for kind in taken}
    try:
        ports = {kind: holders[kind].getsockname()[1] if kind in holders else free_port() for kind in PORT_OPTIONS}
        args = ["--CorsRegex", "*.allowed.test"]
        for kind, option in PORT_OPTIONS.items():
            args += [option, str(ports[kind])]
        args += ["--EnableSSL", str("https" in enabled).lower(),
                 "--EnableWebsocket", str("websocket" in enabled).lower()]
        named = [f"{PORT_NAMES[kind]} port 127.0.0.1:{ports[kind]}" for kind in PORT_OPTIONS if kind in taken]
        if set(taken) >= set(enabled):
            got, out, err = run_split(args, cwd=tmp_path)
            assert got == 1, err
            assert err == ["tavolu: no port can be opened, so the service ends: " +
                           "; ".join(n + ": Address already in use" for n in named)]
            # The lock went with the process: the next start takes it.
            svc = service_factory(NO_TLS + ["--ListenerPort", str(free_port())])
            svc.wait_running()
            assert svc.stop() == 0
            return
        svc = service_factory(args)
        for kind in enabled:
            if kind not in taken:
                svc.wait_port(ports[kind])
                assert answers(kind, ports[kind]), kind
        err = read_text(svc.err_path).splitlines()
        assert err == [f"tavolu: {n} cannot be opened: Address already in use; the service runs without it"
                       for n in named]
        assert svc.proc.poll() is None
        assert svc.stop() == 0
    finally:
        for holder in holders.values():
            holder.close()


# (CorsRegex, the patterns warned about)
PATTERNS = [
    ("localhost, *.ok.test", []),
    ("https://site.test, *.ok.test, site.test:8443,Upper.test", ["https://site.test", "site.test:8443", "Upper.test"]),
]


@pytest.mark.parametrize("cors,flagged", PATTERNS)
def test_patterns_that_can_never_match_are_warned_about(service_factory, cors, flagged):
    port = free_port()
    svc = service_factory(NO_TLS + ["--ListenerPort", str(port), "--CorsRegex", cors])
    svc.wait_port(port)
    err = read_text(svc.err_path)
    assert re.findall(r"^tavolu: warning: CorsRegex pattern '([^']*)' never matches", err, re.M) == flagged
    assert len(err.splitlines()) == len(flagged)

    # The list stays as given: the good pattern admits its page, a warned one is not rewritten.
    def status_line(origin):
        conn = Conn.plain(port)
        try:
            conn.send(request("/api/GetVersion", "Origin: " + origin))
            return conn.read_answer()[0]
        finally:
            conn.close()
    assert status_line("https://a.ok.test").endswith(" 200 OK")
    assert status_line("https://site.test").endswith(" 401 Unauthorized")
    assert svc.stop() == 0


def test_the_console_log_reaches_a_file_record_by_record(service_factory):
    port = free_port()
    svc = service_factory(NO_TLS + ["--ListenerPort", str(port), "--EnableConsoleLog", "true", "--LogLevel", "1"])
    svc.wait_port(port)
    for n in range(5):
        conn = Conn.plain(port)
        try:
            conn.send(request(f"/api/GetVersion?n={n}"))
            assert conn.read_answer()[2] == VERSION_BODY
        finally:
            conn.close()

    # Read while the service still runs: the last request's record is there, and whole.
    def complete():
        text = read_text(svc.out_path)
        return "req.target:/api/GetVersion?n=4" in text and text.endswith("\n")
    wait_until(complete, "the last request's record in the log file", timeout=20)
    lines = read_text(svc.out_path).splitlines()
    assert len(timed_records("\n".join(lines))) == len(lines), lines[-3:]
    assert svc.proc.poll() is None
    assert svc.stop() == 0


NOBODY = 65534

# (what lies at the lock path, whether the service runs as nobody, the reason its line gives).
# Root may open any file, so the file of another user is met by a service that is not root's.
UNUSABLE_LOCKS = [
    ("root's lock file, another user's service", "file", True, "Permission denied"),
    ("a planted link", "link", False, "it is a symbolic link, which is not followed"),
    ("a planted pipe", "fifo", False, "it is not a regular file"),
]


@pytest.mark.parametrize("planted,as_nobody,reason", [u[1:] for u in UNUSABLE_LOCKS],
                         ids=[u[0] for u in UNUSABLE_LOCKS])
def test_a_lock_that_cannot_be_taken_is_named_and_the_service_runs(tmp_path, planted, as_nobody, reason):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    if planted == "file":
        with open(LOCK_PATH, "wb") as f:
            f.write(struct.pack("=i", os.getpid()))  # as an instance of root's left it
        os.chmod(LOCK_PATH, 0o644)
    elif planted == "link":
        os.symlink(victim, LOCK_PATH)
    else:
        os.mkfifo(LOCK_PATH, 0o666)
    port = free_port()
    err_path = tmp_path / "stderr.txt"
    with binary_for_user(NOBODY, NOBODY) as (binary, work), open(err_path, "wb") as err:
        user = dict(user=NOBODY, group=NOBODY, extra_groups=[]) if as_nobody else {}
        p = subprocess.Popen([binary] + with_backend_defaults(NO_TLS + ["--ListenerPort", str(port)]), cwd=work,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, **user)
        try:
            wait_until(lambda: p.poll() is not None or answers_yet(port), "the service to answer", timeout=60)
            assert p.poll() is None, read_text(err_path)
            assert read_text(err_path).splitlines() == [
                f"tavolu: the lock {LOCK_PATH} cannot be taken: {reason}; the service runs without the "
                "single-instance lock, and --kill cannot stop it"]
            p.send_signal(signal.SIGTERM)
            assert p.wait(timeout=60) == 0
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    assert victim.read_bytes() == b"keep"


# ==== scripts/run.sh ============================================================================

class RunScript:
    """scripts/run.sh running the built binary (TAVOLU_BIN: no build, unless env names it in
    another form), with its standard error in a file; prefix runs it under another command. It
    runs in a session and process group of its own, as a terminal's foreground job does."""

    def __init__(self, folder, args, env, prefix=()):
        self.err_path = os.path.join(str(folder), "run-sh.err")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(list(prefix) + ["bash", RUN_SH] + args, cwd=str(folder),
                                     env={"TAVOLU_BIN": BIN, **env}, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err, start_new_session=True)

    def text(self):
        return read_text(self.err_path)

    def wait_ready(self):
        """Waits for the last line that run.sh prints once the service listens."""
        wait_until(lambda: "stop it with Ctrl-C" in self.text() or self.proc.poll() is not None,
                   "run.sh to announce the service", timeout=120)
        assert self.proc.poll() is None, self.text()

    def stop(self):
        """Ctrl-C, as a terminal sends it: to the whole process group; returns run.sh's exit
        status."""
        os.killpg(self.proc.pid, signal.SIGINT)
        return self.proc.wait(timeout=60)

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.err.close()


@pytest.fixture
def run_script(tmp_path):
    started = []

    def start(args, env, prefix=()):
        script = RunScript(tmp_path, args, env, prefix)
        started.append(script)
        return script

    yield start
    for script in started:
        script.close()


# The forms in which a WorkPath can be given, and whether HTTPS is on.
WORK_PATH_FORMS = [(["--Work", "{dir}"], True), (["--WorkPath={dir}"], False)]


@pytest.mark.parametrize("form,https", WORK_PATH_FORMS)
def test_run_sh_sets_up_the_work_path_and_prints_the_addresses(shared_pcsc_rig, run_script, tmp_path, form, https):
    work = tmp_path / "work"
    http_port, ssl_port, ws_port = free_port(), free_port(), free_port()
    args = [a.format(dir=work) for a in form] + with_backend_defaults(
        ["--ListenerPort", str(http_port), "--ListenerS", str(ssl_port), "--ListenerWebsocketPort", str(ws_port)])
    if not https:
        args.append("--EnableSSL=0")
    script = run_script(args, {**os.environ, **shared_pcsc_rig.env})
    script.wait_ready()
    text = script.text()
    assert (work / "ORVServerCert.crt").is_file() and (work / "ORVServerCert.key").is_file()
    assert (work / "web").is_dir()
    want = [f"http://127.0.0.1:{http_port}/"] + ([f"https://127.0.0.1:{ssl_port}/"] if https else [])
    assert re.findall(r"^  (\S+)$", text, re.M) == want + [f"wss://127.0.0.1:{ws_port}/"], text
    [stop] = re.findall(r"^run\.sh: stop it with Ctrl-C, or from another shell with: (.*)$", text, re.M)
    assert shlex.split(stop) == [BIN, "--kill"], text  # quoted for the shell, wherever the binary lies
    assert "PC/SC" not in text  # the rig's daemon answered: nothing to start, nothing to warn about
    assert answers("http", http_port)
    # A client that trusts only the development CA accepts what the service serves, by either name.
    ca = str(work / "tavolu-dev-ca.crt")
    assert f"made a development CA, {ca}" in text
    for name in ("localhost", "127.0.0.1"):
        assert verified_handshake(ws_port, ca, name)
        if https:
            conn = Conn(verified_handshake(ssl_port, ca, name))
            try:
                conn.send(request("/api/GetVersion"))
                assert conn.read_answer()[2] == VERSION_BODY
            finally:
                conn.close()
    assert script.stop() == 0


# When the stop comes, counted from the moment run.sh's child runs the binary: at once, a few
# milliseconds later, once the service holds its lock (during start-up, before it listens), or
# once run.sh has announced it, after its "listening" lines.
STOP_MOMENTS = [("as the service's process appears", 0.0), ("2 ms later", 0.002), ("30 ms later", 0.03),
                ("once it holds its lock", "lock"), ("after the listening lines", "announced")]
# A terminal's Ctrl-C reaches the whole process group; a SIGTERM meant for run.sh, run.sh alone.
STOPS = {"Ctrl-C": (os.killpg, signal.SIGINT), "SIGTERM to run.sh": (os.kill, signal.SIGTERM)}
# A stop that is lost leaves run.sh running for ever; a passed-on one ends the service well within.
STOP_LIMIT = 30.0


@pytest.mark.parametrize("moment", [m[1] for m in STOP_MOMENTS], ids=[m[0] for m in STOP_MOMENTS])
@pytest.mark.parametrize("stop", STOPS)
def test_a_stop_at_any_moment_of_the_service_ends_run_sh_with_0(shared_pcsc_rig, run_script, tmp_path, stop,
                                                                 moment):
    # What this catches is run.sh's own handling of a stop, from the instant the service's process
    # appears: the wait loop's children dying of the group's SIGINT and ending run.sh before it
    # waits for the service, a SIGTERM passed on before the service holds it (which then ends it
    # by the signal), a stop never passed on (run.sh runs on), a wait that ends without the
    # service's status. Not the service's own window between the end of its signal set and its
    # exit: test_process.py's second-signal table is about that. After the listening lines the
    # service gets the stop twice, a moment apart: the terminal's SIGINT, then the SIGTERM that
    # run.sh passes on while the service is still ending.
    send, sig = STOPS[stop]
    for attempt in range(3):
        script = run_script(["--WorkPath", str(tmp_path / "work")] + with_backend_defaults(
            NO_TLS + ["--ListenerPort", str(free_port())]), {**os.environ, **shared_pcsc_rig.env})
        pid = None
        deadline = time.monotonic() + 120  # installs checked, the PC/SC service asked, a certificate made
        while pid is None:
            assert script.proc.poll() is None and time.monotonic() < deadline, script.text()
            pid = service_child(script)
        started = process_start(pid)
        if moment == "announced":
            script.wait_ready()
        elif moment == "lock":
            wait_until(lambda: lock_pid() == pid or script.proc.poll() is not None, "the service's lock")
        elif moment:
            time.sleep(moment)
        send(script.proc.pid, sig)
        try:
            status = script.proc.wait(timeout=STOP_LIMIT)
        except subprocess.TimeoutExpired:
            pytest.fail(f"attempt {attempt}: run.sh still runs {STOP_LIMIT:.0f} s after the stop:\n" + script.text())
        assert status == 0, f"attempt {attempt}:\n" + script.text()
        assert process_start(pid) != started, f"attempt {attempt}: the service outlived run.sh"
        script.close()


def verified_handshake(port, cafile, name):
    """A TLS connection to the service whose certificate verified for name against cafile alone."""
    ctx = ssl.create_default_context(cafile=cafile)
    return ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10), server_hostname=name)


@pytest.mark.parametrize("taken", list(PORT_OPTIONS))
def test_run_sh_lists_only_the_ports_the_service_opened(shared_pcsc_rig, run_script, tmp_path, taken):
    # Another program listens on one port: it accepts there, but the service could not open it.
    holder = listening_socket()
    try:
        ports = {kind: holder.getsockname()[1] if kind == taken else free_port() for kind in PORT_OPTIONS}
        args = ["--WorkPath", str(tmp_path / "work")]
        for kind, option in PORT_OPTIONS.items():
            args += [option, str(ports[kind])]
        script = run_script(with_backend_defaults(args), {**os.environ, **shared_pcsc_rig.env})
        script.wait_ready()
        text = script.text()
        urls = {"http": f"http://127.0.0.1:{ports['http']}/", "https": f"https://127.0.0.1:{ports['https']}/",
                "websocket": f"wss://127.0.0.1:{ports['websocket']}/"}
        assert re.findall(r"^  (\S+)$", text, re.M) == [urls[k] for k in PORT_OPTIONS if k != taken], text
        assert re.findall(r"^  (\S+) \(not open", text, re.M) == [urls[taken]], text
        assert f"{PORT_NAMES[taken]} port 127.0.0.1:{ports[taken]} cannot be opened" in text
        assert script.stop() == 0
    finally:
        holder.close()


# (case, what lies at the lock path, TAVOLU_BIN absolute, relative to run.sh's folder or in a
# folder of that name, the stop that run.sh names besides Ctrl-C). root's service opens another
# user's file where the kernel lets it (fs.protected_regular 0), but --kill trusts only a file of
# its own user's.
RUN_SH_STOPS = [
    ("lock taken", None, "absolute", "--kill"),
    ("lock taken, TAVOLU_BIN relative", None, "relative", "--kill"),
    ("lock taken, a space in TAVOLU_BIN's folder", None, "my bin", "--kill"),
    ("lock taken, a space, a quote and a letter outside ASCII in TAVOLU_BIN's folder", None, "my bin/it's tävolu",
     "--kill"),
    ("a planted link", "link", "absolute", "kill"),
    ("another user's lock file", "nobody's file", "absolute", "kill"),
]


@pytest.mark.parametrize("planted,given,stop", [s[1:] for s in RUN_SH_STOPS], ids=[s[0] for s in RUN_SH_STOPS])
def test_run_sh_names_only_a_stop_that_works(shared_pcsc_rig, run_script, tmp_path, planted, given, stop):
    if planted == "link":
        os.symlink(tmp_path / "victim", LOCK_PATH)
    elif planted:
        with open(LOCK_PATH, "wb") as f:
            f.write(struct.pack("=i", os.getpid()))
        os.chown(LOCK_PATH, NOBODY, NOBODY)
    port = free_port()
    if given == "absolute":
        binary = BIN
    elif given == "relative":
        binary = os.path.relpath(BIN, tmp_path)
    else:
        os.makedirs(tmp_path / given)
        binary = str(tmp_path / given / "tavolu")
        os.symlink(BIN, binary)
    # The C locale, as service managers and CI runners set it: the line must not depend on it.
    env = {**os.environ, **shared_pcsc_rig.env, "TAVOLU_BIN": binary, "LC_ALL": "C"}
    script = run_script(["--WorkPath", str(tmp_path / "work")] + with_backend_defaults(
        NO_TLS + ["--ListenerPort", str(port)]), env)
    script.wait_ready()
    text = script.text()
    [command] = re.findall(r"^run\.sh: stop it with Ctrl-C, or from another shell with: (.*)$", text, re.M)
    if stop == "--kill":
        # Absolute, as another folder needs it, and one word however the path is spelled.
        assert shlex.split(command) == [os.path.abspath(os.path.join(tmp_path, binary)), "--kill"], text
    else:
        assert command == f"kill {service_pid(script)}", text
    # Run as the user would, from another shell in another folder.
    done = subprocess.run(["sh", "-c", command], cwd="/", capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert script.proc.wait(timeout=60) == 0, script.text()


def service_child(script):
    """The service that run.sh started, its child that runs the binary; None while it has none."""
    def runs_binary(child):
        try:
            return os.readlink(f"/proc/{child}/exe") == os.path.realpath(BIN)
        except (FileNotFoundError, ProcessLookupError):  # ended, or ending
            return False
    try:
        children = read_text(f"/proc/{script.proc.pid}/task/{script.proc.pid}/children").split()
    except FileNotFoundError:
        return None
    running = [int(c) for c in children if runs_binary(c)]
    assert len(running) <= 1, running
    return running[0] if running else None


def service_pid(script):
    pid = service_child(script)
    assert pid, "run.sh runs no service"
    return pid


def process_start(pid):
    """When the process pid began (in clock ticks since boot); None once it has ended. Tells it
    from a later process that got the same id."""
    try:
        stat = read_text(f"/proc/{pid}/stat")
    except (FileNotFoundError, ProcessLookupError):
        return None
    return int(stat[stat.rindex(")") + 2:].split()[19])


def pcsc_answers(socket_path):
    """Whether a PC/SC client that uses socket_path gets a context."""
    probe = ("import ctypes, sys\n"
             "lib = ctypes.CDLL('libpcsclite.so.1')\n"
             "context = ctypes.c_ulong(0)\n"
             "sys.exit(lib.SCardEstablishContext(ctypes.c_ulong(2), None, None, ctypes.byref(context)) != 0)\n")
    return subprocess.run(["/usr/bin/python3", "-c", probe], env={**os.environ, "PCSCLITE_CSOCK_NAME": socket_path},
                          capture_output=True, timeout=60).returncode == 0


# (the systemd that run.sh finds, whether the daemon can start, what run.sh says of systemd)
PCSC_STARTS = [
    ("no systemd", "none", True, "systemd does not run here"),
    ("systemd not reachable", "unreachable", True, "systemd cannot be reached"),
    ("daemon cannot start", "none", False, "systemd does not run here"),
]


@pytest.mark.parametrize("systemd,run_writable,said", [p[1:] for p in PCSC_STARTS], ids=[p[0] for p in PCSC_STARTS])
def test_run_sh_starts_the_pcsc_service_when_none_answers(shared_pcsc_rig, run_script, tmp_path, systemd,
                                                          run_writable, said):
    # run.sh sees a /run of its own: a pcscd process runs (the rig's, in another mount namespace)
    # but none answers on /run/pcscd/pcscd.comm. No service manager answers there either (at most
    # its folder /run/systemd/system, as a container that shares the host's /run sees it), so
    # run.sh starts the daemon itself on any machine, and the test never starts a unit of the
    # machine's own.
    run_dir = tmp_path / "run-dir"
    run_dir.mkdir()
    mount = f"mount --bind {run_dir} /run"
    if not run_writable:
        mount += " && mount -o remount,bind,ro /run"
    prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c", mount + ' && exec "$@"', "sh"]
    env = {k: v for k, v in os.environ.items() if k != "PCSCLITE_CSOCK_NAME"}
    if systemd == "unreachable":
        (run_dir / "systemd" / "system").mkdir(parents=True)
        # The row's own systemctl, failing as systemctl does where its manager cannot be reached:
        # the machine's may be missing (a root without systemd) or reach a manager that works.
        tools = tmp_path / "tools"
        tools.mkdir()
        (tools / "systemctl").write_text(
            "#!/bin/sh\n"
            "echo 'System has not been booted with systemd as init system (PID 1). Can'\\''t operate.' >&2\n"
            "echo 'Failed to connect to bus: Host is down' >&2\n"
            "exit 1\n")
        (tools / "systemctl").chmod(0o755)
        env["PATH"] = f"{tools}:{env['PATH']}"
    port = free_port()
    pid_file = run_dir / "pcscd" / "pcscd.pid"
    try:
        script = run_script(["--WorkPath", str(tmp_path / "work")] + with_backend_defaults(
            NO_TLS + ["--ListenerPort", str(port)]), env, prefix)
        script.wait_ready()
        text = script.text()
        # One line of its own instead of systemctl's error.
        assert f"run.sh: {said}, so run.sh starts pcscd itself\n" in text, text
        assert "Failed to connect" not in text and "systemctl" not in text, text
        warned = "warning: the PC/SC service does not answer on /run/pcscd/pcscd.comm" in text
        assert warned != run_writable, text
        assert (run_dir / "pcscd" / "pcscd.comm").exists() == run_writable
        assert answers("http", port)
        if not run_writable:
            assert script.stop() == 0
            return
        # Ctrl-C reaches every process of run.sh's group; the daemon it started is in none of them.
        daemon = int(pid_file.read_text().split()[0])
        assert os.getpgid(daemon) != script.proc.pid and os.getsid(daemon) != script.proc.pid
        assert script.stop() == 0
        assert pcsc_answers(str(run_dir / "pcscd" / "pcscd.comm"))
    finally:
        if pid_file.exists():
            try:
                os.kill(int(pid_file.read_text().split()[0]), signal.SIGTERM)
            except ProcessLookupError:
                pass
