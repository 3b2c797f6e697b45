#!/usr/bin/env bash
# Builds the libFuzzer harnesses (tests/fuzz) in build/fuzz with clang++, ASan and UBSan, and
# runs them all at once, nice'd, each for the given seconds (default 600) on its seed corpus.
# New inputs collect in build/fuzz/corpus/<name>/, crashes in build/fuzz/run/<name>/, the
# output in build/fuzz/run/<name>.log. Exits 1 when a harness failed, or when they could not
# run at all (no clang, no build), saying why.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
cannot() {
  echo "fuzzing could not run: $*"
  exit 1
}
bash "$top/scripts/install-deps.sh" build fuzz || cannot "its packages could not be installed"
command -v clang++ >/dev/null || cannot "clang++ is missing"
build="$top/build/fuzz"
rm -f "$build/fuzzers.txt"
# A tree for tests only, so a warning fails its build as in the test command's other trees.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DTAVOLU_FUZZ=ON \
  -DTAVOLU_WERROR=ON >/dev/null ||
  cannot "the clang tree does not configure"
cmake --build "$build" --target fuzzers -j "$(nproc)" || cannot "the harnesses do not build"
[ -s "$build/fuzzers.txt" ] || cannot "no harness is listed in $build/fuzzers.txt"

# Leaks count as failures; a single input may take 25 s on a loaded machine; no input may make
# the code under test ask for more than 256 MiB at once.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$top/tests/fuzz/lsan.supp:print_suppressions=0
pids=()
names=()
while read -r name; do
  [ -n "$name" ] || continue
  mkdir -p "$build/corpus/$name" "$build/run/$name"
  limits=()
  # A card holds the name in 20 bytes; longer inputs would only be cut.
  [ "$name" = big5_name ] && limits=(-max_len=20)
  (
    cd "$build/run/$name"
    exec nice -n 10 "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -runs=$((seconds * 100000)) \
      -timeout=25 -malloc_limit_mb=256 -print_final_stats=1 -artifact_prefix="$build/run/$name/" "${limits[@]}" \
      "$build/corpus/$name" "$top/tests/fuzz/corpus/$name"
  ) >"$build/run/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done <"$build/fuzzers.txt"

failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; failed=1; fi
  runs=$(grep -Eo '^stat::number_of_executed_units: *[0-9]+' "$build/run/$name.log" | grep -Eo '[0-9]+$' || echo '?')
  printf 'fuzz %-20s %-6s %s executions\n' "$name" "$result" "$runs"
  if [ "$result" = FAILED ]; then
    grep -E 'ERROR|fuzz harness|SUMMARY|Test unit written' "$build/run/$name.log" | head -n 20 || true
  fi
done
exit "$failed"
