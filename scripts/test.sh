#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite: first the
# suites under ASan+UBSan (the end-to-end tests run a sanitized agent binary)
# and under TSan (all but those whose threads live inside libcurl), then every
# test of the release build. ctest's summary of the release build is the last
# output.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
for preset in asan tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"
