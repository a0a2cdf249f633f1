#!/usr/bin/env bash
# The data path against the cost of its cryptography, in one run, on a Kiv
# network on this machine: an authority and three exit relays
# (tools/kiv-testnet.sh, bandwidth limits raised) and a client of this
# script's own whose circuit always runs relay1 -> relay2 -> relay3. Every
# figure is a ratio of CPU time measured in this run, so it holds on any
# number of cores and disturbs little under load; wall-clock speeds are
# printed for context only.
#
#   0. the crypto floor, from `openssl speed` (user CPU time) in this run:
#      per 512-byte cell, a TLS encryption (the stitched AES-128-CBC-HMAC-
#      SHA1 at 16 KiB records), a TLS decryption (AES-128-CBC decryption
#      plus HMAC-SHA1, at 16 KiB), an AES-128-CTR layer (at 512 bytes) and a
#      SHA-1 digest (at 512 bytes);
#   1. stream CPU per MB: the user + system CPU of every Kiv process (from
#      /proc) during one large download through the three relays, divided
#      by the megabytes, against the floor per MB: 3 TLS encryptions, 3 TLS
#      decryptions, 6 counter-mode layers and 2 digests per cell, and
#      1e6 / 498 cells per MB of data (target at most 1.4); beside it, the
#      ratio a data path with no cost but the floor and the kernel's would
#      reach: the CPU per MB of a plain relaying process (socat) counted
#      once per Kiv process;
#   2. relay forwarding: cells the middle relay forwards between its two
#      links per second of its own CPU, against one TLS decryption, one
#      counter-mode layer and one TLS encryption per cell (target at least
#      0.75), and the same bound with one plain hop added to the floor;
#   3. circuit creation: CREATE cells relay1 answers per second of its CPU
#      (main thread and workers) under CREATEs from many client links
#      (kiv_datapath_probe), against the RSA-OAEP decryption, key generation
#      and Diffie-Hellman derivation of one answer (target at least 0.85);
#      then the same relay with two CPU workers: answers per wall second
#      against one worker (target at least 1.8); with the CPU per answer of
#      the workers and of the main thread, and the cores the relay and the
#      generator kept busy;
#   4. single-cell latency: round trips of one byte through the circuit to
#      an echo server (median of 300), for comparison between builds;
#   5. where the CPU goes: a second download under `perf record` (perf is
#      installed when missing; DATAPATH_PERF=0 skips this part).
#
#   bash bench/datapath.sh [PATH-TO-KIV] [MEGABYTES]
#
# KIV_DATAPATH_PROBE names another kiv_datapath_probe (default: beside kiv).
# Everything listens on loopback; every process started is stopped by PID.
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tools/kiv-lib.sh"
KIV=$(realpath "${1:-$KIV_SRC/build/kiv}")
MB=${2:-200}
PROBE=${KIV_DATAPATH_PROBE:-$(dirname "$KIV")/kiv_datapath_probe}
[[ -x $KIV && -x $PROBE ]] || { echo "datapath: build kiv and kiv_datapath_probe first (make build)"; exit 2; }
command -v microsocks >/dev/null || bash "$KIV_LIB_DIR/install-deps.sh" >/dev/null
command -v microsocks >/dev/null || { echo "datapath: microsocks is missing"; exit 2; }
if [[ ${DATAPATH_PERF:-1} != 0 ]] && ! command -v perf >/dev/null; then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y linux-perf >/dev/null 2>&1 ||
    echo "datapath: perf could not be installed; part 5 is skipped"
fi

testnet_scratch datapath
scratch_in_memory www datapath-www
die() { echo "datapath: $*"; exit 1; }

echo "load before: $(uptime | sed 's/.*load average/load average/')"

# --- 0. the crypto floor --------------------------------------------------------
speed() {  # openssl speed arguments -> bytes per second of user CPU
  openssl speed -seconds 2 -mr "$@" 2>/dev/null | awk -F: '/^\+F:/ { v = $NF } END { print v + 0 }'
}
enc=$(speed -bytes 16384 -evp aes-128-cbc-hmac-sha1)
cbc=$(speed -decrypt -bytes 16384 -evp aes-128-cbc)
hmac=$(speed -bytes 16384 -hmac sha1)
ctr=$(speed -bytes 512 -evp aes-128-ctr)
sha=$(speed -bytes 512 -evp sha1)
for v in "$enc" "$cbc" "$hmac" "$ctr" "$sha"; do
  awk -v v="$v" 'BEGIN { exit !(v > 0) }' || die "openssl speed gave no figure"
done
# Microseconds of CPU per 512-byte cell for each pass.
read -r us_enc us_dec us_ctr us_sha < <(awk -v e="$enc" -v c="$cbc" -v h="$hmac" -v t="$ctr" -v s="$sha" 'BEGIN {
  printf "%.4f %.4f %.4f %.4f\n", 512e6 / e, 512e6 / c + 512e6 / h, 512e6 / t, 512e6 / s }')
echo
echo "0. The crypto floor (openssl speed, user CPU, this run)"
awk -v e="$enc" -v c="$cbc" -v h="$hmac" -v t="$ctr" -v s="$sha" 'BEGIN {
  printf "   TLS encryption  AES-128-CBC-HMAC-SHA1, 16 KiB     %7.0f MB/s\n", e / 1e6
  printf "   TLS decryption  AES-128-CBC decrypt, 16 KiB       %7.0f MB/s\n", c / 1e6
  printf "                   + HMAC-SHA1, 16 KiB               %7.0f MB/s\n", h / 1e6
  printf "   relay layer     AES-128-CTR, 512 bytes            %7.0f MB/s\n", t / 1e6
  printf "   relay digest    SHA-1, 512 bytes                  %7.0f MB/s\n", s / 1e6 }'

# --- the network, the client, the servers ----------------------------------------
echo
echo "Starting a testnet (authority, 3 exit relays) in $work ..."
RATES=$'BandwidthRate 1000000000\nBandwidthBurst 2000000000'
KIV_TESTNET_CONF=$RATES testnet start -n 3 -e 3 -c 0 -p 3 -w 150 -k "$KIV" -d "$NET" >"$work/net.out" 2>&1 ||
  { cat "$work/net.out"; die "no network"; }

# The client takes relay1 as entry, relay3 as exit and, with the authority
# excluded, relay2 as the middle hop, so that every figure names its relay.
client=$work/client
mkdir -p -m 700 "$client"
socks=$(free_port)
cat >"$client/kivrc" <<EOF
SocksPort $socks
SocksBindAddress 127.0.0.1
RouterFile $NET/dirservers
DirFetchPostPeriod 3
EntryNodes relay1
ExitNodes relay3
ExcludeNodes auth
PathlenCoinWeight 0
$RATES
LogLevel info
LogFile $client/kiv.log
EOF
proc_start -C "$client" "$client/stdout.log" "$KIV" -f "$client/kivrc"
client_pid=$PROC_PID
wait_text 60 "$client/kiv.log" "Kiv has successfully opened a circuit" || die "the client built no circuit"

declare -A pid
while read -r name _ _ _ _ _ p; do pid[$name]=$p; done < <(net_nodes "$NET")
pid[client]=$client_pid
nodes=(client relay1 relay2 relay3 auth)

head -c $((MB * 1000000)) /dev/urandom >"$www/big"
head -c 1000000 /dev/urandom >"$www/one"
web_serve "$www" "$work/http.log" || die "the web server did not start"
http=$WEB_PORT
msocks=$(free_port)
proc_start "$work/microsocks.log" microsocks -i 127.0.0.1 -p "$msocks"
wait_port 10 "$msocks" || die "microsocks did not start"

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
HZ=$(getconf CLK_TCK)
url="http://127.0.0.1:$http/big"
fetch() {  # curl args... -> "bytes seconds"
  curl -s --max-time 900 -o /dev/null -w '%{size_download} %{time_total}\n' "$@"
}
curl -s -o /dev/null --socks5 "127.0.0.1:$socks" "http://127.0.0.1:$http/one" || die "no stream through Kiv"
route=$(grep -A1 "'connected' received" "$client/kiv.log" | grep -o 'circ (length.*' | tail -n 1)
[[ $route == *"relay1(open) relay2(open) relay3(open)"* ]] ||
  echo "   (warning: the stream's circuit is not relay1 relay2 relay3: $route)"

read -r direct_b direct_s < <(fetch "$url")
read -r plain_b plain_s < <(fetch --socks5 "127.0.0.1:$msocks" "$url")

# What the floor leaves out: the kernel's work for a process that receives
# every byte and sends it on, which each of the four Kiv processes does once.
# A plain relaying process (socat, 64 KiB reads, one connection) between
# curl and the web server, timed to the millisecond by the shell that waits
# for it (tick counts from /proc are too coarse for its tenth of a second).
hop_port=$(free_port)
proc_start -e "$work/socat.time" "$work/socat.log" bash -c \
  'TIMEFORMAT="%3U %3S"; time socat -b 65536 "TCP-LISTEN:$1,bind=127.0.0.1,reuseaddr" "TCP:127.0.0.1:$2" 2>/dev/null' \
  _ "$hop_port" "$http"
socat_pid=$PROC_PID
listening() { ss -Hltn "sport = :$1" | grep -q .; }
wait_until 10 listening "$hop_port" || die "socat did not start"
read -r hop_b _ < <(fetch "http://127.0.0.1:$hop_port/big")
socat_done() { ! proc_alive "$socat_pid"; }
wait_until 10 socat_done || die "socat did not finish"
[[ $hop_b == $((MB * 1000000)) ]] || die "the download through socat came back with $hop_b bytes"
hop_s=$(awk 'NF == 2 { print $1 + $2 }' "$work/socat.time")
[[ -n $hop_s ]] || die "socat's CPU time is missing"
declare -A before after
for n in "${nodes[@]}"; do before[$n]=$(cpu_ticks "${pid[$n]}"); done
read -r kiv_b kiv_s < <(fetch --socks5 "127.0.0.1:$socks" "$url")
for n in "${nodes[@]}"; do after[$n]=$(cpu_ticks "${pid[$n]}"); done
[[ $kiv_b == $((MB * 1000000)) ]] || die "the download through Kiv came back with $kiv_b bytes"
echo "load after the download: $(uptime | sed 's/.*load average/load average/')"

# --- 1. stream CPU per MB ---------------------------------------------------------
total=0
for n in "${nodes[@]}"; do total=$((total + after[$n] - before[$n])); done
echo
echo "1. Stream CPU per MB: one ${MB} MB download, client -> relay1 -> relay2 -> relay3 -> web server"
printf '   CPU ms per MB:'
for n in "${nodes[@]}"; do
  awk -v d=$((after[$n] - before[$n])) -v hz="$HZ" -v mb="$MB" -v n="$n" 'BEGIN { printf " %s %.2f", n, d / hz * 1000 / mb }'
done
echo
awk -v t="$total" -v hz="$HZ" -v mb="$MB" -v e="$us_enc" -v d="$us_dec" -v c="$us_ctr" -v s="$us_sha" 'BEGIN {
  cells = 1e6 / 498
  floor = cells * (3 * e + 3 * d + 6 * c + 2 * s) / 1000
  kiv = t / hz * 1000 / mb
  printf "   Kiv processes together %.2f ms per MB; crypto floor %.2f ms per MB\n", kiv, floor
  printf "   (per MB: %.0f cells x (3 TLS enc %.3f + 3 TLS dec %.3f + 6 AES-CTR %.3f + 2 SHA-1 %.3f us))\n", cells, e, d, c, s
  printf "   STREAM_CPU_RATIO %.2f (target <= 1.4)\n", kiv / floor }'
awk -v t="$total" -v hz="$HZ" -v mb="$MB" -v h="$hop_s" -v e="$us_enc" -v d="$us_dec" -v c="$us_ctr" -v s="$us_sha" 'BEGIN {
  cells = 1e6 / 498
  floor = cells * (3 * e + 3 * d + 6 * c + 2 * s) / 1000
  hop = h * 1000 / mb
  kiv = t / hz * 1000 / mb
  printf "   a plain relaying process (socat) costs %.2f ms per MB; four of them on top of the floor: %.2f ms per MB\n", hop, floor + 4 * hop
  printf "   STREAM_CPU_RATIO_BOUND %.2f (the ratio with nothing but the crypto floor and four plain hops)\n", (floor + 4 * hop) / floor
  printf "   left for everything else at the target: %.2f ms per MB; Kiv spends %.2f\n", 1.4 * floor - floor - 4 * hop, kiv - floor - 4 * hop }'
echo "   wall clock, for context:"
awk -v kb="$kiv_b" -v ks="$kiv_s" -v db="$direct_b" -v ds="$direct_s" -v pb="$plain_b" -v ps="$plain_s" 'BEGIN {
  k = kb / ks / 1e6; d = db / ds / 1e6; p = pb / ps / 1e6
  printf "   direct %.1f MB/s, microsocks %.1f MB/s, Kiv %.1f MB/s: Kiv / direct %.2f, Kiv / microsocks %.2f\n", d, p, k, k / d, k / p }'

# --- 2. relay forwarding ------------------------------------------------------------
# The least the middle relay must have forwarded: every DATA cell full
# (498 bytes), plus the SENDMEs going the other way (one per 100 cells for the
# circuit, one per 50 for the stream). Fuller figures only make the ratio
# lower.
echo
echo "2. Relay forwarding: relay2 between its links to relay3 and relay1"
awk -v b="$kiv_b" -v d=$((after[relay2] - before[relay2])) -v hz="$HZ" -v h="$hop_s" \
    -v e="$us_enc" -v dd="$us_dec" -v c="$us_ctr" 'BEGIN {
  data = int((b + 497) / 498)
  cells = data + int(data / 100) + int(data / 50)
  cpu = d / hz
  rate = cells / cpu
  floor = 1e6 / (e + dd + c)
  printf "   %d cells (at least) in %.2f s of its CPU: %.0f cells per CPU-second\n", cells, cpu, rate
  printf "   floor %.0f cells per second (TLS dec %.3f + AES-CTR %.3f + TLS enc %.3f us per cell)\n", floor, dd, c, e
  printf "   RELAY_FORWARD_RATIO %.2f (target >= 0.75)\n", rate / floor
  hop_us = h * 1e6 / (b / 498)
  printf "   RELAY_FORWARD_RATIO_BOUND %.2f (the floor plus one plain hop, %.3f us per cell)\n", (e + dd + c) / (e + dd + c + hop_us), hop_us }'

# --- 4 (measured now, while the circuit is warm). single-cell latency -----------------
echo_port=$(free_port)
proc_start -i - "$work/echo.log" python3 - "$echo_port" <<'PY'
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(16); s.settimeout(300)
def serve(c):
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while True:
        d = c.recv(4096)
        if not d: return
        c.sendall(d)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
wait_port 10 "$echo_port" || die "the echo server did not start"
latency=$(python3 - "$socks" "$echo_port" <<'PY'
import socket, sys, time
socks, port = int(sys.argv[1]), int(sys.argv[2])
c = socket.create_connection(("127.0.0.1", socks), timeout=30)
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
c.sendall(b"\x05\x01\x00"); c.recv(2)
c.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + port.to_bytes(2, "big"))
r = b""
while len(r) < 10: r += c.recv(10 - len(r))
times = []
for i in range(330):
    t = time.perf_counter(); c.sendall(b"x"); c.recv(1); times.append(time.perf_counter() - t)
    time.sleep(0.002)
times = sorted(times[30:])
print("%.0f %.0f" % (times[len(times) // 2] * 1e6, times[len(times) * 9 // 10] * 1e6))
PY
) || die "no round trips through the circuit"

# --- 3. circuit creation ---------------------------------------------------------------
creates() {  # -> the probe's output for relay1
  "$PROBE" creates "$(net_get "$NET" relay1 pid)" "$(net_get "$NET" relay1 addr):$(net_get "$NET" relay1 or)" \
    "$NET/relay1/data/router.desc" 32 2 5 >"$work/creates.out" 2>"$work/creates.err" ||
    { cat "$work/creates.err"; die "the CREATE probe failed"; }
  cat "$work/creates.out"
}
field() { sed -n "s/^$1 //p" <<<"$2"; }
one=$(creates)
sed -i 's/^NumCpus 1$/NumCpus 2/' "$NET/relay1/kivrc"
testnet restart relay1 -d "$NET" >"$work/restart.out" 2>&1 || { cat "$work/restart.out"; die "relay1 did not restart"; }
two=$(creates)
echo
echo "3. Circuit creation: relay1 under CREATEs from 32 client links, 2 outstanding on each"
for run in one two; do
  out=${!run}
  awk -v w="$run" -v a="$(field ANSWERS "$out")" -v r="$(field REFUSED "$out")" -v s="$(field WALL_S "$out")" \
      -v c="$(field RELAY_CPU_S "$out")" -v f="$(field FLOOR_US "$out")" -v p="$(field FLOOR_PARTS_US "$out")" \
      -v m="$(field RELAY_MAIN_CPU_S "$out")" -v g="$(field PROBE_CPU_S "$out")" -v sp="$(field FLOOR_SPREAD_US "$out")" 'BEGIN {
    workers = w == "one" ? 1 : 2
    printf "   %d worker(s): %d answers (%d refused) in %.2f s, %.0f per wall second; relay CPU %.2f s\n", workers, a, r, s, a / s, c
    split(p, q, " ")
    split(sp, z, " ")
    printf "     %.0f answers per CPU-second; floor %.1f us per answer (RSA-OAEP %s, DH keygen %s, derive %s us; batches %.0f to %.0f) = %.0f per second\n", a / c, f, q[1], q[2], q[3], z[1], z[2], 1e6 / f
    printf "     per answer: workers %.0f us, main thread %.0f us; cores busy: relay %.2f, this generator %.2f, of 2\n", (c - m) * 1e6 / a, m * 1e6 / a, c / s, g / s
    printf "     CREATE_CPU_RATIO_%d %.2f (target >= 0.85)\n", workers, a / c / (1e6 / f) }'
done
awk -v a1="$(field ANSWERS "$one")" -v s1="$(field WALL_S "$one")" -v a2="$(field ANSWERS "$two")" -v s2="$(field WALL_S "$two")" 'BEGIN {
  printf "   CREATE_SCALING %.2f (two workers / one, answers per wall second; target >= 1.8)\n", (a2 / s2) / (a1 / s1) }'

echo
echo "4. Single-cell latency: a byte through the circuit to an echo server and back"
read -r lat_med lat_p90 <<<"$latency"
echo "   median ${lat_med} us, 90th percentile ${lat_p90} us (300 round trips, 2 ms apart)"

# --- 5. where the CPU goes -------------------------------------------------------------
if [[ ${DATAPATH_PERF:-1} != 0 ]] && command -v perf >/dev/null; then
  pids=$(IFS=,; echo "${pid[client]},${pid[relay2]},${pid[relay3]},$(net_get "$NET" relay1 pid)")
  perf record -q -e cpu-clock -F 2000 -p "$pids" -o "$work/perf.data" >"$work/perf.out" 2>&1 &
  perf_pid=$!
  sleep 0.5
  fetch --socks5 "127.0.0.1:$socks" "$url" >/dev/null
  kill -INT "$perf_pid" 2>/dev/null
  wait "$perf_pid" 2>/dev/null
  echo
  echo "5. Where the Kiv processes' CPU goes (perf, a second download; share of samples)"
  perf report -i "$work/perf.data" --stdio --sort dso 2>/dev/null | awk '/^ +[0-9.]+%/ && $1 + 0 >= 0.5 { printf "   %7s  %s\n", $1, $2 }'
  echo "   outside libcrypto and libssl, the largest symbols:"
  perf report -i "$work/perf.data" --stdio --sort dso,sym 2>/dev/null |
    awk '/^ +[0-9.]+%/ && $2 !~ /libcrypto|libssl/ { n++; if (n <= 12) printf "   %7s  %s %s\n", $1, $2, $NF }'
fi
echo
echo "load at the end: $(uptime | sed 's/.*load average/load average/')"
