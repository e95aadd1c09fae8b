#!/usr/bin/env bash
# Sparse traffic: a few active transmitters while many others stay connected and silent, as
# panels that keep their link open do. What a frame costs must not grow with the silent ones.
#
# For each count K of idle connections (each sent one frame, got its answer and waits) the
# program and loopback_echo (a minimal epoll server: the limit on this machine at that moment)
# are driven by 1 and by 16 active connections in turn; both servers are started fresh for each
# case of each round, on one core, the drivers on the others. The order of the two alternates by
# round. Each round also drives two fresh echo servers against each other (echo/echo): that row
# is the noise of the method, the spread any other row must be read against.
#
# Usage: bench/receiver_sparse.sh [BUILD_DIR (default build)] [frames per run (10000)] [rounds (7)]
# Environment: KORVEL_EXE, the program to drive; IDLE, the idle counts (default "0 256 1024 2000");
# ACTIVE, the active connection counts (default "1 16").
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_init "${1:-build}"
frames=${2:-10000}
rounds=${3:-7}
# The idle connections must outlive the round: the receiver closes a connection this long after
# its last accepted frame.
export CONN_TIMEOUT=3600

results=$work/results
: > "$results"
for round in $(seq "$rounds"); do
  echo_against_echo "$round" >> "$results"

  for idle in ${IDLE:-0 256 1024 2000}; do
    for active in ${ACTIVE:-1 16}; do
      rx_port=$(free_port)
      write_cfg "$rx_port" 0 0
      start_korvel
      wait_receiver "$rx_port"
      start_echo
      if [ $((round % 2)) = 1 ]; then
        limit=$(run_send "$echo_port" "$active" --idle "$idle"); prog=$(run_send "$rx_port" "$active" --idle "$idle")
      else
        prog=$(run_send "$rx_port" "$active" --idle "$idle"); limit=$(run_send "$echo_port" "$active" --idle "$idle")
      fi
      read -r fps p50 p99 <<< "$prog"
      echo "$active+${idle}idle $round $fps ${limit%% *} $p50 $p99" >> "$results"
      stop_echo
      stop_korvel
    done
  done
  echo "round $round done" >&2
done

echo "frames/s of the program and of the loopback limit (medians over the rounds); ratio"
echo "program/limit per round: min, median, max; the program's p50 and p99 in us (medians)."
echo "Rows: active connections + idle ones; echo/echo is one echo server against another."
summarise "$results"
