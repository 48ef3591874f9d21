#!/usr/bin/env bash
# Installs the dependencies, builds the agent and the fake receiver, and runs
# the agent on examples/demo.yaml: it tails a sample log that this script
# keeps writing and delivers the lines to the receiver, which prints every
# event it gets. Ends by stopping the agent with SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target pivra-vez-iravorodi fake-ingest
agent=$root/build/release/cmd/pivra-vez-iravorodi
receiver=$root/build/release/tests/support/fake-ingest

# A fresh directory each run: the agent keeps its read positions in ./data.
work=$root/build/demo
rm -rf "$work"
mkdir -p "$work/logs"
cd "$work"

receiver_pid=
agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$receiver_pid" ] && kill "$receiver_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

"$receiver" --port 18088 --token demo-token >received.txt 2>&1 &
receiver_pid=$!
for _ in $(seq 100); do grep -q '^listening on' received.txt && break; sleep 0.1; done
grep -q '^listening on' received.txt || { cat received.txt; echo "the receiver did not start" >&2; exit 1; }

for i in 1 2 3; do echo "$(date -u +%FT%TZ) demo: starting, line $i" >>logs/app.log; done
"$agent" --cfg "$root/examples/demo.yaml" --allow-insecure-http 2>agent.log &
agent_pid=$!
echo "agent running (pid $agent_pid); its own log is in $work/agent.log"

# Keep the log growing for a few seconds, as a service would.
want=13
for i in $(seq 4 $want); do
  sleep 0.5
  echo "$(date -u +%FT%TZ) demo: request $i served" >>logs/app.log
done
for _ in $(seq 300); do
  [ "$(grep -c '^  {' received.txt || true)" -ge "$want" ] && break
  sleep 0.1
done

kill -TERM "$agent_pid"
code=0
wait "$agent_pid" || code=$?
agent_pid=
echo "agent exited with code $code"
echo
echo "What the receiver got:"
cat received.txt
got=$(grep -c '^  {' received.txt || true)
echo
echo "$got of $want lines delivered"
[ "$code" -eq 0 ] && [ "$got" -eq "$want" ]
