#!/usr/bin/env bash
# Allowed-site exchanges per second against the stand-in back-end, next to bare 1024-bit key
# generations in the same program and run. Measures and prints; asserts nothing.
#
#   bash bench/link.sh                       5 rounds of 100 of each
#   BENCH_COUNT=200 BENCH_ROUNDS=7 bash bench/link.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh" build test
build="$top/build/bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVOLU_BENCH=ON >/dev/null
cmake --build "$build" -j 4 --target link_exchange >/dev/null
exec /usr/bin/python3 "$top/bench/link_bench.py" "$build" "${BENCH_COUNT:-100}" "${BENCH_ROUNDS:-5}"
