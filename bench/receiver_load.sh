#!/usr/bin/env bash
# The receiver port against its loopback limit, in interleaved rounds.
#
# Each round starts the program (plain, then AES-256) and drives it with dc09-send at 1, 16
# and 256 concurrent connections, each connection sending its next frame when the reply to its
# last one has arrived; right before or after (alternating by round) loopback_echo, a minimal
# epoll server that answers every read with one fixed frame, is driven with the same frames:
# the limit for one request and one answer per frame on this machine at that moment. Both
# servers are fresh in each round and run on one core, the load drivers on the others. The
# ratio is taken per round; min, median and max over the rounds are printed, with a row of one
# echo server against another (echo/echo): the method's own noise. Last, 2048 idle
# connections are opened and the program's resident memory is read.
#
# Usage: bench/receiver_load.sh [BUILD_DIR (default build)] [frames per run (20000)] [rounds (7)]
# Environment: KORVEL_EXE, the program to drive (default BUILD_DIR/program/korvel, e.g. a copy of an
# older build to compare with); CONNS, the connection counts (default "1 16 256").
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_init "${1:-build}"
frames=${2:-20000}
rounds=${3:-7}

results=$work/results
: > "$results"
for round in $(seq "$rounds"); do
  echo_against_echo "$round" >> "$results"

  for mode in plain aes256; do
    args=()
    aes=0
    if [ "$mode" = aes256 ]; then args=(--aes 256 --key "$key"); aes=3; fi
    rx_port=$(free_port)
    write_cfg "$rx_port" "$aes" 0
    start_korvel
    wait_receiver "$rx_port" "${args[@]}"
    start_echo
    for conns in ${CONNS:-1 16 256}; do
      if [ $((round % 2)) = 1 ]; then
        limit=$(run_send "$echo_port" "$conns" "${args[@]}"); prog=$(run_send "$rx_port" "$conns" "${args[@]}")
      else
        prog=$(run_send "$rx_port" "$conns" "${args[@]}"); limit=$(run_send "$echo_port" "$conns" "${args[@]}")
      fi
      read -r fps p50 p99 <<< "$prog"
      echo "$mode/$conns $round $fps ${limit%% *} $p50 $p99" >> "$results"
    done
    stop_echo
  done
  echo "round $round done" >&2
done

echo "frames/s of the program and of the loopback limit (medians over the rounds); ratio"
echo "program/limit per round: min, median, max; the program's p50 and p99 in us (medians)"
summarise "$results"

# Resident memory with 2048 idle connections (measured before their 5-s supervision closes them).
python3 - "$rx_port" "$korvel_pid" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
conns = [socket.create_connection(('127.0.0.1', port)) for _ in range(2048)]
time.sleep(1.5)
rss = [l for l in open(f'/proc/{pid}/status') if l.startswith('VmRSS')][0].split()[1]
print(f'resident memory with {len(conns)} idle connections: {int(rss) / 1024:.1f} MB')
PY
