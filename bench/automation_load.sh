#!/usr/bin/env bash
# The automation output's speed against automation-peer acknowledging at once over TCP:
#  1. forwarding rate: 4096 stored events (status 1 in korvel.dat) forwarded and marked 7,
#     lines per second at the peer, next to the loopback limit of one line per answer
#     (line_pingpong against the same peer);
#  2. latency from a transmitter's frame (dc09-send) to its MLR2 line at the peer on an idle
#     link, p50 and p99 over N frames (default 200); the start is taken just before dc09-send
#     is started, so the process start (about a millisecond) is included.
# Usage: bench/automation_load.sh [frames for the latency run]
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-200}
scripts/build >/dev/null

work=$(mktemp -d)
trap 'kill $korvel_pid $peer_pid $limit_pid 2>/dev/null || true; rm -rf "$work"' EXIT
korvel_pid= peer_pid= limit_pid=
mkdir -p "$work/data/Ravex Korvel" "$work/run"
chmod 700 "$work/run"
rx_port=$((20000 + RANDOM % 20000))
out_port=$((rx_port + 1))
peer=build/tools/automation-peer/automation-peer
send=build/tools/dc09-send/dc09-send

# 1a. The limit: one line, one answer, over loopback.
"$peer" --listen 0 --quiet > "$work/limit.out" &
limit_pid=$!
sleep 0.3
limit_port=$(sed -n 's/^listening //p' "$work/limit.out")
limit=$(build/bench/line_pingpong "$limit_port" 100000 | sed -n 's/^lines\/s //p')
kill $limit_pid; limit_pid=

# 1b. korvel.cfg (receiver on, TCP server output, no heartbeat) and a full korvel.dat.
python3 - "$work/data/Ravex Korvel" "$rx_port" "$out_port" <<'PY'
import struct, sys
folder, rx, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
b = bytearray(256)
b[0] = 1
struct.pack_into('<I', b, 1, rx)
struct.pack_into('<I', b, 5, 30)
b[48] = 1; b[49] = 1
struct.pack_into('<I', b, 50, out)
b[54] = 1
b[64:73] = b'127.0.0.1'
struct.pack_into('<I', b, 86, 9600)
struct.pack_into('<I', b, 90, 0)
struct.pack_into('<I', b, 96, 1602)
open(folder + '/korvel.cfg', 'wb').write(bytes(b))
img = bytearray(4 + 80 * 4096)
for i in range(4096):
    r = bytearray(80)
    r[0] = 1
    r[1:2] = b'1'; r[8:9] = b'1'
    acct = ('%04X' % (i % 0x10000)).encode(); r[15:15 + len(acct)] = acct
    r[32:36] = b'1401'; r[37:39] = b'01'; r[40:43] = b'001'
    img[4 + 80 * i: 4 + 80 * (i + 1)] = r
open(folder + '/korvel.dat', 'wb').write(bytes(img))
PY

export XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen TZ=${TZ:-:/etc/localtime}
"$peer" --connect "127.0.0.1:$out_port" > "$work/peer.out" &
peer_pid=$!
${KORVEL_WRAP:-} build/app/korvel >/dev/null 2>&1 &
korvel_pid=$!
for _ in $(seq 300); do [ "$(wc -l < "$work/peer.out")" -ge 4096 ] && break; sleep 0.1; done
rate=$(python3 - "$work/peer.out" <<'PY'
import sys
ts = [float(l.split(' ', 1)[0]) for l in open(sys.argv[1])][:4096]
print('%.0f' % ((len(ts) - 1) / (ts[-1] - ts[0])))
PY
)
# Every record 7 on disk.
reported=$(python3 - "$work/data/Ravex Korvel/korvel.dat" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read()
print(sum(1 for i in range(4096) if d[4 + 80 * i] == 7))
PY
)

# 2. Latency on the idle link: one frame at a time, distinct accounts.
: > "$work/sent.txt"
for i in $(seq "$frames"); do
  acct=$(printf '%04X' $((0x8000 + i)))
  echo "$acct $(date +%s.%N)" >> "$work/sent.txt"
  "$send" --port "$rx_port" --quiet --account "$acct" >/dev/null
  sleep 0.1
done
sleep 1
python3 - "$work/sent.txt" "$work/peer.out" "$rate" "$limit" "$reported" <<'PY'
import sys
sent = dict(l.split() for l in open(sys.argv[1]))
got = {}
for l in open(sys.argv[2]):
    t, text = l.rstrip('\n').split(' ', 1)
    if text.startswith('501001 18'):
        got.setdefault(text[9:13], float(t))
lat = sorted((got[a] - float(s)) * 1000 for a, s in sent.items() if a in got)
rate, limit = float(sys.argv[3]), float(sys.argv[4])
print('forwarded+marked 7: %.0f lines/s; loopback limit %.0f lines/s; ratio %.0f %%; records 7 on disk: %s/4096'
      % (rate, limit, 100 * rate / limit, sys.argv[5]))
print('frame -> MLR2 line at the peer (idle link, %d of %d frames): p50 %.1f ms, p99 %.1f ms'
      % (len(lat), len(sent), lat[len(lat) // 2], lat[min(len(lat) - 1, int(len(lat) * 0.99))]))
PY
