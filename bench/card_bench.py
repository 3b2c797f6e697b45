"""Basic-data requests per second against the virtual card, next to the same PC/SC sequence run
directly by a small program, in the same run, against the same private pcscd. Measures and
prints; asserts nothing. Run as root through bench/card.sh."""
import os
import sys
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(top, "tests", "e2e"), os.path.join(top, "tests", "fixtures")]

import tavolu_service  # noqa: E402
from card_service import health_card  # noqa: E402
from pcsc_rig import PcscRig  # noqa: E402
from tavolu_service import Service, connect, free_port, read_answer  # noqa: E402


def main(build, count):
    tavolu_service.BIN = os.path.join(build, "tavolu")
    reason = tavolu_service.enter_private_tmp() or PcscRig.unavailable()
    if reason:
        sys.exit("cannot run: " + reason)
    import subprocess
    import tempfile
    with PcscRig() as rig, tempfile.TemporaryDirectory(dir="/var/tmp") as work:
        rig.insert(0, health_card())
        env = dict(os.environ, **rig.env)
        reference = []
        service = []
        port = free_port()
        svc = Service(work, ["--ListenerPort", str(port), "--EnableSSL", "false", "--EnableWebsocket", "false"],
                      env=rig.env).start()
        try:
            svc.wait_port(port)
            for _ in range(3):  # alternate, so that drift on a shared machine hits both alike
                out = subprocess.run([os.path.join(build, "bench", "pcsc_sequence"), str(count)], env=env,
                                     capture_output=True, check=True, text=True)
                reference.append(float(out.stdout))
                with connect(port) as sock:
                    start = time.monotonic()
                    for _ in range(count):
                        sock.sendall(b"GET /api/GetBasic HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                        _, body, _ = read_answer(sock)
                        assert b'"result": "0000"' in body, body
                    service.append(count / (time.monotonic() - start))
        finally:
            svc.stop()
            svc.close()
    ref, got = sorted(reference)[1], sorted(service)[1]
    print("PC/SC sequence alone:   %8.1f per second (median of 3 x %d)" % (ref, count))
    print("/api/GetBasic service:  %8.1f per second (median of 3 x %d)" % (got, count))
    print("service / sequence:     %8.2f  (the service adds %.0f%% to the card sequence's time)"
          % (got / ref, (ref / got - 1) * 100))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 200)
