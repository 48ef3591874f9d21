#!/usr/bin/env bash
# A long run of the agent under steady load, to find what only time shows:
# memory, descriptors or threads that grow, and lines lost or sent twice
# across rotations, reloads and a receiver that keeps going away.
#
#   scripts/soak.sh [DURATION] [--agent PATH] [--receiver PATH] [--keep]
#
# DURATION is seconds, or a number with s, m or h (default 1h). Without
# --agent/--receiver the script builds both with the release preset. The run
# lives in a fresh directory under /tmp (printed); --keep leaves the
# receiver's full output there too.
#
# What runs meanwhile:
# - two logs, each appended to at 100 lines/s and rotated every 10 s (renamed
#   to .1, older ones shifted, five kept), read by two file sources: one whose
#   patterns take in the rotated names too, rotated in the very second of
#   the reloads that replace the pipelines; one whose logs leave its patterns
#   when rotated (read to their end), rotated apart from the reloads (a
#   source that is being replaced cannot follow a log out of its patterns);
# - syslog over TCP (100 msgs/s, one connection for the whole run, which no
#   reload may end) and over UDP (200 msgs/s) from a sender of this script's
#   own;
# - one HEC sink with a disk queue;
# - a SIGHUP to the agent every minute; every second one comes with a changed
#   static field, so the pipelines are replaced;
# - the receiver answering 503 for 20 s of every minute and 200 for the rest;
# - every 10 s the agent's resident size, open descriptors and threads, into
#   samples.csv.
# At the end the writers stop, the receiver accepts, the agent drains and is
# stopped, and every line must have arrived exactly once (every line carries
# its source and a sequence number). The exit code is non-zero when a line is
# missing or was delivered twice, when the agent did not stop cleanly, or when
# at the end the resident size exceeds its value after warm-up by more than
# 20 %, descriptors by more than 10 or threads by more than 5. The agent hands
# its free memory back once a minute, so the resident size rises and falls
# within every minute: each figure compared is the highest of the minute
# that ends at warm-up, or at the end.
set -euo pipefail
# One block, read whole before it runs and left by its own exit: an edit of
# this file during a long run must not change what the run does.
{
cd "$(dirname "$0")/.."
root=$PWD

duration=3600
agent=
receiver=
keep=false
while [ $# -gt 0 ]; do
  case $1 in
    --agent) agent=$(realpath "$2"); shift 2 ;;
    --receiver) receiver=$(realpath "$2"); shift 2 ;;
    --keep) keep=true; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *[0-9]h) duration=$(( ${1%h} * 3600 )); shift ;;
    *[0-9]m) duration=$(( ${1%m} * 60 )); shift ;;
    *[0-9]s) duration=${1%s}; shift ;;
    *[0-9]) duration=$1; shift ;;
    *) echo "usage: $0 [DURATION] [--agent PATH] [--receiver PATH] [--keep]" >&2; exit 2 ;;
  esac
done
[ "$duration" -ge 60 ] || { echo "the run lasts at least 60 s" >&2; exit 2; }
# Warm-up: 5 minutes, or a fifth of a shorter trial run.
warmup=$(( duration >= 1500 ? 300 : duration / 50 * 10 ))

rss_margin_pct=20
fd_margin=10
thread_margin=5
file_rate=100
tcp_rate=100
udp_rate=200

if [ -z "$agent" ] || [ -z "$receiver" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target pivra-vez-iravorodi fake-ingest
  [ -n "$agent" ] || agent=$root/build/release/cmd/pivra-vez-iravorodi
  [ -n "$receiver" ] || receiver=$root/build/release/tests/support/fake-ingest
fi
[ -x "$agent" ] && [ -x "$receiver" ] || { echo "missing binary: $agent or $receiver" >&2; exit 2; }

work=$(mktemp -d /tmp/pivra-soak.XXXXXX)
mkdir -p "$work/logs" "$work/data" "$work/state"
echo "soak: ${duration} s (warm-up ${warmup} s) in $work"

# ---------------------------------------------------------------------------
# Helpers in Python: the load generator and the receiver's output reader.

cat >"$work/load.py" <<'EOF'
"""Writes numbered lines at a steady rate until SIGTERM, then records how
many it wrote. Every line reads "soak-<source> <10-digit sequence> ...".

  load.py file PATH SOURCE RATE KEEP COUNT_FILE
  load.py tcp|udp PORT SOURCE RATE COUNT_FILE
"""
import os, select, signal, socket, sys, time

stop = False
def on_term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_term)

mode = sys.argv[1]
source = sys.argv[3]
rate = int(sys.argv[4])
pad = "x" * 60

def line(seq):
    return f"soak-{source} {seq:010d} {pad}"

def paced(send):
    """Calls send(first, count) to keep up with rate until stopped; returns the
    number of lines sent. Says it is ready (its signals handled) first."""
    open(sys.argv[-1] + ".ready", "w").close()
    start = time.monotonic()
    sent = 0
    while not stop:
        due = int((time.monotonic() - start) * rate)
        if due > sent:
            send(sent, due - sent)
            sent = due
        time.sleep(0.02)
    return sent

if mode == "file":
    # Rotated on SIGUSR1, as a rotating tool would: the old ones shifted, the
    # log renamed to .1, a new one created.
    path, keep, count_file = sys.argv[2], int(sys.argv[5]), sys.argv[6]
    rotate = False
    def ask_rotate(*_):
        global rotate
        rotate = True
    signal.signal(signal.SIGUSR1, ask_rotate)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    def send(first, n):
        global fd, rotate
        os.write(fd, "".join(line(s) + "\n" for s in range(first, first + n)).encode())
        if rotate:
            rotate = False
            for i in range(keep - 1, 0, -1):
                if os.path.exists(f"{path}.{i}"):
                    os.rename(f"{path}.{i}", f"{path}.{i + 1}")
            os.rename(path, f"{path}.1")
            os.close(fd)
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    sent = paced(send)
    os.close(fd)
else:
    port, count_file = int(sys.argv[2]), sys.argv[5]
    host = socket.gethostname()
    def frame(seq):
        return f"<14>1 {time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime())} {host} soak - - - {line(seq)}\n"
    if mode == "tcp":
        # One connection for the whole run: reloads that keep the listener
        # leave it open. Should the agent end it anyway, the sender says so
        # and connects again.
        def connect():
            while not stop:
                try:
                    return socket.create_connection(("127.0.0.1", port))
                except OSError:
                    time.sleep(0.1)
        sock = connect()
        reconnects = 0
        def send(first, n):
            global sock, reconnects
            if select.select([sock], [], [], 0)[0]:
                try:
                    ended = sock.recv(1) == b""
                except OSError:
                    ended = True
                if ended:
                    sock.close()
                    sock = connect()
                    reconnects += 1
            sock.sendall("".join(frame(s) for s in range(first, first + n)).encode())
        sent = paced(send)
        sock.shutdown(socket.SHUT_WR)
        # Until the agent has read it all and closed its end.
        sock.settimeout(30)
        try:
            while sock.recv(4096):
                pass
        except OSError:
            pass
        sock.close()
        print(f"syslog-tcp sender: {reconnects} reconnects", file=sys.stderr)
        with open(count_file.replace(".count", ".reconnects"), "w") as f:
            f.write(f"{reconnects}\n")
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        def send(first, n):
            for s in range(first, first + n):
                sock.sendto(frame(s).rstrip("\n").encode(), ("127.0.0.1", port))
        sent = paced(send)
        sock.close()

with open(count_file + ".tmp", "w") as f:
    f.write(f"{sent}\n")
os.rename(count_file + ".tmp", count_file)
EOF

cat >"$work/tally.py" <<'EOF'
"""Follows the receiver's output and counts, per source, how often each
sequence number was accepted (answered 200). Every few seconds it writes
"SOURCE DISTINCT" lines to SUMMARY; once DONE exists and the output
is read to its end it writes the final summary and exits.

  tally.py OUTPUT SUMMARY DONE
"""
import json, os, re, sys, time

output, summary, done = sys.argv[1:4]
seq_re = re.compile(r"soak-([a-z0-9-]+) (\d{10}) ")
counts = {}      # source -> bytearray of delivery counts (capped at 255)
distinct = {}    # source -> sequence numbers seen at least once
unexpected = 0
accepted = False

def record(src, seq):
    c = counts.setdefault(src, bytearray())
    if seq >= len(c):
        c.extend(bytes(max(seq + 1 - len(c), len(c))))
    if c[seq] == 0:
        distinct[src] = distinct.get(src, 0) + 1
    if c[seq] < 255:
        c[seq] += 1

def write_summary():
    tmp = summary + ".tmp"
    with open(tmp, "w") as f:
        for src in sorted(counts):
            f.write(f"{src} {distinct.get(src, 0)}\n")
        f.write(f"unexpected {unexpected}\n")
    os.rename(tmp, summary)

def final_report():
    # For each source: SOURCE DELIVERED_DISTINCT DUPLICATES HIGHEST+1, and the
    # first few duplicated sequence numbers.
    with open(summary + ".final.tmp", "w") as f:
        for src in sorted(counts):
            c = counts[src]
            dups = sum(n - 1 for n in c if n > 1)
            top = len(c)
            while top > 0 and c[top - 1] == 0:
                top -= 1
            first_dups = [i for i, n in enumerate(c) if n > 1][:5]
            f.write(f"{src} {distinct.get(src, 0)} {dups} {top} {','.join(map(str, first_dups))}\n")
        f.write(f"unexpected {unexpected} 0 0\n")
    os.rename(summary + ".final.tmp", summary + ".final")

with open(output, "r", errors="replace") as f:
    last_summary = 0.0
    pending = ""
    while True:
        chunk = f.readline()
        if not chunk:
            if os.path.exists(done):
                # Read what came after the check, then end.
                rest = f.read()
                if not rest:
                    break
                chunk = rest
            else:
                if time.monotonic() - last_summary >= 1:
                    write_summary()
                    last_summary = time.monotonic()
                time.sleep(0.2)
                continue
        pending += chunk
        if not pending.endswith("\n"):
            continue
        for ln in pending.splitlines():
            if ln.startswith("  {"):
                if not accepted:
                    continue
                try:
                    msg = json.loads(ln)["message"]
                except (ValueError, KeyError):
                    unexpected += 1
                    continue
                m = seq_re.search(msg)
                if m:
                    record(m.group(1), int(m.group(2)))
                else:
                    unexpected += 1
            elif ln:
                accepted = " -> 200 (" in ln and "after a delay" not in ln
        pending = ""
        if time.monotonic() - last_summary >= 2:
            write_summary()
            last_summary = time.monotonic()
write_summary()
final_report()
EOF

cat >"$work/gaps.py" <<'EOF'
"""Prints, per source, how many of the written sequence numbers never
arrived: reads WRITTEN lines "SOURCE COUNT" and the receiver's output again
(only at the end, and only when the counts say something is missing).

  gaps.py OUTPUT SOURCE=WRITTEN...
"""
import json, re, sys
seq_re = re.compile(r"soak-([a-z0-9-]+) (\d{10}) ")
want = {a.split("=")[0]: int(a.split("=")[1]) for a in sys.argv[2:]}
seen = {s: bytearray(n) for s, n in want.items()}
accepted = False
with open(sys.argv[1], errors="replace") as f:
    for ln in f:
        if ln.startswith("  {"):
            if accepted:
                m = seq_re.search(json.loads(ln)["message"])
                if m and m.group(1) in seen and int(m.group(2)) < want[m.group(1)]:
                    seen[m.group(1)][int(m.group(2))] = 1
        elif ln.strip():
            accepted = " -> 200 (" in ln and "after a delay" not in ln
for s, c in seen.items():
    gaps = [i for i, v in enumerate(c) if not v]
    # Ranges of missing sequence numbers, the first ten.
    ranges, start = [], None
    for i in gaps + [None]:
        if start is None:
            start = prev = i
        elif i is not None and i == prev + 1:
            prev = i
        else:
            ranges.append(f"{start}-{prev}" if prev != start else f"{start}")
            start = prev = i
    print(f"  {s}: {len(gaps)} missing" + (f" ({', '.join(ranges[:10])}{' …' if len(ranges) > 10 else ''})" if gaps else ""))
EOF

# Two ports free for TCP and UDP on the loopback address.
read -r tcp_port udp_port < <(python3 - <<'EOF'
import socket
ports = []
while len(ports) < 2:
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.bind(("127.0.0.1", 0))
    p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", p))
        ports.append(p)
    except OSError:
        pass
    finally:
        u.close()
        t.close()
print(*ports)
EOF
)

# ---------------------------------------------------------------------------
# Processes: only those started here are ever signalled, by their pid.

receiver_pid=
agent_pid=
tally_pid=
load_pids=()
cleanup() {
  for p in "${load_pids[@]}" $agent_pid $receiver_pid $tally_pid; do
    kill "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT

token=soak-token
"$receiver" --port 0 --token "$token" >"$work/receiver.out" 2>"$work/receiver.err" &
receiver_pid=$!
for _ in $(seq 100); do grep -q '^listening on' "$work/receiver.out" && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/receiver.out" | head -n 1)
[ -n "$url" ] || { cat "$work/receiver.err"; echo "the receiver did not start" >&2; exit 1; }

python3 "$work/tally.py" "$work/receiver.out" "$work/state/summary" "$work/state/done" &
tally_pid=$!

# The configuration; ROUND changes on every second reload.
write_config() {
  local round=$1 src
  {
    echo "dataDirectory: $work/data"
    echo "logLevel: info"
    echo "sources:"
    # file-a's rotated logs stay in its patterns; file-b's leave them.
    for src in file-a file-b; do
      local include="$work/logs/$src.log"
      [ $src = file-a ] && include="$include*"
      cat <<EOF
  $src:
    type: file
    include: ["$include"]
    transforms:
      - type: static_fields
        fields:
          round: "$round"
    sink: receiver
EOF
    done
    cat <<EOF
  syslog-tcp:
    type: syslog
    mode: tcp
    bind: 127.0.0.1
    port: $tcp_port
    transforms:
      - type: static_fields
        fields:
          round: "$round"
    sink: receiver
  syslog-udp:
    type: syslog
    mode: udp
    bind: 127.0.0.1
    port: $udp_port
    workers: 2
    transforms:
      - type: static_fields
        fields:
          round: "$round"
    sink: receiver
sinks:
  receiver:
    type: hec
    url: $url
    token: $token
    queue:
      type: disk
      maxLimitInMB: 256
      fullAction: pause
EOF
  } >"$work/agent.yaml.tmp"
  mv "$work/agent.yaml.tmp" "$work/agent.yaml"
}
round=0
write_config $round

: >"$work/logs/file-a.log"
: >"$work/logs/file-b.log"
"$agent" --cfg "$work/agent.yaml" --allow-insecure-http >"$work/agent.out" 2>"$work/agent.log" &
agent_pid=$!
# Running once its status API answers (the TCP source is bound by then).
for _ in $(seq 300); do
  [ -S "$work/data/api.socket" ] && curl -sf --unix-socket "$work/data/api.socket" http://agent/info >/dev/null && break
  kill -0 "$agent_pid" 2>/dev/null || { tail -n 20 "$work/agent.log"; echo "the agent ended at start" >&2; exit 1; }
  sleep 0.1
done
curl -sf --unix-socket "$work/data/api.socket" http://agent/info >/dev/null || { echo "the agent did not start" >&2; exit 1; }

sample_header="elapsed_s,rss_kb,fds,threads,receiver"
echo "$sample_header" >"$work/samples.csv"
receiver_state=200
sample() {
  local rss fds threads
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$agent_pid/status")
  fds=$(find "/proc/$agent_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
  echo "$1,$rss,$fds,$threads,$receiver_state" >>"$work/samples.csv"
  echo "$rss $fds $threads"
}
read -r start_rss start_fds start_threads < <(sample 0)

python3 "$work/load.py" file "$work/logs/file-a.log" file-a $file_rate 5 "$work/state/file-a.count" &
load_pids+=($!)
python3 "$work/load.py" file "$work/logs/file-b.log" file-b $file_rate 5 "$work/state/file-b.count" &
load_pids+=($!)
python3 "$work/load.py" tcp "$tcp_port" syslog-tcp $tcp_rate "$work/state/syslog-tcp.count" &
load_pids+=($!)
python3 "$work/load.py" udp "$udp_port" syslog-udp $udp_rate "$work/state/syslog-udp.count" &
load_pids+=($!)
for _ in $(seq 600); do
  [ "$(find "$work/state" -name '*.ready' | wc -l)" -eq 4 ] && break
  sleep 0.1
done
[ "$(find "$work/state" -name '*.ready' | wc -l)" -eq 4 ] || { echo "the writers did not start" >&2; exit 1; }

# The schedule, on whole seconds since the start: 503 for the first 20 s of
# every minute; a reload at 10 s into even minutes (while refused) and 45 s
# into odd ones (while accepted). Every second reload comes with a changed
# file; the TCP sender streams on through all of them on one connection.
writer_a=${load_pids[0]}
writer_b=${load_pids[1]}
began=$(date +%s)
last_sample=0
reloads=0
changed_reload_at=-1   # when the changed reload's SIGHUP goes out
last=-1
while :; do
  now=$(( $(date +%s) - began ))
  [ "$now" -ge "$duration" ] && break
  if [ "$now" -ne "$last" ]; then
    for ((t = last + 1; t <= now; t++)); do
      minute=$(( t / 60 )); second=$(( t % 60 ))
      if [ "$second" -eq 0 ] && [ "$t" -lt $(( duration - 60 )) ]; then
        kill -USR1 "$receiver_pid"; receiver_state=503
      elif [ "$second" -eq 20 ]; then
        kill -USR2 "$receiver_pid"; receiver_state=200
      fi
      if { [ $(( minute % 2 )) -eq 0 ] && [ "$second" -eq 10 ]; } || { [ $(( minute % 2 )) -eq 1 ] && [ "$second" -eq 45 ]; }; then
        reloads=$(( reloads + 1 ))
        if [ $(( reloads % 2 )) -eq 0 ]; then
          changed_reload_at=$(( t + 1 ))
        else
          kill -HUP "$agent_pid"
        fi
      fi
      # Rotations: file-a's in the second of the changed reloads, file-b's
      # apart from every reload.
      [ $(( t % 10 )) -eq 6 ] && kill -USR1 "$writer_a"
      [ $(( t % 10 )) -eq 3 ] && kill -USR1 "$writer_b"
      if [ "$t" -eq "$changed_reload_at" ]; then
        round=$(( round + 1 ))
        write_config $round
        kill -HUP "$agent_pid"
      fi
      if [ $(( t % 10 )) -eq 0 ] && [ "$t" -gt 0 ]; then
        kill -0 "$agent_pid" 2>/dev/null || { tail -n 20 "$work/agent.log"; echo "the agent ended during the run" >&2; exit 1; }
        kill -0 "$receiver_pid" 2>/dev/null || { echo "the receiver ended during the run" >&2; exit 1; }
        sample "$t" >/dev/null
        last_sample=$t
      fi
    done
    last=$now
  fi
  sleep 0.2
done
# The highest rss, fds and threads of the samples in the minute up to $1.
minute_peak() {
  awk -F, -v to="$1" 'NR > 1 && $1 > to - 60 && $1 <= to {
    for (i = 2; i <= 4; i++) if ($i > m[i]) m[i] = $i
  } END { print m[2] + 0, m[3] + 0, m[4] + 0 }' "$work/samples.csv"
}
read -r warm_rss warm_fds warm_threads < <(minute_peak "$warmup")
read -r end_rss end_fds end_threads < <(minute_peak "$last_sample")

# ---------------------------------------------------------------------------
# The end: writers stop, the receiver accepts, the agent drains and stops.

kill -USR2 "$receiver_pid"; receiver_state=200
for p in "${load_pids[@]}"; do kill -TERM "$p"; done
for p in "${load_pids[@]}"; do wait "$p" || true; done
load_pids=()
sources=(file-a file-b syslog-tcp syslog-udp)
declare -A written
for s in "${sources[@]}"; do
  [ -s "$work/state/$s.count" ] || { echo "the writer of $s failed" >&2; exit 1; }
  written[$s]=$(cat "$work/state/$s.count")
done

# Drained: every line counted at the receiver, or nothing new for 60 s.
delivered_of() { awk -v s="$1" '$1 == s {print $2}' "$work/state/summary" 2>/dev/null || true; }
drain_began=$(date +%s)
stable_since=$drain_began
previous=
while :; do
  all=true
  current=
  for s in "${sources[@]}"; do
    d=$(delivered_of "$s")
    current+="${d:-0} "
    [ "${d:-0}" -ge "${written[$s]}" ] || all=false
  done
  $all && break
  [ "$current" != "$previous" ] && { previous=$current; stable_since=$(date +%s); }
  [ $(( $(date +%s) - stable_since )) -ge 60 ] && break
  sleep 1
done
drain_seconds=$(( $(date +%s) - drain_began ))
# Late duplicates would come now: give them a moment before the stop.
sleep 5
read -r drained_rss drained_fds drained_threads < <(sample "$(( $(date +%s) - began ))")

kill -TERM "$agent_pid"
agent_code=0
wait "$agent_pid" || agent_code=$?
agent_pid=
sleep 1
kill -TERM "$receiver_pid"
wait "$receiver_pid" || true
receiver_pid=
touch "$work/state/done"
wait "$tally_pid" || { echo "the receiver's output could not be read" >&2; exit 1; }
tally_pid=

# ---------------------------------------------------------------------------
# The figures.

echo
echo "agent          rss_kB   fds  threads"
printf 'start        %8s %5s %8s\n' "$start_rss" "$start_fds" "$start_threads"
printf 'warm-up %4ss %8s %5s %8s\n' "$warmup" "$warm_rss" "$warm_fds" "$warm_threads"
printf 'end     %4ss %8s %5s %8s\n' "$last_sample" "$end_rss" "$end_fds" "$end_threads"
printf 'drained      %8s %5s %8s\n' "$drained_rss" "$drained_fds" "$drained_threads"
echo "(the highest of the minute up to each time; samples every 10 s in $work/samples.csv)"
echo
echo "reloads: $reloads ($(( reloads / 2 )) with a changed configuration); drained in ${drain_seconds} s; agent exit code $agent_code"
echo
fail=false
printf '%-12s %10s %10s %10s %10s\n' source written delivered duplicates missing
for s in "${sources[@]}"; do
  read -r _ distinct dups top first_dups < <(awk -v s="$s" '$1 == s' "$work/state/summary.final"; echo "$s 0 0 0")
  distinct=${distinct:-0} dups=${dups:-0}
  miss=$(( written[$s] - distinct ))
  extra=$(( top > written[$s] ? top - written[$s] : 0 ))
  printf '%-12s %10s %10s %10s %10s\n' "$s" "${written[$s]}" "$distinct" "$dups" "$miss"
  [ -n "$first_dups" ] && echo "  first duplicated sequence numbers: $first_dups"
  [ "$extra" -gt 0 ] && echo "  delivered sequence numbers beyond what was written: $extra"
  if [ "$miss" -ne 0 ] || [ "$dups" -ne 0 ] || [ "$extra" -ne 0 ]; then fail=true; fi
done
reconnects=$(cat "$work/state/syslog-tcp.reconnects" 2>/dev/null || echo unknown)
echo "times the agent ended the TCP sender's connection: $reconnects"
[ "$reconnects" = 0 ] || fail=true
unexpected=$(awk '$1 == "unexpected" {print $2}' "$work/state/summary.final")
echo "events that are none of these lines: $unexpected"
[ "$unexpected" -eq 0 ] || fail=true
if $fail; then
  args=()
  for s in "${sources[@]}"; do args+=("$s=${written[$s]}"); done
  echo "missing ranges:"
  python3 "$work/gaps.py" "$work/receiver.out" "${args[@]}"
fi

echo
rss_limit=$(( warm_rss + warm_rss * rss_margin_pct / 100 ))
check() {  # name end limit
  if [ "$2" -gt "$3" ]; then
    echo "FAIL: $1 at the end is $2, above $3 (warm-up value and margin)"
    fail=true
  fi
}
check "resident size (kB)" "$end_rss" "$rss_limit"
check "open descriptors" "$end_fds" $(( warm_fds + fd_margin ))
check "threads" "$end_threads" $(( warm_threads + thread_margin ))
if [ "$agent_code" -ne 0 ]; then
  echo "FAIL: the agent exited with code $agent_code"
  fail=true
fi
grep -E '"level":"(error|fatal|panic)"' "$work/agent.log" | head -n 5 | sed 's/^/agent error: /' || true

$keep || { $fail || rm -f "$work/receiver.out"; }
if $fail; then
  echo "soak FAILED (files kept in $work)"
  exit 1
fi
echo "soak passed (samples and the agent's log in $work)"
exit 0
}
