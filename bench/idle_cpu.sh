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

# Per thread: nanoseconds on the CPU (schedstat: precise, where the tick counts of stat are 10-ms
# steps) and voluntary context switches. Only threads there at both ends are compared.
sample() {
python3 - "$korvel_pid" <<'PY'
import glob, os, sys
pid = sys.argv[1]
for task in glob.glob(f'/proc/{pid}/task/*'):
    try:
        ns = int(open(f'{task}/schedstat').read().split()[0])
        sw = [int(l.split()[1]) for l in open(f'{task}/status') if l.startswith('voluntary_ctxt_switches')][0]
        print(os.path.basename(task), ns, sw)
    except (OSError, IndexError):
        pass
PY
}
sample > "$work/idle.0"
sleep "$seconds"
sample > "$work/idle.1"
python3 - "$work/idle.0" "$work/idle.1" "$seconds" <<'PY'
import sys
def load(path):
    return {f[0]: (int(f[1]), int(f[2])) for f in (l.split() for l in open(path)) if len(f) == 3}
a, b, sec = load(sys.argv[1]), load(sys.argv[2]), float(sys.argv[3])
common = a.keys() & b.keys()
ns = sum(b[t][0] - a[t][0] for t in common)
sw = sum(b[t][1] - a[t][1] for t in common)
print(f'idle over {sec:.0f} s: CPU {100 * ns / 1e9 / sec:.3f} %, wake-ups {sw / sec:.1f}/s')
PY
