# Shared by the load scripts: the build folder, a private settings folder, free ports, starting
# and stopping the program, and the summary of interleaved rounds. Sourced, not run.

# bench_init BUILD_DIR: checks the programs are built there; makes the work folder.
bench_init() {
  build=${1%/}
  for p in program/korvel tools/dc09-send/dc09-send tools/automation-peer/automation-peer \
           bench/loopback_echo bench/line_pingpong bench/forward_latency; do
    [ -x "$build/$p" ] || { echo "$build/$p is missing: build first (scripts/build)" >&2; exit 1; }
  done
  work=$(mktemp -d)
  mkdir -p "$work/data/Ravex Korvel" "$work/run"
  chmod 700 "$work/run"
  data="$work/data/Ravex Korvel"
  export XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen
  export TZ=${TZ:-:/etc/localtime}
  korvel_pid=
  helper_pids=()
  trap bench_cleanup EXIT
  # The server under test on one core and the load drivers on the others, where the machine has
  # them and taskset is there: the two then do not take turns on one core, and the rounds vary less.
  server_pin=()
  driver_pin=()
  local cores
  cores=$(nproc)
  if [ "$cores" -ge 2 ] && command -v taskset >/dev/null; then
    server_pin=(taskset -c 0)
    driver_pin=(taskset -c "1-$((cores - 1))")
  fi
}

# start_echo: a fresh loopback_echo on the server's core; its port in $echo_port, its pid in $echo_pid.
echo_count=0
start_echo() {
  echo_count=$((echo_count + 1))
  local out=$work/echo.$echo_count.out
  "${server_pin[@]}" "$build/bench/loopback_echo" 0 > "$out" &
  echo_pid=$!
  helper_pids+=("$echo_pid")
  echo_port=
  for _ in $(seq 50); do
    echo_port=$(sed -n 's/^listening //p' "$out")
    [ -n "$echo_port" ] && break
    sleep 0.1
  done
  [ -n "$echo_port" ] || { echo "loopback_echo did not start" >&2; exit 1; }
}

stop_echo() {
  kill "$echo_pid" 2>/dev/null || true
  wait "$echo_pid" 2>/dev/null || true
}

# Ends what the script started and waits for each, the program included, before the work
# folder goes.
bench_cleanup() {
  stop_korvel
  local p
  for p in "${helper_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${helper_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# A loopback TCP port that was free a moment ago.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# write_cfg RX_PORT AES_MODE OUT_PORT: korvel.cfg with the receiver on RX_PORT (AES_MODE 0 plain,
# 3 AES-256 with $key), the output as TCP server on OUT_PORT (0: output closed), no heartbeat;
# connections closed CONN_TIMEOUT seconds (default 30) after their last accepted frame.
key=000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F
write_cfg() {
python3 - "$data/korvel.cfg" "$1" "$key" "$2" "$3" "${CONN_TIMEOUT:-30}" <<'PY'
import struct, sys
path, rx, key, aes, out = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
b = bytearray(256)
b[0] = 1                                # receiver port on
struct.pack_into('<I', b, 1, rx)
struct.pack_into('<I', b, 5, int(sys.argv[6]))  # connection time-out
b[9] = aes
b[16:48] = key
b[48] = 1 if out else 0                 # output: TCP
b[49] = 1                               # TCP server
struct.pack_into('<I', b, 50, out or 9999)
b[54] = 1
b[64:73] = b'127.0.0.1'
struct.pack_into('<I', b, 86, 9600)
struct.pack_into('<I', b, 90, 0)        # no heartbeat
struct.pack_into('<I', b, 96, 1602)
open(path, 'wb').write(bytes(b))
PY
}

start_korvel() {
  stop_korvel
  "${server_pin[@]}" ${KORVEL_WRAP:-} "${KORVEL_EXE:-$build/program/korvel}" >/dev/null 2>&1 &
  korvel_pid=$!
}

# Asks the program to end and waits until it has.
stop_korvel() {
  if [ -n "${korvel_pid:-}" ]; then
    kill "$korvel_pid" 2>/dev/null || true
    wait "$korvel_pid" 2>/dev/null || true
    korvel_pid=
  fi
}

# wait_receiver PORT [dc09-send options]: until the receiver answers a frame (10 s at most).
wait_receiver() {
  local port=$1; shift
  for _ in $(seq 50); do
    "$build/tools/dc09-send/dc09-send" --port "$port" --quiet "$@" >/dev/null 2>&1 && return
    sleep 0.2
  done
  echo "receiver did not start" >&2; exit 1
}

# run_send PORT CONNS [dc09-send options] -> "frames/s p50 p99" of $frames frames from the
# drivers' cores; fails on any bad or missing reply.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p"; }
run_send() {
  local port=$1 conns=$2; shift 2
  local out
  out=$("${driver_pin[@]}" "$build/tools/dc09-send/dc09-send" --port "$port" --count "$frames" \
        --connections "$conns" "$@") || { echo "dc09-send failed: $out" >&2; exit 1; }
  echo "$(echo "$out" | field frames_per_second) $(echo "$out" | field p50_us) $(echo "$out" | field p99_us)"
}

# echo_against_echo ROUND -> the row "echo/echo ROUND frames/s frames/s": two fresh echo servers,
# one connection each, one right after the other. Their ratio is the method's own noise, the
# spread any other row must be read against.
echo_against_echo() {
  local first first_pid a b
  start_echo; first=$echo_port; first_pid=$echo_pid
  start_echo
  a=$(run_send "$first" 1); b=$(run_send "$echo_port" 1)
  echo "echo/echo $1 ${b%% *} ${a%% *}"
  stop_echo; echo_pid=$first_pid; stop_echo
}

# summarise FILE: lines "case round program limit [extra...]"; prints per case the medians and
# min, median and max of the per-round ratio program / limit.
summarise() {
python3 - "$1" <<'PY'
import statistics, sys
cases = {}
for line in open(sys.argv[1]):
    f = line.split()
    cases.setdefault(f[0], []).append([float(x) for x in f[2:]])
print('%-14s %6s %12s %12s %8s %8s %8s' % ('case', 'rounds', 'program', 'limit', 'min', 'median', 'max'))
for name, rows in cases.items():
    ratios = sorted(r[0] / r[1] for r in rows)
    med = lambda i: statistics.median(r[i] for r in rows)
    print('%-14s %6d %12.0f %12.0f %8.2f %8.2f %8.2f' % (name, len(rows), med(0), med(1), ratios[0],
          statistics.median(ratios), ratios[-1]), end='')
    extra = len(rows[0]) - 2
    print(''.join('  %s' % ('%.0f' % med(2 + i)) for i in range(extra)))
PY
}

# run_drive PORT CONNS SERVER_PID [dc09_drive options] -> "frames/s p50 p99 server_cpu": the
# saturating driver (DRIVE_THREADS busy-polling threads on DRIVE_CORES, default 3 on cores 1-3)
# for DRIVE_SECONDS (default 2) after a 0.5-s warm-up; server_cpu is the server's run time over
# the window in cores. Fails on any missing or wrong answer.
run_drive() {
  local port=$1 conns=$2 pid=$3; shift 3
  local out
  out=$("$build/bench/dc09_drive" --port "$port" --connections "$conns" --server-pid "$pid" \
        --threads "${DRIVE_THREADS:-3}" --cores "${DRIVE_CORES:-1-3}" --seconds "${DRIVE_SECONDS:-2}" \
        --warmup 0.5 "$@") || { echo "dc09_drive failed: $out" >&2; exit 1; }
  echo "$(echo "$out" | field frames_per_second) $(echo "$out" | field p50_us) $(echo "$out" | field p99_us) $(echo "$out" | field server_cpu)"
}
