#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs every test (unit and end-to-end). The last line is ctest's result.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh" build test
build="$top/build/test"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVOLU_SANITIZE=ON -DTAVOLU_TESTS=ON
cmake --build "$build" -j "$(nproc)"

# Fuzzing: every libFuzzer harness for a few seconds on its seed corpus, in a clang tree of its
# own (scripts/fuzz.sh SECONDS runs them long). Its verdict joins ctest's below.
set +e
bash "$top/scripts/fuzz.sh" 10
fuzz_status=$?
set -e

cd "$build"
set +e
ctest --output-on-failure -j "$(nproc)" 2>&1 | tee ctest.log
status=${PIPESTATUS[0]}
# The result closes the output: "100% tests passed, ..." or "..% tests passed, N tests failed ...".
[ "$fuzz_status" -eq 0 ] || echo "fuzzing failed (see above)"
grep -E '^[0-9]+% tests passed' ctest.log | tail -n 1
[ "$status" -ne 0 ] || status=$fuzz_status
exit "$status"
