#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs every test (unit and end-to-end); then runs the concurrency tests again under
# ThreadSanitizer, the memory limits against a release build, and every fuzz harness briefly.
# The last line is the result of all of it.
#
# Green means every suite ran and passed: when something a suite needs is missing here (root,
# mount or network namespaces, pcscd and its virtual reader, clang), the command says so and
# fails rather than let the suite skip its tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "tests not run: $*"
  exit 1
}

# The end-to-end tests make mount and network namespaces and start pcscd: they need root. A user
# with passwordless sudo runs them (and nothing else) through sudo, which clears the environment:
# the one setting of the tests' own is passed on.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if sudo -n true 2>/dev/null; then
    as_root=(sudo -n env "TAVOLU_ALLOW_SKIPS=${TAVOLU_ALLOW_SKIPS-}")
  else
    fail "the end-to-end tests need root: run this as root, or as a user with passwordless sudo"
  fi
fi

# What the machine itself must allow, asked before anything is installed: a refusal here needs no
# package, and would otherwise come only after minutes of installs. unshare is util-linux's, which
# every Debian system has.
command -v unshare >/dev/null ||
  fail "unshare is missing (package util-linux): the end-to-end tests make mount and network namespaces with it"
"${as_root[@]}" unshare --mount --propagation private true 2>/dev/null ||
  fail "cannot make a mount namespace here (unshare --mount): the end-to-end tests need one (in a container: --privileged or CAP_SYS_ADMIN; in a chroot: a root that is a mount point)"
"${as_root[@]}" unshare --net true 2>/dev/null ||
  fail "cannot make a network namespace here (unshare --net): the WebSocket flow tests need one"

bash "$top/scripts/install-deps.sh" build test

for need in /usr/sbin/pcscd /usr/lib/pcsc/drivers/serial/libifdvpcd.so; do
  [ -e "$need" ] || fail "$need is missing (packages pcscd, vsmartcard-vpcd)"
done
/usr/bin/python3 -c 'import pytest, cryptography, websocket' 2>/dev/null ||
  fail "/usr/bin/python3 lacks pytest, cryptography or websocket (packages python3-pytest, python3-cryptography, python3-websocket)"

build="$top/build/test"
tsan="$top/build/tsan"
plain="$top/build/plain"
# ctest, run as root, writes its own records (Testing/) into the tree it runs in: they are given
# back on every way out, so that the user can still clean the checkout.
if [ "${#as_root[@]}" -gt 0 ]; then
  owner="$(id -u):$(id -g)"
  trap 'sudo -n chown -R --from=0 "$owner" "$build" "$tsan" "$plain" 2>/dev/null || true' EXIT
fi
# A log of an earlier run must never stand in for a step that did not run this time.
rm -f "$build/ctest.log" "$tsan/ctest.log"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVOLU_SANITIZE=ON -DTAVOLU_TESTS=ON -DTAVOLU_WERROR=ON
cmake --build "$build" -j "$(nproc)"

set +e
# Fuzzing: every libFuzzer harness for a few seconds on its seed corpus, in a clang tree of its
# own (scripts/fuzz.sh SECONDS runs them long). It prints one "fuzz NAME ok|FAILED" line each.
bash "$top/scripts/fuzz.sh" 10 2>&1 | tee "$top/build/fuzz.log"
fuzz_status=${PIPESTATUS[0]}

cd "$build"
"${as_root[@]}" ctest --output-on-failure -j "$(nproc)" 2>&1 | tee ctest.log
status=${PIPESTATUS[0]}

# The same concurrency tests again under ThreadSanitizer, in a tree of their own that builds only
# what they run. A report ends the program that made it, so it fails its test.
cmake -S "$top" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVOLU_TSAN=ON -DTAVOLU_TESTS=ON -DTAVOLU_WERROR=ON &&
  cmake --build "$tsan" -j "$(nproc)" --target tavolu unit_core unit_operations unit_web
tsan_status=$?
if [ "$tsan_status" -eq 0 ]; then
  cd "$tsan"
  "${as_root[@]}" env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest -L concurrency --output-on-failure -j "$(nproc)" 2>&1 | tee ctest.log
  tsan_status=${PIPESTATUS[0]}
fi

# The memory limits once more against a release build: the sanitizers bring allocators of their
# own, and only a plain build shows whether glibc's gives freed memory back.
rm -f "$plain/ctest.log"
cmake -S "$top" -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVOLU_TESTS=ON -DTAVOLU_WERROR=ON &&
  cmake --build "$plain" -j "$(nproc)" --target tavolu
plain_status=$?
if [ "$plain_status" -eq 0 ]; then
  cd "$plain"
  "${as_root[@]}" ctest -R '^e2e_test_limits$' --output-on-failure 2>&1 | tee ctest.log
  plain_status=${PIPESTATUS[0]}
fi
set -e

# The test cases that skipped in one ctest run, from its full log: pytest's closing counts and
# GoogleTest's list of skipped tests.
skipped_in() {
  [ -f "$1" ] || { echo 0; return; }
  awk '/^=* *([0-9]+ [a-z]+, )*[0-9]+ [a-z]+ in [0-9.]+s/ { if (match($0, /[0-9]+ skipped/)) n += substr($0, RSTART, RLENGTH) }
       /^\[  SKIPPED \] [0-9]+ tests?, listed below/ { n += $4 }
       END { print n + 0 }' "$1"
}

# The result closes the output, over all four runs: "..% tests passed, N tests failed out of M",
# each fuzz harness counting as one test; a step that could not run is named after it, and
# skips that TAVOLU_ALLOW_SKIPS=1 let pass are counted, since green is then not whole.
total=0
failed=0
skipped=0
missing=()
for step in "tests:$build" "ThreadSanitizer tests:$tsan" "release-build tests:$plain"; do
  name=${step%%:*}
  tree=${step#*:}
  line=$(grep -E '^[0-9]+% tests passed' "$tree/ctest.log" 2>/dev/null | tail -n 1 || true)
  if [ -z "$line" ]; then
    missing+=("$name did not run"); failed=$((failed + 1)); total=$((total + 1)); continue
  fi
  # ctest ran this time, so its full log is this run's too.
  skipped=$((skipped + $(skipped_in "$tree/Testing/Temporary/LastTest.log")))
  failed=$((failed + $(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")))
  total=$((total + $(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")))
done
fuzz_ok=$(grep -cE '^fuzz [^ ]+ +ok ' "$top/build/fuzz.log" || true)
fuzz_failed=$(grep -cE '^fuzz [^ ]+ +FAILED ' "$top/build/fuzz.log" || true)
total=$((total + fuzz_ok + fuzz_failed))
failed=$((failed + fuzz_failed))
if [ "$fuzz_status" -ne 0 ] && [ "$fuzz_failed" -eq 0 ]; then
  missing+=("fuzzing did not run"); failed=$((failed + 1)); total=$((total + 1))
fi
[ "$status" -eq 0 ] && status=$tsan_status
[ "$status" -eq 0 ] && status=$plain_status
[ "$status" -eq 0 ] && status=$fuzz_status
[ "$status" -eq 0 ] && [ "$failed" -ne 0 ] && status=1
why=""
for m in "${missing[@]}"; do why="${why:+$why; }$m"; done
[ -z "$why" ] || why=" ($why)"
allowed=""
[ "${TAVOLU_ALLOW_SKIPS-}" != 1 ] || allowed=", skips allowed by TAVOLU_ALLOW_SKIPS=1: $skipped tests skipped"
echo "$(( (total - failed) * 100 / total ))% tests passed, $failed tests failed out of $total$why$allowed"
exit "$status"
