#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite: first
# every suite under ASan+UBSan (the end-to-end tests run a sanitized agent
# binary), then under TSan (all but those whose threads live inside libcurl),
# then a release build with the benchmarks and the tests a sanitized build
# cannot stand for: the end-to-end tests of the binary as it ships, and those
# the sanitizers skip (resident memory, descriptor exhaustion, mapped read
# arrays); between the two, every parser of outside input is fuzzed for a
# bounded time (scripts/fuzz.sh). ctest's summary of the release stage is the
# last output.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
for preset in asan tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
# Every fuzz target over its seed corpus for 10 s (clang 14 + libFuzzer).
./scripts/fuzz.sh 10
cmake --preset release-stage >/dev/null
cmake --build --preset release-stage -j "$jobs"
ctest --preset release-stage -j "$jobs"
