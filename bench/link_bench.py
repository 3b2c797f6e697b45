"""Allowed-site exchanges per second (connect, hello, message 90, close) against the stand-in
back-end, next to bare 1024-bit key generations in the same program and run: every hello makes
one fresh client key pair, so that generation is the floor of an exchange. Measures and prints;
asserts nothing. Run through bench/link.sh."""
import os
import subprocess
import sys
import tempfile

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(top, "tests", "fixtures")]

import backend as standin  # noqa: E402


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main(build, count, rounds):
    with tempfile.TemporaryDirectory() as work:
        hello_key = standin.write_keyfile(work)
        keyfile = os.path.join(work, "keys.txt")
        with standin.Backend(hello_key, knobs={"list": "bench.test"}) as backend:
            out = subprocess.run([os.path.join(build, "bench", "link_exchange"), keyfile, str(backend.port),
                                  str(count), str(rounds)], capture_output=True, text=True, check=True).stdout
            failed = [r for r in backend.records if r["error"]]
    rows = [line.split() for line in out.splitlines()]
    ex = median([float(r[1]) for r in rows if r[0] == "exchange"])
    kg = median([float(r[1]) for r in rows if r[0] == "keygen"])
    ex_cpu = median([float(r[2]) for r in rows if r[0] == "exchange"])
    kg_cpu = median([float(r[2]) for r in rows if r[0] == "keygen"])
    print("1024-bit key generation: %8.1f per second (median of %d x %d)" % (kg, rounds, count))
    print("hello and message 90:    %8.1f per second (median of %d x %d)" % (ex, rounds, count))
    print("exchange / keygen time:  %8.2f  (the exchange adds %.0f%% to the key generation; goal: 25%% or less)"
          % (kg / ex, (kg / ex - 1) * 100))
    print("client CPU per exchange: %8.2f  key generations' worth (the rest of the exchange is waiting for the server)"
          % (kg_cpu / ex_cpu))
    if failed:
        print("stand-in saw %d failed conversation(s), first: %s" % (len(failed), failed[0]["error"]))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 100, int(sys.argv[3]) if len(sys.argv) > 3 else 5)
