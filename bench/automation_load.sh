#!/usr/bin/env bash
# The automation output against its loopback limit, in interleaved rounds, and the latency from
# a transmitter's frame to its MLR2 line.
#
# 1. Forwarding rate, each round (the two halves alternate in order by round):
#    - the program: korvel.dat holds 4096 records with status 1 at start; the program (TCP
#      server, no heartbeat) forwards them to automation-peer, which acknowledges every line at
#      once and reports the time from the first line to the 4096th; every record must end 7
#      on disk;
#    - the limit: line_pingpong, listening like the program, sends one MLR2 line and waits for
#      the answer byte, 4096 times, to the same automation-peer with the same options.
#    The ratio is taken per round; min, median and max over the rounds are printed.
# 2. Latency from a frame to its MLR2 line on an idle link, measured inside one process
#    (forward_latency: transmitter and automation software at once), p50 and p99.
#
# Usage: bench/automation_load.sh [BUILD_DIR (default build)] [rounds (5)] [latency frames (200)]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_init "${1:-build}"
rounds=${2:-5}
frames=${3:-200}
records=4096
peer=$build/tools/automation-peer/automation-peer

# korvel.dat with every slot a record of status 1 (not yet on disk), distinct accounts.
write_full_store() {
python3 - "$data/korvel.dat" <<'PY'
import sys
img = bytearray(4 + 80 * 4096)
for i in range(4096):
    r = bytearray(80)
    r[0] = 1
    r[1:2] = b'1'; r[8:9] = b'1'
    acct = ('%04X' % i).encode(); r[15:15 + len(acct)] = acct
    r[32:36] = b'1401'; r[37:39] = b'01'; r[40:43] = b'001'
    img[4 + 80 * i: 4 + 80 * (i + 1)] = r
open(sys.argv[1], 'wb').write(bytes(img))
PY
}
reported_on_disk() {
  python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); print(sum(1 for i in range(4096) if d[4 + 80 * i] == 7))' \
    "$data/korvel.dat"
}
# peer_rate FILE: lines per second from automation-peer's "lines N seconds S".
peer_rate() {
  awk '/^lines/ { printf "%.0f\n", ($2 - 1) / $4 }' "$1"
}
# The same peer for both halves: it connects to the listening side and acknowledges at once.
run_peer() { # PORT OUTFILE
  "$peer" --connect "127.0.0.1:$1" --quiet --count "$records" > "$2" &
  peer_pid=$!
}

limit_half() {
  "$build/bench/line_pingpong" --listen 0 "$records" > "$work/pingpong.out" &
  local pp=$!
  for _ in $(seq 50); do grep -q listening "$work/pingpong.out" && break; sleep 0.1; done
  run_peer "$(sed -n 's/^listening //p' "$work/pingpong.out")" "$work/limit.out"
  wait "$pp"; wait "$peer_pid"
  peer_rate "$work/limit.out"
}

program_half() {
  local rx_port out_port
  rx_port=$(free_port); out_port=$(free_port)
  write_cfg "$rx_port" 0 "$out_port"
  write_full_store
  run_peer "$out_port" "$work/program.out"
  start_korvel
  for _ in $(seq 600); do kill -0 "$peer_pid" 2>/dev/null || break; sleep 0.1; done
  wait "$peer_pid" || { echo "automation-peer did not get $records lines" >&2; exit 1; }
  local done=0
  for _ in $(seq 100); do done=$(reported_on_disk); [ "$done" = "$records" ] && break; sleep 0.1; done
  stop_korvel
  [ "$done" = "$records" ] || { echo "only $done of $records records 7 on disk" >&2; exit 1; }
  peer_rate "$work/program.out"
}

results=$work/results
: > "$results"
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then limit=$(limit_half); prog=$(program_half)
  else prog=$(program_half); limit=$(limit_half); fi
  echo "forwarding $round $prog $limit" >> "$results"
  echo "round $round done" >&2
done
echo "lines/s of the program (every record 7 on disk) and of the loopback limit (medians over"
echo "the rounds); ratio program/limit per round: min, median, max"
summarise "$results"

# 2. Latency on an idle link.
rx_port=$(free_port); out_port=$(free_port)
write_cfg "$rx_port" 0 "$out_port"
rm -f "$data/korvel.dat"
start_korvel
echo "frame -> MLR2 line on an idle link, inside one process: $("$build/bench/forward_latency" "$rx_port" "$out_port" "$frames")"
