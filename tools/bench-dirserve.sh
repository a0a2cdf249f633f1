#!/usr/bin/env bash
# bench-dirserve.sh: what answering "GET /" costs the authority, against a
# plain static server handing out the same bytes.
#
#   bash tools/bench-dirserve.sh [PATH-TO-KIV] [CLIENTS] [REQUESTS-PER-CLIENT]
#
# Starts a testnet (tools/kiv-testnet.sh: an authority and five relays, on
# loopback), takes the authority's signed directory, and serves the same
# bytes from a file with "python3 -m http.server" on 127.0.0.1. One load
# client (50 concurrent connections by default, each making its requests one
# after the other, one request per connection as HTTP/1.0 has it) runs
# against each server in turn. Reported per server: requests answered in
# full, wall time, and the server process's CPU time (user + system, from
# /proc), which is the cost the server itself pays; then the ratios
# authority / static server. Everything it started is stopped.
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/kiv-lib.sh"
KIV=$(realpath "${1:-$KIV_SRC/build/kiv}")
CLIENTS=${2:-50}
PER_CLIENT=${3:-40}
work=$(mktemp -d /tmp/kiv-dirserve.XXXXXX)
NET=$work/net
cleanup() {
  proc_stop
  testnet stop -d "$NET" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

testnet start -n 5 -c 0 -p 30 -w 120 -k "$KIV" -d "$NET" >/dev/null ||
  { echo "the testnet did not form"; exit 1; }
AUTH_ADDR=$(net_get "$NET" authority addr)
DIR_PORT=$(net_get "$NET" authority dir)
AUTH_PID=$(net_get "$NET" authority pid)
mkdir -p "$work/www"
curl -s -0 -o "$work/www/index.html" "http://$AUTH_ADDR:$DIR_PORT/" || { echo "no directory"; exit 1; }
SIZE=$(wc -c <"$work/www/index.html")
PY_PORT=$(free_port)
proc_start /dev/null python3 -m http.server "$PY_PORT" --bind 127.0.0.1 --directory "$work/www"
py_pid=$PROC_PID
wait_port 5 "$PY_PORT" || { echo "the static server did not start"; exit 1; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

load() {  # host port -> "answered wall_seconds"
  python3 - "$1" "$2" "$CLIENTS" "$PER_CLIENT" "$SIZE" <<'EOF'
import asyncio, sys, time
host, port, clients, per, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
ok = 0
async def one():
    global ok
    for _ in range(per):
        for attempt in range(3):
            try:
                r, w = await asyncio.open_connection(host, port)
                w.write(b"GET / HTTP/1.0\r\n\r\n")
                data = await r.read()
                w.close()
                head, _, body = data.partition(b"\r\n\r\n")
                if head.startswith(b"HTTP/1.0 200") and len(body) == size:
                    ok += 1
                break
            except OSError:
                await asyncio.sleep(0.01)
async def main():
    await asyncio.gather(*(one() for _ in range(clients)))
t0 = time.monotonic()
asyncio.run(main())
print(ok, "%.3f" % (time.monotonic() - t0))
EOF
}

HZ=$(getconf CLK_TCK)
measure() {  # name host port pid
  local before after answered wall
  before=$(cpu_ticks "$4")
  read -r answered wall < <(load "$2" "$3")
  after=$(cpu_ticks "$4")
  local cpu
  cpu=$(awk -v t=$((after - before)) -v hz="$HZ" 'BEGIN { printf "%.2f", t / hz }')
  printf '%-28s %6d of %-6d  wall %7.3f s  server CPU %6s s\n' "$1" "$answered" \
    $((CLIENTS * PER_CLIENT)) "$wall" "$cpu"
  eval "${5}_wall=$wall ${5}_cpu=$cpu ${5}_ok=$answered"
}

echo "GET / of a $SIZE-byte signed directory, $CLIENTS concurrent clients x $PER_CLIENT requests:"
measure "kiv authority" "$AUTH_ADDR" "$DIR_PORT" "$AUTH_PID" kiv
measure "python3 -m http.server" 127.0.0.1 "$PY_PORT" "$py_pid" py
awk -v kw="$kiv_wall" -v pw="$py_wall" -v kc="$kiv_cpu" -v pc="$py_cpu" 'BEGIN {
  cpu = "n/a"
  if (pc > 0) cpu = sprintf("%.2f", kc / pc)
  printf "ratio authority / static server: wall %.2f, server CPU %s\n", kw / pw, cpu }'
[[ $kiv_ok -eq $((CLIENTS * PER_CLIENT)) ]] || { echo "the authority did not answer every request in full"; exit 1; }
