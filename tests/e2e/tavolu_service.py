"""Starting and stopping the real service binary for end-to-end tests."""
import ctypes
import os
import signal
import socket
import subprocess
import time

BIN = os.environ.get("TAVOLU_BIN", "")
LOCK_PATH = "/tmp/tavolu.pid"


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    """A loopback TCP port that nobody listens on right now."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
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


_CLONE_NEWNET = 0x40000000


def enter_private_network(socket_buffer):
    """Moves this process (and what it starts from now on) into a network namespace of its own,
    with only loopback up and every TCP socket buffer held at socket_buffer bytes, so that a
    peer that stops reading blocks the other side's writes at once. Returns None on success,
    else the reason why it is impossible here."""
    if os.geteuid() != 0:
        return "needs root for a private network namespace"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNET) != 0:
        return "unshare(CLONE_NEWNET) failed: " + os.strerror(ctypes.get_errno())
    if subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True).returncode != 0:
        return "cannot bring loopback up (iproute2)"
    sizes = "%d %d %d" % (socket_buffer, socket_buffer, socket_buffer)
    for name in ("tcp_wmem", "tcp_rmem"):
        with open("/proc/sys/net/ipv4/" + name, "w") as f:
            f.write(sizes)
    return None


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


class Service:
    """One run of the binary: its work folder, its output files and its process."""

    def __init__(self, workdir, args, env=None):
        self.workdir = workdir
        self.args = with_backend_defaults(args)
        self.env = dict(os.environ)
        if env:
            self.env.update(env)
        self.proc = None
        self.out_path = os.path.join(workdir, "stdout.txt")
        self.err_path = os.path.join(workdir, "stderr.txt")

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

    def stop(self, sig=signal.SIGTERM, timeout=60.0):
        """Signals the service and returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("service did not stop within %s s" % timeout)

    def wait(self, timeout=60.0):
        return self.proc.wait(timeout=timeout)

    def output(self):
        """Everything the service wrote so far (console output is block-buffered, so this is
        complete only after it ended)."""
        for f in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if f:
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
        for f in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if f:
                f.close()


def run(args, cwd, env=None, timeout=60.0):
    """Runs the binary to its end and returns (exit status, stdout + stderr)."""
    e = dict(os.environ)
    if env:
        e.update(env)
    p = subprocess.run([BIN] + with_backend_defaults(args), cwd=cwd, env=e, capture_output=True, timeout=timeout)
    return p.returncode, (p.stdout + p.stderr).decode("utf-8", "replace")


def connect(port, tls=False, timeout=30):
    """A client connection to the service on loopback; with tls, TLS without verification."""
    import ssl
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        sock = ctx.wrap_socket(sock)
    return sock


def read_answer(sock, pending=b""):
    """One whole HTTP answer: (head text, body bytes, bytes already read past it)."""
    import re
    data = pending
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    while len(rest) < length:
        chunk = sock.recv(65536)
        assert chunk
        rest += chunk
    return head.decode("latin-1"), rest[:length], rest[length:]


def json_text(members):
    """The service's JSON answer text for (key, value) members, in order."""
    lines = ['    "%s": "%s"' % (k, v) for k, v in members]
    return ("{\n" + ",\n".join(lines) + "\n}\n").encode()


def records(text):
    """(severity, message) of each console line."""
    out = []
    for line in text.splitlines():
        parts = line.split("|", 3)
        if len(parts) == 4:
            out.append((parts[1], parts[3]))
    return out
