#!/usr/bin/env bash
# Drives the running receiver with dc09-send (plain and AES-256) at 1, 16 and 256 concurrent
# connections, each sending its next frame when the reply arrives, and a minimal loopback server
# the same way (the limit for one request and one answer per frame here). Then measures the
# receiver's resident memory with 2048 idle connections.
# Usage: bench/receiver_load.sh [frames per run, default 20000]
# Environment: KORVEL_EXE, the program to drive (default build/app/korvel, e.g. a copy of an
# older build to compare with); CONNS, the connection counts (default "1 16 256").
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-20000}
korvel_exe=${KORVEL_EXE:-build/app/korvel}
conns_list=${CONNS:-1 16 256}
scripts/build >/dev/null

work=$(mktemp -d)
trap 'kill $korvel_pid $echo_pid 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/data/Ravex Korvel" "$work/run"
chmod 700 "$work/run"
key=000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F
port=$((20000 + RANDOM % 20000))
echo_port=$((port + 1))

# korvel.cfg: defaults with the receiver port enabled on $port and the given AES mode.
write_cfg() {
python3 - "$work/data/Ravex Korvel/korvel.cfg" "$port" "$key" "$1" <<'PY'
import struct, sys
path, port, key, aes = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3]), int(sys.argv[4])
b = bytearray(256)
b[0] = 1
b[9] = aes
struct.pack_into('<I', b, 1, port)
struct.pack_into('<I', b, 5, 30)
b[16:48] = key
b[49] = 1
struct.pack_into('<I', b, 50, 9999)
b[54] = 1
b[64:73] = b'127.0.0.1'
struct.pack_into('<I', b, 86, 9600)
struct.pack_into('<I', b, 90, 30)
struct.pack_into('<I', b, 96, 1602)
open(path, 'wb').write(bytes(b))
PY
}

export XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen
send=build/tools/dc09-send/dc09-send
korvel_pid=
start_korvel() { # AES mode: 0 plain, 3 AES-256
  if [ -n "$korvel_pid" ]; then kill "$korvel_pid"; wait "$korvel_pid" 2>/dev/null || true; fi
  write_cfg "$1"
  "$korvel_exe" >/dev/null 2>&1 &
  korvel_pid=$!
  local args=()
  [ "$1" = 3 ] && args=(--aes 256 --key "$key")
  for _ in $(seq 50); do "$send" --port "$port" --quiet "${args[@]}" >/dev/null 2>&1 && return; sleep 0.2; done
  echo "receiver did not start" >&2; exit 1
}
build/bench/loopback_echo "$echo_port" &
echo_pid=$!

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p"; }
printf '%-10s %6s %12s %9s %9s %12s %8s\n' mode conns frames/s p50_us p99_us echo_fps ratio
for mode in plain aes256; do
  args=()
  if [ "$mode" = aes256 ]; then args=(--aes 256 --key "$key"); start_korvel 3; else start_korvel 0; fi
  for conns in $conns_list; do
    echo_out=$("$send" --port "$echo_port" --count "$frames" --connections "$conns")
    echo_fps=$(echo "$echo_out" | field frames_per_second)
    out=$("$send" --port "$port" --count "$frames" --connections "$conns" "${args[@]}")
    [ "$(echo "$out" | field bad)" = 0 ] || { echo "bad replies: $out" >&2; exit 1; }
    fps=$(echo "$out" | field frames_per_second)
    printf '%-10s %6s %12s %9s %9s %12s %8s\n' "$mode" "$conns" "$fps" "$(echo "$out" | field p50_us)" \
      "$(echo "$out" | field p99_us)" "$echo_fps" "$(python3 -c "print(f'{$fps/$echo_fps:.0%}')")"
  done
done

# Resident memory with 2048 idle connections (measured before their 5-s supervision closes them).
python3 - "$port" "$korvel_pid" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
conns = [socket.create_connection(('127.0.0.1', port)) for _ in range(2048)]
time.sleep(1.5)
rss = [l for l in open(f'/proc/{pid}/status') if l.startswith('VmRSS')][0].split()[1]
print(f'resident memory with {len(conns)} idle connections: {int(rss) / 1024:.1f} MB')
PY
