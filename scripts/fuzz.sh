#!/usr/bin/env bash
# Builds the fuzz targets (the `fuzz` preset: clang 14, libFuzzer, ASan+UBSan;
# tests/fuzz/) and runs each over its seed corpus for a bounded time, as
# many side by side as there are cores. A crash, a leak, an input that takes
# longer than 10 s (-timeout) or a process that grows beyond 2 GiB
# (-rss_limit_mb) fails the script; the input that did it is kept in
# build/fuzz/findings/<target>/.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET [TARGET...]]
#
# SECONDS_PER_TARGET defaults to 10 (the test script's run); TARGET is a name
# such as "yaml" (tests/fuzz/yaml_fuzz.cpp), every target by default. Inputs
# the runs find go to a scratch directory, never into the checked-in corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
if [ $# -gt 0 ]; then shift; fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*_fuzz.cpp; do
    f=${f##*/}
    targets+=("${f%_fuzz.cpp}")
  done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

bin=build/fuzz/tests/fuzz
findings=build/fuzz/findings
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Each target is a single process: one per core at a time.
fuzz_one() {  # target
  local t=$1
  mkdir -p "$scratch/$t" "$findings/$t"
  if "$bin/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/$t/" "$scratch/$t" "tests/fuzz/corpus/$t" >"$scratch/$t.log" 2>&1; then
    echo ok >"$scratch/$t.result"
  else
    echo failed >"$scratch/$t.result"
  fi
}
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$(nproc)" ]; then wait -n; running=$((running - 1)); fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait
failed=()
for t in "${targets[@]}"; do
  if [ "$(cat "$scratch/$t.result" 2>/dev/null)" = ok ]; then
    echo "fuzz $t: ok ($(ls "$scratch/$t" | wc -l) new inputs in ${seconds} s)"
  else
    echo "fuzz $t: FAILED (input kept in $findings/$t/)"
    tail -n 60 "$scratch/$t.log"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi
