"""The service's own cost on the card path: "/api/GetBasic" against the virtual card, next to the
same PC/SC sequence run directly by a small program, in the same run, against the same private
pcscd. Measures and prints; asserts nothing. Run as root through bench/card.sh.

With 1 connection the reference is one program running the sequence in a loop. With 4
connections it is 4 programs taking turns on the card under a file lock, as the service's
connections take turns on it. While the 4 connections run, one more connection asks for
"/api/GetVersion" every 2 ms and records how long each answer takes.

The clients run as processes of their own: the virtual card is a thread of this process, and
client threads here would take its interpreter lock away from it."""
import json
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(top, "tests", "e2e"), os.path.join(top, "tests", "fixtures")]

import tavolu_service  # noqa: E402
from tavolu_service import connect, read_answer, request  # noqa: E402

CONNECTIONS = 4
PROBE_PACE = 0.002
ROUNDS = 3


# --- client processes ------------------------------------------------------------------------
def client(port, count):
    """Asks for the basic data `count` times on one connection, after "go" on stdin."""
    with connect(int(port)) as sock:
        ask = request("/api/GetBasic")
        print("ready", flush=True)
        sys.stdin.readline()
        start = time.monotonic()
        pending = b""
        for _ in range(int(count)):
            sock.sendall(ask)
            _, body, pending = read_answer(sock, pending)
            if b'"result": "0000"' not in body:
                sys.exit("unexpected answer: %r" % body)
        print(json.dumps([start, time.monotonic()]), flush=True)


def probe(port):
    """Asks for the version every PROBE_PACE seconds until a line arrives on stdin; prints the
    answer times in milliseconds."""
    with connect(int(port)) as sock:
        ask = request("/api/GetVersion")
        print("ready", flush=True)
        sys.stdin.readline()
        times = []
        pending = b""
        while True:
            start = time.monotonic()
            sock.sendall(ask)
            _, _, pending = read_answer(sock, pending)
            took = time.monotonic() - start
            times.append(took * 1000)
            if select.select([sys.stdin], [], [], max(0.0, PROBE_PACE - took))[0]:
                break
        print(json.dumps(times), flush=True)


# --- the measurements ------------------------------------------------------------------------
def spawn(args, env=None):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__)] + args, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)


def reference(build, env, count, connections, lock):
    """Time per call of the bare sequence, run by `connections` programs at once."""
    program = os.path.join(build, "bench", "pcsc_sequence")
    args = [program, str(count)] + ([lock] if connections > 1 else [])
    procs = [subprocess.Popen(args, env=env, stdout=subprocess.PIPE, text=True) for _ in range(connections)]
    spans = []
    for p in procs:
        out, _ = p.communicate()
        if p.returncode != 0:
            sys.exit("pcsc_sequence failed")
        spans.append([float(x) for x in out.split()[1:3]])
    return span_per_call(spans, count * connections)


def service(port, count, connections, with_probe):
    """Time per call of "/api/GetBasic" on `connections` connections at once, and the version
    probe's answer times."""
    procs = [spawn(["client", str(port), str(count)]) for _ in range(connections)]
    prober = spawn(["probe", str(port)]) if with_probe else None
    every = procs + ([prober] if prober else [])
    for p in every:
        if p.stdout.readline().strip() != "ready":
            sys.exit("a client did not start")
    for p in every:
        p.stdin.write("go\n")
        p.stdin.flush()
    spans = []
    for p in procs:
        line = p.stdout.readline()
        if p.wait() != 0 or not line:
            sys.exit("a client failed")
        spans.append(json.loads(line))
    probe_times = []
    if prober:
        prober.stdin.write("stop\n")
        prober.stdin.flush()
        probe_times = json.loads(prober.stdout.readline())
        prober.wait()
    return span_per_call(spans, count * connections), probe_times


def span_per_call(spans, calls):
    return (max(end for _, end in spans) - min(start for start, _ in spans)) / calls * 1e6


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main(build, count):
    from pcsc_rig import PcscRig
    from tavolu_service import WebService, health_card

    tavolu_service.BIN = os.path.join(build, "tavolu")
    reason = tavolu_service.enter_private_tmp() or PcscRig.unavailable()
    if reason:
        sys.exit("cannot run: " + reason)
    results = {1: ([], []), CONNECTIONS: ([], [])}
    probe_times = []
    with PcscRig() as rig, tempfile.TemporaryDirectory(dir="/var/tmp") as work:
        rig.insert(0, health_card())
        env = dict(os.environ, **rig.env)
        lock = os.path.join(work, "card.lock")
        web = WebService(None, work, https=False, env=rig.env)
        port = web.http
        try:
            service(port, 5, 1, False)  # the first call builds the registries
            # Alternate, so that drift on a shared machine hits both alike.
            for _ in range(ROUNDS):
                for connections in (1, CONNECTIONS):
                    raw, served = results[connections]
                    raw.append(reference(build, env, count, connections, lock))
                    per_call, times = service(port, count, connections, connections > 1)
                    served.append(per_call)
                    probe_times += times
        finally:
            web.stop()

    print("Per call, medians of %d rounds of %d calls per connection:" % (ROUNDS, count))
    print("%-12s %12s %12s %12s %10s %10s" % ("connections", "sequence us", "service us", "added us", "added",
                                              "rate ratio"))
    for connections, (raw, served) in sorted(results.items()):
        ref, got = statistics.median(raw), statistics.median(served)
        print("%-12d %12.0f %12.0f %12.0f %9.0f%% %10.2f" % (connections, ref, got, got - ref,
                                                              (got / ref - 1) * 100, ref / got))
    print("/api/GetVersion beside %d card connections: p50 %.2f ms, p99 %.2f ms (%d answers)"
          % (CONNECTIONS, percentile(probe_times, 0.5), percentile(probe_times, 0.99), len(probe_times)))


if __name__ == "__main__":
    if sys.argv[1] == "client":
        client(*sys.argv[2:])
    elif sys.argv[1] == "probe":
        probe(*sys.argv[2:])
    else:
        main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 200)
