"""Signing requests per second against the virtual card and the stand-in back-end, next to what
the call is made of, measured in the same run: the bare PC/SC sequence of the call (context,
readers, connect, SELECT, element, challenge, authenticate, unpower) by a small program against
the same private pcscd, and one hello-and-90 exchange of the link benchmark against the same
stand-in (whose key pair is made once). Measures and prints; asserts nothing. Run as root
through bench/sign.sh."""
import os
import subprocess
import sys
import tempfile
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(top, "tests", "e2e"), os.path.join(top, "tests", "fixtures")]

import tavolu_service  # noqa: E402
from backend import Backend, hello_key_from_file, server_key  # noqa: E402
from backend_sign import AU, SignConversation  # noqa: E402
from pcsc_rig import PcscRig  # noqa: E402
from tavolu_service import (CARD_ANSWER, CHALLENGE, ELEMENT, SIGN_KEY_FILE, WebService, connect,  # noqa: E402
                            read_answer, request, signing_card)

REQUEST = request("/api/SignHC", "Content-Type: application/json", method="POST",
                  body=b'{"random":"abcdefghijklmnopqrst"}')


def median(values):
    return sorted(values)[len(values) // 2]


def link_exchange_rate(build, port, key_path, count):
    """Hello-and-90 exchanges per second of the link benchmark's program, against the stand-in."""
    out = subprocess.run([os.path.join(build, "bench", "link_exchange"), key_path, str(port), str(count), "1"],
                         capture_output=True, check=True, text=True).stdout
    return float(next(line.split()[1] for line in out.splitlines() if line.startswith("exchange ")))


def main(build, count):
    build = os.path.abspath(build)
    tavolu_service.BIN = os.path.join(build, "tavolu")
    reason = tavolu_service.enter_private_tmp() or PcscRig.unavailable()
    if reason:
        sys.exit("cannot run: " + reason)
    server_key()  # the stand-in's key pair, made once, before anything is timed
    with PcscRig() as rig, tempfile.TemporaryDirectory(dir="/var/tmp") as work:
        rig.insert(0, signing_card())
        key_path = os.path.join(work, "keys.txt")
        with open(key_path, "w") as f:
            f.write(SIGN_KEY_FILE)
        backend = Backend(hello_key_from_file(key_path), handler=SignConversation(ELEMENT, CHALLENGE, CARD_ANSWER),
                          knobs={"list": "localhost"}).start()
        env = dict(os.environ, **rig.env)
        sequence, exchange, service = [], [], []
        web = WebService(None, work, ["--KeyFile", "keys.txt", "--ServerDomain", "127.0.0.1",
                                      "--ServerPort", str(backend.port)], https=False, env=rig.env)
        port = web.http
        try:
            backend.wait_record(lambda r: r.get("replied"))  # the allowed-site loader is done
            for _ in range(3):  # alternate, so that drift on a shared machine hits all alike
                out = subprocess.run([os.path.join(build, "bench", "pcsc_sequence"), str(count), "sign", AU.hex()],
                                     env=env, capture_output=True, check=True, text=True)
                sequence.append(float(out.stdout.split()[0]))
                exchange.append(link_exchange_rate(build, backend.port, key_path, count))
                with connect(port) as sock:
                    start = time.monotonic()
                    for _ in range(count):
                        sock.sendall(REQUEST)
                        _, body, _ = read_answer(sock)
                        assert b'"result": "0000"' in body, body
                    service.append(count / (time.monotonic() - start))
        finally:
            web.stop()
            backend.stop()
    seq, hello, got = median(sequence), median(exchange), median(service)
    reference = 1 / seq + 1 / hello
    print("PC/SC sequence of the call:   %8.1f per second (%.2f ms; median of 3 x %d)" % (seq, 1000 / seq, count))
    print("hello and 90 exchange:        %8.1f per second (%.2f ms)" % (hello, 1000 / hello))
    print("sum of both:                  %8.1f per second (%.2f ms)" % (1 / reference, 1000 * reference))
    print("/api/SignHC service:          %8.1f per second (%.2f ms)" % (got, 1000 / got))
    print("service / sum:                %8.2f  (the service adds %.0f%% to the sum's time)"
          % (got * reference, (1 / got / reference - 1) * 100))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 100)
