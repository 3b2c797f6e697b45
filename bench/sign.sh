#!/usr/bin/env bash
# "/api/SignHC" against the virtual card and the stand-in back-end, next to the bare PC/SC
# sequence of the call plus one hello-and-90 exchange of the link benchmark, in the same run.
# Measures and prints; asserts nothing. Needs root (a private pcscd).
#
#   bash bench/sign.sh            100 calls per measurement
#   BENCH_COUNT=300 bash bench/sign.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh" build test
build="$top/build/bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVOLU_BENCH=ON >/dev/null
cmake --build "$build" -j 4 >/dev/null
exec /usr/bin/python3 "$top/bench/sign_bench.py" "$build" "${BENCH_COUNT:-100}"
