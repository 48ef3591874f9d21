#!/usr/bin/env bash
# Installs the dependencies, builds the agent and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target pivra-vez-iravorodi
# The agent's run command comes with its start-up; until then this prints the version.
exec ./build/release/cmd/pivra-vez-iravorodi --version
