#!/usr/bin/env bash
# A connection table held by silent transmitters: 2048 connections that each had one frame
# accepted and then stay connected and silent, while 16 transmitters that reconnect for every
# frame keep sending. Each of their frames goes on a connection of its own and waits up to 2 s
# for its answer (dc09-send --idle 2048 --reconnect). Target: at least 90 % of their frames
# answered. Also counts the log's lines about the full table (one per episode).
#
# Usage: bench/silent_connections.sh [BUILD_DIR (default build)] [frames per round (3584)] [rounds (5)]
# Environment: KORVEL_EXE, the program to drive; IDLE (2048) and RECONNECTING (16).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_init "${1:-build}"
frames=${2:-3584}
rounds=${3:-5}
idle=${IDLE:-2048}
reconnecting=${RECONNECTING:-16}
# The silent connections must outlive the round: the receiver would close each this long after
# its accepted frame.
export CONN_TIMEOUT=3600

echo "round answered frames percent seconds timeouts errors full_table_lines"
for round in $(seq "$rounds"); do
  rx_port=$(free_port)
  write_cfg "$rx_port" 0 0
  start_korvel
  wait_receiver "$rx_port"
  out=$("${driver_pin[@]}" "$build/tools/dc09-send/dc09-send" --port "$rx_port" --idle "$idle" \
        --connections "$reconnecting" --reconnect --count "$frames" --timeout 2000 --account 5555) || true
  [ -n "$(echo "$out" | field answered)" ] || { echo "dc09-send failed: $out" >&2; exit 1; }
  stop_korvel
  answered=$(echo "$out" | field answered)
  lines=$(cat "$data"/korvel_*.log 2>/dev/null | grep -c "closes the one silent longest" || true)
  rm -f "$data"/korvel_*.log
  echo "$round $answered $frames $(python3 -c "print('%.1f' % (100.0 * $answered / $frames))") \
$(echo "$out" | field seconds) $(echo "$out" | field timeouts) $(echo "$out" | field errors) $lines"
done
