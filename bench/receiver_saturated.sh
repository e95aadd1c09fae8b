#!/usr/bin/env bash
# The receiver port against loopback_echo with a driver that keeps the server's core full.
#
# dc09_drive runs busy-polling threads pinned to the driver cores, each with its own epoll set
# over its share of the connections, every connection sending its next frame as soon as the
# answer to its last one is complete; it counts the answers of a window of DRIVE_SECONDS after a
# warm-up and reads how much of a core the server used in that window (server_cpu: 1.00 means
# the server never waited for the driver). The server under test runs on core 0.
#
# Cases: plain and AES-256 at each count of CONNS connections; and 16 plain connections with
# K other accounts (OBJECTS) in latevn.dat ahead of the driver's account, written into the
# private settings folder before the program starts, so that every look-up of the driver's
# account passes them. For every case of every round the program and a loopback_echo are both
# started fresh and driven one right after the other, their order alternating by round; the
# ratio program/echo is taken per round. Each round also drives two fresh echo servers against
# each other (echo/echo): the method's own noise.
#
# Usage: bench/receiver_saturated.sh [BUILD_DIR (default build)] [rounds (7)]
# Environment: KORVEL_EXE, the program to drive (default BUILD_DIR/program/korvel, e.g. an older
# build to compare with); CONNS (default "16 256 2000"); MODES (default "plain aes256");
# OBJECTS (default "1000 9900"); DRIVE_THREADS (3), DRIVE_CORES (1-3), DRIVE_SECONDS (2);
# BENCH_NICE, e.g. -20 (root only): the script runs in a session of its own whose scheduling
# group gets that nice value, so that other jobs on a shared machine do not take turns with the
# server and the drivers on their cores (with the kernel's automatic grouping a process's own
# nice value counts only within its session, not against other sessions' builds).
set -euo pipefail
if [ -n "${BENCH_NICE:-}" ] && [ -z "${BENCH_OWN_SESSION:-}" ]; then
  BENCH_OWN_SESSION=1 exec setsid --wait "$0" "$@"
fi
if [ -n "${BENCH_NICE:-}" ]; then
  echo "$BENCH_NICE" > /proc/self/autogroup || { echo "cannot set the group's nice value" >&2; exit 1; }
  renice -n "$BENCH_NICE" -p $$ >/dev/null
fi
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_init "${1:-build}"
rounds=${2:-7}
[ -x "$build/bench/dc09_drive" ] || { echo "$build/bench/dc09_drive is missing: build first" >&2; exit 1; }
# The 2000 connections of a case stay open for its whole run.
export CONN_TIMEOUT=3600

# prefill_objects K: latevn.dat with K accounts of another transmitter in entries 0..K-1.
prefill_objects() {
python3 - "$data/latevn.dat" "$1" <<'PY'
import struct, sys, time
path, count = sys.argv[1], int(sys.argv[2])
now = int(time.time())
b = bytearray(88 * 10000)
for i in range(count):
    at = 88 * i
    struct.pack_into('<q', b, at, now - 60)                # Rx_Time
    b[at + 8:at + 16] = b'%08X' % (0x10000000 + i)         # Account
    b[at + 25:at + 26] = b'1'                              # Receiver_Nr
    b[at + 32:at + 33] = b'1'                              # Line_Nr
    b[at + 39:at + 42] = b'401'                            # Event_Code
    b[at + 44:at + 46] = b'01'                             # Group
    b[at + 47:at + 50] = b'001'                            # Zone
    b[at + 51:at + 59] = b'10.0.0.1'                       # Ip_Text
    b[at + 72] = 255                                       # Signal_Level: none
    struct.pack_into('<I', b, at + 76, 70)                 # Ping_Timeout_Min
    struct.pack_into('<I', b, at + 80, 70 * 60)            # Ping_Countdown_Sec
open(path, 'wb').write(bytes(b))
PY
}

# run_case CASE ROUND: fresh program and echo, both driven; appends the row to $results.
run_case() {
  local c=$1 round=$2 args=() aes=0 objects=0 conns=${1#*/} prog limit fps p50 p99 cpu l_fps l_cpu
  korvel_pid=; echo_pid=
  if [ "$c" = echo/echo ]; then
    # Two fresh echo servers, 16 plain connections each: the method's own noise.
    local first first_pid
    start_echo; first=$echo_port; first_pid=$echo_pid
    start_echo
    limit=$(run_drive "$first" 16 "$first_pid") || return 1
    prog=$(run_drive "$echo_port" 16 "$echo_pid") || return 1
    read -r fps _ _ cpu <<< "$prog"; read -r l_fps _ _ l_cpu <<< "$limit"
    echo "echo/echo $round $fps $l_fps 0 0 $cpu $l_cpu" >> "$results"
    stop_echo; echo_pid=$first_pid; stop_echo
    return 0
  fi
  case $c in
    aes256/*) args=(--aes 256 --key "$key"); aes=3 ;;
    objects/*) objects=$conns; conns=16 ;;
  esac
  rm -f "$data/korvel.dat" "$data/latevn.dat"
  if [ "$objects" -gt 0 ]; then prefill_objects "$objects" || exit 1; fi
  rx_port=$(free_port)
  write_cfg "$rx_port" "$aes" 0
  start_korvel
  wait_receiver "$rx_port" "${args[@]}"
  start_echo
  if [ $((round % 2)) = 1 ]; then
    limit=$(run_drive "$echo_port" "$conns" "$echo_pid" "${args[@]}") || return 1
    prog=$(run_drive "$rx_port" "$conns" "$korvel_pid" "${args[@]}") || return 1
  else
    prog=$(run_drive "$rx_port" "$conns" "$korvel_pid" "${args[@]}") || return 1
    limit=$(run_drive "$echo_port" "$conns" "$echo_pid" "${args[@]}") || return 1
  fi
  read -r fps p50 p99 cpu <<< "$prog"
  read -r l_fps _ _ l_cpu <<< "$limit"
  echo "$c $round $fps $l_fps $p50 $p99 $cpu $l_cpu" >> "$results"
  stop_echo
  stop_korvel
}

results=$work/results
: > "$results"
cases=()
for mode in ${MODES:-plain aes256}; do
  for conns in ${CONNS:-16 256 2000}; do cases+=("$mode/$conns"); done
done
for k in ${OBJECTS:-1000 9900}; do cases+=("objects/$k"); done

for round in $(seq "$rounds"); do
  for c in echo/echo "${cases[@]}"; do
    # A failed run is said with its case and whether each server still ran, and the case is
    # run once more with fresh servers (a process ended from outside, on a shared machine); a
    # second failure ends the script.
    for attempt in 1 2; do
      if run_case "$c" "$round"; then break; fi
      echo "round $round, $c, attempt $attempt failed: program $(kill -0 "$korvel_pid" 2>/dev/null && echo running || echo ended), echo $(kill -0 "$echo_pid" 2>/dev/null && echo running || echo ended)" >&2
      stop_echo; stop_korvel
      [ "$attempt" = 1 ] || exit 1
    done
  done
  echo "round $round done, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done

echo "program: ${KORVEL_EXE:-$build/program/korvel}; group nice ${BENCH_NICE:-0}"
echo "driver: dc09_drive, ${DRIVE_THREADS:-3} busy-polling threads on cores ${DRIVE_CORES:-1-3}, server on core 0,"
echo "${DRIVE_SECONDS:-2} s per run after 0.5 s of warm-up; $rounds rounds, fresh servers per case, order alternating"
echo "frames/s: medians over the rounds; ratio program/echo per round: median (min-max); p50/p99 of the"
echo "program in us (medians); cpu: the server's run time over the window in cores (medians)"
python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    rows.setdefault(f[0], {})[int(f[1])] = [float(x) for x in f[2:]]
print('%-14s %6s %10s %10s %20s %14s %9s %9s' % ('case', 'rounds', 'program', 'echo', 'ratio', 'p50/p99 us',
                                                'prog cpu', 'echo cpu'))
med = statistics.median
for name, by_round in rows.items():
    r = list(by_round.values())
    ratios = sorted(x[0] / x[1] for x in r)
    lat = '' if name == 'echo/echo' else '%.0f / %.0f' % (med(x[2] for x in r), med(x[3] for x in r))
    print('%-14s %6d %10.0f %10.0f %20s %14s %9.2f %9.2f' % (
        name, len(r), med(x[0] for x in r), med(x[1] for x in r),
        '%.2f (%.2f-%.2f)' % (med(ratios), ratios[0], ratios[-1]), lat, med(x[4] for x in r), med(x[5] for x in r)))
base = rows.get('plain/16')
objects = [n for n in rows if n.startswith('objects/')]
if base and objects:
    print('\nthe program with K other accounts ahead / without (plain/16 of the same round): median (min-max)')
    for name in objects:
        q = sorted(v[0] / base[k][0] for k, v in rows[name].items() if k in base)
        print('%-14s %20s' % (name, '%.2f (%.2f-%.2f)' % (med(q), q[0], q[-1])))
PY
