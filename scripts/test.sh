#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs every test (unit and end-to-end); then runs the concurrency tests again under
# ThreadSanitizer. The last line is the result of both runs.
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

# The same concurrency tests again under ThreadSanitizer, in a tree of their own that builds only
# what they run. A report ends the program that made it, so it fails its test.
tsan="$top/build/tsan"
cmake -S "$top" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVOLU_TSAN=ON -DTAVOLU_TESTS=ON
cmake --build "$tsan" -j "$(nproc)" --target tavolu unit_core unit_operations
tsan_status=$?
if [ "$tsan_status" -eq 0 ]; then
  cd "$tsan"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest -L concurrency --output-on-failure -j "$(nproc)" 2>&1 | tee ctest.log
  tsan_status=${PIPESTATUS[0]}
fi

# The result closes the output, over both runs: "100% tests passed, ..." or
# "..% tests passed, N tests failed ...".
total=0
failed=0
for log in "$build/ctest.log" "$tsan/ctest.log"; do
  line=$(grep -E '^[0-9]+% tests passed' "$log" 2>/dev/null | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1)); total=$((total + 1)); continue
  fi
  f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  failed=$((failed + f)); total=$((total + t))
done
[ "$status" -eq 0 ] && status=$tsan_status
[ "$status" -eq 0 ] && status=$fuzz_status
[ "$fuzz_status" -eq 0 ] || echo "fuzzing failed (see above)"
echo "$(( (total - failed) * 100 / total ))% tests passed, $failed tests failed out of $total"
exit "$status"
