#!/usr/bin/env bash
# What the service adds to the card path: "/api/GetBasic" against the virtual card on 1 and on 4
# connections, next to the bare PC/SC sequence of the same request (4 processes taking turns under
# a file lock for 4 connections), in the same run, and "/api/GetVersion" beside the card load.
# Measures and prints; asserts nothing. Needs root (a private pcscd).
#
#   bash bench/card.sh            200 calls per connection and measurement
#   BENCH_COUNT=500 bash bench/card.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh" build test
build="$top/build/bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVOLU_BENCH=ON >/dev/null
cmake --build "$build" -j 4 >/dev/null
exec /usr/bin/python3 "$top/bench/card_bench.py" "$build" "${BENCH_COUNT:-200}"
