#!/usr/bin/env bash
# What the program costs while nothing happens: receiver port open, no connections, automation
# output off. Reads the process's CPU time and its threads' wake-ups (voluntary context
# switches) over a quiet period.
#
# Usage: bench/idle_cpu.sh [BUILD_DIR (default build)] [seconds (20)]
# Environment: KORVEL_EXE, the program to measure.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_init "${1:-build}"
seconds=${2:-20}

rx_port=$(free_port)
write_cfg "$rx_port" 0 0
start_korvel
wait_receiver "$rx_port"
sleep 3 # start-up and the first ticks settle

# Nanoseconds on the CPU (schedstat: precise, where the tick counts of stat are 10 ms steps) and
# voluntary context switches, summed over the threads.
sample() {
python3 - "$korvel_pid" <<'PY'
import glob, sys
pid = sys.argv[1]
ns = switches = 0
for task in glob.glob(f'/proc/{pid}/task/*'):
    try:
        ns += int(open(f'{task}/schedstat').read().split()[0])
        for line in open(f'{task}/status'):
            if line.startswith('voluntary_ctxt_switches'):
                switches += int(line.split()[1])
    except OSError:
        pass
print(ns, switches)
PY
}
read -r t0 s0 < <(sample)
sleep "$seconds"
read -r t1 s1 < <(sample)
python3 - "$t0" "$t1" "$s0" "$s1" "$seconds" <<'PY'
import sys
t0, t1, s0, s1, sec = (float(x) for x in sys.argv[1:])
print(f'idle over {sec:.0f} s: CPU {100 * (t1 - t0) / 1e9 / sec:.3f} %, wake-ups {(s1 - s0) / sec:.1f}/s')
PY
