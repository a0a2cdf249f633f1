#!/usr/bin/env bash
# The data path against the cost of its cryptography, in one run, on two Kiv
# networks side by side on this machine: one where every node runs with
# today's cryptography (ModernCrypto 1: TLS 1.3 links with AES-128-GCM,
# X25519 circuit handshakes) and one where every node is a 0.0.7 node on the
# wire (ModernCrypto 0: TLS with AES-128-CBC and HMAC-SHA1, RSA and
# Diffie-Hellman handshakes). Each is an authority and three exit relays
# (tools/kiv-testnet.sh, bandwidth limits raised) and a client of this
# script's own whose circuit always runs relay1 -> relay2 -> relay3. The
# measurements alternate between the two networks, so that both see the
# same machine. Every figure is a ratio of CPU time measured in this run, so
# it holds on any number of cores and disturbs little under load; wall-clock
# speeds are printed for context only.
#
#   0. the crypto floors, from `openssl speed` (user CPU time) in this run:
#      per 512-byte cell, a TLS encryption and decryption (modern: AES-128-
#      GCM at 16 KiB records each way; 0.0.7: the stitched AES-128-CBC-HMAC-
#      SHA1 at 16 KiB to encrypt, AES-128-CBC decryption plus HMAC-SHA1 at
#      16 KiB to decrypt), an AES-128-CTR layer and a SHA-1 digest (both at
#      512 bytes, the same in both modes);
#   1. stream CPU per MB: the user + system CPU of every Kiv process (from
#      /proc) during one large download through the three relays, divided
#      by the megabytes, against the floor per MB: 3 TLS encryptions, 3 TLS
#      decryptions, 6 counter-mode layers and 2 digests per cell, and
#      1e6 / 498 cells per MB of data; and against the bound of a data path
#      with no cost but the floor and the kernel's: the floor plus the CPU
#      per MB of a plain relaying process (socat, 64 KiB reads; the median
#      of three downloads) counted once per Kiv process (target at most
#      1.25); the modern network's CPU per
#      MB against the 0.0.7 one's (target at most 0.75);
#      beside it, for comparison, the waits for input (sleeps) per MB of each
#      process, and the same plain relaying process placed inside the
#      stream's path (between curl and the client), where it moves the
#      bytes at the stream's rate and in its bursts;
#   2. relay forwarding: cells the middle relay forwards between its two
#      links per second of its own CPU, against one TLS decryption, one
#      counter-mode layer and one TLS encryption per cell, and against the
#      bound of that floor plus one plain hop (target at least 0.8 of it);
#   3. circuit creation: CREATE cells relay1 answers per second of its CPU
#      (main thread and workers) under CREATEs from many client links
#      (kiv_datapath_probe; X25519 skins on the modern network, 0.0.7 skins
#      on the other), against the cryptography of one answer (0.0.7: the
#      RSA-OAEP decryption, key generation and Diffie-Hellman derivation;
#      X25519: one key generation and two key agreements), with the CPU per
#      answer split between the workers and the main thread (target for the
#      main thread at most 20 us); X25519 answers per CPU-second against
#      0.0.7 ones (target at least 2); then the same relays with two CPU
#      workers: answers per wall second against one worker, and the cores
#      the relay and the generator kept busy;
#   4. single-cell latency: round trips of one byte through each circuit to
#      an echo server (median of 300), for comparison between builds;
#   5. where the CPU goes: a second download on each network under `perf
#      record` (perf is installed when missing; DATAPATH_PERF=0 skips this
#      part).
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
# The two networks: `modern` (ModernCrypto 1) and `legacy` (ModernCrypto 0).
MODES=(modern legacy)
declare -A NETS=([modern]=$work/net-modern [legacy]=$work/net-legacy)
declare -A CRYPTO=([modern]=1 [legacy]=0)
declare -A KIND=([modern]=x25519 [legacy]=tap)
declare -A TITLE=([modern]="modern (TLS 1.3, X25519)" [legacy]="0.0.7 (ModernCrypto 0)")
# The scratch space stops the network in NET; the other is stopped here.
NET=${NETS[modern]}
trap 'testnet stop -d "${NETS[legacy]}" >/dev/null 2>&1; _kiv_scratch_cleanup' EXIT

echo "load before: $(uptime | sed 's/.*load average/load average/')"

# --- 0. the crypto floors ---------------------------------------------------------
speed() {  # openssl speed arguments -> bytes per second of user CPU
  openssl speed -seconds 2 -mr "$@" 2>/dev/null | awk -F: '/^\+F:/ { v = $NF } END { print v + 0 }'
}
enc_legacy=$(speed -bytes 16384 -evp aes-128-cbc-hmac-sha1)
cbc=$(speed -decrypt -bytes 16384 -evp aes-128-cbc)
hmac=$(speed -bytes 16384 -hmac sha1)
gcm_enc=$(speed -bytes 16384 -evp aes-128-gcm)
gcm_dec=$(speed -decrypt -bytes 16384 -evp aes-128-gcm)
ctr=$(speed -bytes 512 -evp aes-128-ctr)
sha=$(speed -bytes 512 -evp sha1)
for v in "$enc_legacy" "$cbc" "$hmac" "$gcm_enc" "$gcm_dec" "$ctr" "$sha"; do
  awk -v v="$v" 'BEGIN { exit !(v > 0) }' || die "openssl speed gave no figure"
done
# Microseconds of CPU per 512-byte cell for each pass, by mode.
declare -A us_enc us_dec
read -r 'us_enc[legacy]' 'us_dec[legacy]' 'us_enc[modern]' 'us_dec[modern]' us_ctr us_sha < <(
  awk -v e="$enc_legacy" -v c="$cbc" -v h="$hmac" -v ge="$gcm_enc" -v gd="$gcm_dec" -v t="$ctr" -v s="$sha" 'BEGIN {
    printf "%.4f %.4f %.4f %.4f %.4f %.4f\n", 512e6 / e, 512e6 / c + 512e6 / h, 512e6 / ge, 512e6 / gd, 512e6 / t, 512e6 / s }')
echo
echo "0. The crypto floors (openssl speed, user CPU, this run)"
awk -v e="$enc_legacy" -v c="$cbc" -v h="$hmac" -v ge="$gcm_enc" -v gd="$gcm_dec" -v t="$ctr" -v s="$sha" 'BEGIN {
  printf "   modern TLS encryption  AES-128-GCM, 16 KiB               %7.0f MB/s\n", ge / 1e6
  printf "   modern TLS decryption  AES-128-GCM decrypt, 16 KiB       %7.0f MB/s\n", gd / 1e6
  printf "   0.0.7 TLS encryption   AES-128-CBC-HMAC-SHA1, 16 KiB     %7.0f MB/s\n", e / 1e6
  printf "   0.0.7 TLS decryption   AES-128-CBC decrypt, 16 KiB       %7.0f MB/s\n", c / 1e6
  printf "                          + HMAC-SHA1, 16 KiB               %7.0f MB/s\n", h / 1e6
  printf "   relay layer (both)     AES-128-CTR, 512 bytes            %7.0f MB/s\n", t / 1e6
  printf "   relay digest (both)    SHA-1, 512 bytes                  %7.0f MB/s\n", s / 1e6 }'

# --- the networks, the clients, the servers ----------------------------------------
RATES=$'BandwidthRate 1000000000\nBandwidthBurst 2000000000'
declare -A pid socks client_pid
nodes=(client relay1 relay2 relay3 auth)
start_network() {  # MODE
  local mode=$1 net=${NETS[$1]}
  echo "Starting the ${TITLE[$mode]} testnet (authority, 3 exit relays) in $net ..."
  KIV_TESTNET_CONF="$RATES"$'\n'"ModernCrypto ${CRYPTO[$mode]}" \
    testnet start -n 3 -e 3 -c 0 -p 3 -w 150 -k "$KIV" -d "$net" >"$work/net-$mode.out" 2>&1 ||
    { cat "$work/net-$mode.out"; die "no $mode network"; }
  # The client takes relay1 as entry, relay3 as exit and, with the authority
  # excluded, relay2 as the middle hop, so that every figure names its relay.
  local client=$work/client-$mode
  mkdir -p -m 700 "$client"
  socks[$mode]=$(free_port)
  cat >"$client/kivrc" <<EOF
SocksPort ${socks[$mode]}
SocksBindAddress 127.0.0.1
RouterFile $net/dirservers
DirFetchPostPeriod 3
EntryNodes relay1
ExitNodes relay3
ExcludeNodes auth
PathlenCoinWeight 0
ModernCrypto ${CRYPTO[$mode]}
$RATES
LogLevel info
LogFile $client/kiv.log
EOF
  proc_start -C "$client" "$client/stdout.log" "$KIV" -f "$client/kivrc"
  client_pid[$mode]=$PROC_PID
  wait_text 60 "$client/kiv.log" "Kiv has successfully opened a circuit" || die "the $mode client built no circuit"
  local name p
  while read -r name _ _ _ _ _ p; do pid[$mode:$name]=$p; done < <(net_nodes "$net")
  pid[$mode:client]=${client_pid[$mode]}
}
echo
for mode in "${MODES[@]}"; do start_network "$mode"; done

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
for mode in "${MODES[@]}"; do
  curl -s -o /dev/null --socks5 "127.0.0.1:${socks[$mode]}" "http://127.0.0.1:$http/one" || die "no stream through the $mode network"
  route=$(grep -A1 "'connected' received" "$work/client-$mode/kiv.log" | grep -o 'circ (length.*' | tail -n 1)
  [[ $route == *"relay1(open) relay2(open) relay3(open)"* ]] ||
    echo "   (warning: the $mode stream's circuit is not relay1 relay2 relay3: $route)"
  # Which cryptography the links and hops negotiated, from the client's log.
  [[ $mode != modern ]] || grep -q "x25519" "$work/client-$mode/kiv.log" ||
    echo "   (warning: the modern client's log names no x25519 hop)"
done

read -r direct_b direct_s < <(fetch "$url")
read -r plain_b plain_s < <(fetch --socks5 "127.0.0.1:$msocks" "$url")

# What the floor leaves out: the kernel's work for a process that receives
# every byte and sends it on, which each of the four Kiv processes does once.
# A plain relaying process (socat, 64 KiB reads, one connection) between
# curl and the web server, timed to the millisecond by the shell that waits
# for it (tick counts from /proc are too coarse for its tenth of a second).
# Timed once before each network's download, so that each mode's bound is
# measured beside it.
plain_hop() {  # DEST_PORT [socks] -> socat's CPU seconds and sleeps for one download
  local dest=$1 via=${2:-} hop_port socat_pid hop_b
  hop_port=$(free_port)
  rm -f "$work/socat.time"
  # (GNU time's %w: the times socat waited for input or room, each a sleep
  # and a wake-up; its %U and %S are in hundredths of a second.)
  proc_start -e "$work/socat.time" "$work/socat.log" bash -c \
    'TIMEFORMAT="%3U %3S"; time /usr/bin/time -o "$3" -f "%w" socat -b 65536 "TCP-LISTEN:$1,bind=127.0.0.1,reuseaddr" "TCP:127.0.0.1:$2" 2>/dev/null' \
    _ "$hop_port" "$dest" "$work/socat.sleeps"
  socat_pid=$PROC_PID
  listening() { ss -Hltn "sport = :$1" | grep -q .; }
  wait_until 10 listening "$hop_port" || die "socat did not start"
  if [[ $via == socks ]]; then
    read -r hop_b _ < <(fetch --socks5 "127.0.0.1:$hop_port" "$url")
  else
    read -r hop_b _ < <(fetch "http://127.0.0.1:$hop_port/big")
  fi
  socat_done() { ! proc_alive "$socat_pid"; }
  wait_until 10 socat_done || die "socat did not finish"
  [[ $hop_b == $((MB * 1000000)) ]] || die "the download through socat came back with $hop_b bytes"
  echo "$(awk 'NF == 2 { print $1 + $2 }' "$work/socat.time") $(cat "$work/socat.sleeps")"
}
# One download through socat costs it a tenth of a second or two, and the
# figure moves by half between downloads (whether socat ever waits for curl
# decides much of it): the bound takes the median of three.
plain_hop_median() {  # DEST_PORT [socks] -> plain_hop's line with the median CPU
  local i line runs=()
  for i in 1 2 3; do
    line=$(plain_hop "$@")
    [[ $line =~ ^[0-9.]+\ [0-9]+$ ]] || { echo "$line" >&2; return 1; }
    runs+=("$line")
  done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p
}
# Voluntary context switches of a process's main thread (where a node's
# loop runs): each is a wait for input, so a sleep and a wake-up.
sleeps() { awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
declare -A hop_s hop_w path_s path_w kiv_b kiv_s ticks woke
for mode in "${MODES[@]}"; do
  read -r "hop_s[$mode]" "hop_w[$mode]" < <(plain_hop_median "$http")
  [[ -n ${hop_s[$mode]} ]] || die "socat's CPU time is missing"
  declare -A before=() before_w=()
  for n in "${nodes[@]}"; do before[$n]=$(cpu_ticks "${pid[$mode:$n]}") before_w[$n]=$(sleeps "${pid[$mode:$n]}"); done
  read -r "kiv_b[$mode]" "kiv_s[$mode]" < <(fetch --socks5 "127.0.0.1:${socks[$mode]}" "$url")
  for n in "${nodes[@]}"; do
    ticks[$mode:$n]=$(($(cpu_ticks "${pid[$mode:$n]}") - before[$n]))
    woke[$mode:$n]=$(($(sleeps "${pid[$mode:$n]}") - before_w[$n]))
  done
  [[ ${kiv_b[$mode]} == $((MB * 1000000)) ]] || die "the download through the $mode network came back with ${kiv_b[$mode]} bytes"
  # The same plain relaying process again, now inside the stream's path
  # (between curl and the client's SOCKS port), where it moves the bytes at
  # the rate and in the bursts the Kiv processes do. For comparison only:
  # the targets keep the bound above.
  read -r "path_s[$mode]" "path_w[$mode]" < <(plain_hop_median "${socks[$mode]}" socks)
  [[ -n ${path_s[$mode]} ]] || die "socat's CPU time in the stream's path is missing"
done
echo "load after the downloads: $(uptime | sed 's/.*load average/load average/')"

# --- 1. stream CPU per MB -------------------------------------------------------------
declare -A stream_ms
echo
echo "1. Stream CPU per MB: one ${MB} MB download, client -> relay1 -> relay2 -> relay3 -> web server"
for mode in "${MODES[@]}"; do
  total=0
  for n in "${nodes[@]}"; do
    t=${ticks[$mode:$n]}
    total=$((total + t))
  done
  stream_ms[$mode]=$(awk -v t="$total" -v hz="$HZ" -v mb="$MB" 'BEGIN { printf "%.4f", t / hz * 1000 / mb }')
  echo "   ${TITLE[$mode]}:"
  printf '     CPU ms per MB:'
  for n in "${nodes[@]}"; do
    awk -v d="${ticks[$mode:$n]}" -v hz="$HZ" -v mb="$MB" -v n="$n" 'BEGIN { printf " %s %.2f", n, d / hz * 1000 / mb }'
  done
  echo
  awk -v kiv="${stream_ms[$mode]}" -v mb="$MB" -v h="${hop_s[$mode]}" -v m="${mode^^}" \
      -v e="${us_enc[$mode]}" -v d="${us_dec[$mode]}" -v c="$us_ctr" -v s="$us_sha" 'BEGIN {
    cells = 1e6 / 498
    floor = cells * (3 * e + 3 * d + 6 * c + 2 * s) / 1000
    hop = h * 1000 / mb
    bound = floor + 4 * hop
    printf "     Kiv processes together %.2f ms per MB; crypto floor %.2f ms per MB\n", kiv, floor
    printf "     (per MB: %.0f cells x (3 TLS enc %.3f + 3 TLS dec %.3f + 6 AES-CTR %.3f + 2 SHA-1 %.3f us))\n", cells, e, d, c, s
    printf "     STREAM_CPU_RATIO_%s %.2f (target <= 1.4)\n", m, kiv / floor
    printf "     a plain relaying process (socat) costs %.2f ms per MB; four of them on top of the floor: %.2f ms per MB\n", hop, bound
    printf "     STREAM_CPU_RATIO_BOUND_%s %.2f (the ratio with nothing but the crypto floor and four plain hops)\n", m, bound / floor
    printf "     STREAM_CPU_OVER_BOUND_%s %.2f (Kiv against that bound; target <= 1.25)\n", m, kiv / bound
    printf "     left for everything else at that target: %.2f ms per MB; Kiv spends %.2f\n", 0.25 * bound, kiv - bound }'
  awk -v kiv="${stream_ms[$mode]}" -v mb="$MB" -v h="${hop_w[$mode]}" -v ps="${path_s[$mode]}" -v pw="${path_w[$mode]}" \
      -v c="${woke[$mode:client]}" -v r1="${woke[$mode:relay1]}" -v r2="${woke[$mode:relay2]}" -v r3="${woke[$mode:relay3]}" \
      -v m="${mode^^}" -v e="${us_enc[$mode]}" -v d="${us_dec[$mode]}" -v t="$us_ctr" -v sh="$us_sha" 'BEGIN {
    floor = 1e6 / 498 * (3 * e + 3 * d + 6 * t + 2 * sh) / 1000
    path = ps * 1000 / mb
    printf "     sleeps per MB (waits for input): client %.1f relay1 %.1f relay2 %.1f relay3 %.1f; the plain relaying process %.1f\n", c / mb, r1 / mb, r2 / mb, r3 / mb, h / mb
    printf "     the plain relaying process inside the stream'"'"'s path (between curl and the client): %.2f ms per MB, %.1f sleeps per MB\n", path, pw / mb
    printf "     STREAM_CPU_OVER_PATH_BOUND_%s %.2f (Kiv against the floor and four such hops; for comparison, not a target)\n", m, kiv / (floor + 4 * path) }'
  awk -v kb="${kiv_b[$mode]}" -v ks="${kiv_s[$mode]}" -v db="$direct_b" -v ds="$direct_s" -v pb="$plain_b" -v ps="$plain_s" 'BEGIN {
    k = kb / ks / 1e6; d = db / ds / 1e6; p = pb / ps / 1e6
    printf "     wall clock, for context: direct %.1f MB/s, microsocks %.1f MB/s, Kiv %.1f MB/s: Kiv / direct %.2f, Kiv / microsocks %.2f\n", d, p, k, k / d, k / p }'
done
awk -v m="${stream_ms[modern]}" -v l="${stream_ms[legacy]}" 'BEGIN {
  printf "   STREAM_CPU_MODERN_OVER_LEGACY %.2f (%.2f against %.2f ms per MB; target <= 0.75)\n", m / l, m, l }'

# --- 2. relay forwarding ------------------------------------------------------------
# The least the middle relay must have forwarded: every DATA cell full
# (498 bytes), plus the SENDMEs going the other way (one per 100 cells for the
# circuit, one per 50 for the stream). Fuller figures only make the ratio
# lower.
echo
echo "2. Relay forwarding: relay2 between its links to relay3 and relay1"
for mode in "${MODES[@]}"; do
  echo "   ${TITLE[$mode]}:"
  awk -v b="${kiv_b[$mode]}" -v d="${ticks[$mode:relay2]}" -v hz="$HZ" -v h="${hop_s[$mode]}" -v m="${mode^^}" \
      -v p="${path_s[$mode]}" -v e="${us_enc[$mode]}" -v dd="${us_dec[$mode]}" -v c="$us_ctr" 'BEGIN {
    data = int((b + 497) / 498)
    cells = data + int(data / 100) + int(data / 50)
    cpu = d / hz
    rate = cells / cpu
    floor = 1e6 / (e + dd + c)
    hop_us = h * 1e6 / (b / 498)
    bound = (e + dd + c) / (e + dd + c + hop_us)
    printf "     %d cells (at least) in %.2f s of its CPU: %.0f cells per CPU-second\n", cells, cpu, rate
    printf "     floor %.0f cells per second (TLS dec %.3f + AES-CTR %.3f + TLS enc %.3f us per cell)\n", floor, dd, c, e
    printf "     RELAY_FORWARD_RATIO_%s %.2f (target >= 0.75)\n", m, rate / floor
    printf "     RELAY_FORWARD_RATIO_BOUND_%s %.2f (the floor plus one plain hop, %.3f us per cell)\n", m, bound, hop_us
    printf "     RELAY_FORWARD_OF_BOUND_%s %.2f (the ratio against that bound; target >= 0.8)\n", m, rate / floor / bound
    path_us = p * 1e6 / (b / 498)
    printf "     RELAY_FORWARD_OF_PATH_BOUND_%s %.2f (against the floor plus one plain hop inside the stream'"'"'s path, %.3f us per cell; for comparison, not a target)\n", m, (rate / floor) / ((e + dd + c) / (e + dd + c + path_us)), path_us }'
done

# --- 4 (measured now, while the circuits are warm). single-cell latency -----------------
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
declare -A latency
for mode in "${MODES[@]}"; do
  latency[$mode]=$(python3 - "${socks[$mode]}" "$echo_port" <<'PY'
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
) || die "no round trips through the $mode circuit"
done

# --- 3. circuit creation ---------------------------------------------------------------
declare -A created
creates() {  # MODE WORKERS -> the probe's output for that network's relay1, kept in `created`
  local mode=$1 net=${NETS[$1]}
  "$PROBE" creates --kind "${KIND[$mode]}" "$(net_get "$net" relay1 pid)" \
    "$(net_get "$net" relay1 addr):$(net_get "$net" relay1 or)" "$net/relay1/data/router.desc" 32 2 5 \
    >"$work/creates.out" 2>"$work/creates.err" || { cat "$work/creates.err"; die "the $mode CREATE probe failed"; }
  created[$mode:$2]=$(cat "$work/creates.out")
}
field() { sed -n "s/^$1 //p" <<<"$2"; }
for workers in 1 2; do
  for mode in "${MODES[@]}"; do
    if [[ $workers == 2 ]]; then
      sed -i 's/^NumCpus 1$/NumCpus 2/' "${NETS[$mode]}/relay1/kivrc"
      testnet restart relay1 -d "${NETS[$mode]}" >"$work/restart.out" 2>&1 ||
        { cat "$work/restart.out"; die "the $mode relay1 did not restart"; }
    fi
    creates "$mode" "$workers"
  done
done
echo
echo "3. Circuit creation: relay1 under CREATEs from 32 client links, 2 outstanding on each"
declare -A per_cpu
for mode in "${MODES[@]}"; do
  echo "   ${TITLE[$mode]}, ${KIND[$mode]} skins:"
  for workers in 1 2; do
    out=${created[$mode:$workers]}
    per_cpu[$mode:$workers]=$(awk -v a="$(field ANSWERS "$out")" -v c="$(field RELAY_CPU_S "$out")" 'BEGIN { printf "%.1f", a / c }')
    awk -v w="$workers" -v a="$(field ANSWERS "$out")" -v r="$(field REFUSED "$out")" -v s="$(field WALL_S "$out")" \
        -v c="$(field RELAY_CPU_S "$out")" -v f="$(field FLOOR_US "$out")" -v p="$(field FLOOR_PARTS_US "$out")" \
        -v m="$(field RELAY_MAIN_CPU_S "$out")" -v g="$(field PROBE_CPU_S "$out")" -v sp="$(field FLOOR_SPREAD_US "$out")" \
        -v kind="${KIND[$mode]}" -v M="${mode^^}" 'BEGIN {
      printf "     %d worker(s): %d answers (%d refused) in %.2f s, %.0f per wall second; relay CPU %.2f s\n", w, a, r, s, a / s, c
      split(p, q, " ")
      split(sp, z, " ")
      if (kind == "tap")
        parts = sprintf("RSA-OAEP %s, DH keygen %s, derive %s us", q[1], q[2], q[3])
      else
        parts = sprintf("X25519 keygen %s, es %s, ee %s us", q[1], q[2], q[3])
      printf "       %.0f answers per CPU-second; floor %.1f us per answer (%s; batches %.0f to %.0f) = %.0f per second\n", a / c, f, parts, z[1], z[2], 1e6 / f
      printf "       per answer: workers %.0f us, main thread %.0f us; cores busy: relay %.2f, this generator %.2f, of 2\n", (c - m) * 1e6 / a, m * 1e6 / a, c / s, g / s
      printf "       CREATE_CPU_RATIO_%s_%d %.2f (target >= 0.85)\n", M, w, a / c / (1e6 / f)
      if (w == 1) printf "       CREATE_MAIN_US_%s %.1f (the main thread per answer; target <= 20)\n", M, m * 1e6 / a }'
  done
  awk -v a1="$(field ANSWERS "${created[$mode:1]}")" -v s1="$(field WALL_S "${created[$mode:1]}")" \
      -v a2="$(field ANSWERS "${created[$mode:2]}")" -v s2="$(field WALL_S "${created[$mode:2]}")" -v M="${mode^^}" 'BEGIN {
    printf "     CREATE_SCALING_%s %.2f (two workers / one, answers per wall second; target >= 1.8)\n", M, (a2 / s2) / (a1 / s1) }'
done
awk -v x="${per_cpu[modern:1]}" -v t="${per_cpu[legacy:1]}" 'BEGIN {
  printf "   CREATE_X25519_OVER_TAP %.2f (answers per CPU-second with one worker, %.0f against %.0f; target >= 2)\n", x / t, x, t }'

echo
echo "4. Single-cell latency: a byte through each circuit to an echo server and back"
for mode in "${MODES[@]}"; do
  read -r lat_med lat_p90 <<<"${latency[$mode]}"
  echo "   ${TITLE[$mode]}: median ${lat_med} us, 90th percentile ${lat_p90} us (300 round trips, 2 ms apart)"
done

# --- 5. where the CPU goes -------------------------------------------------------------
if [[ ${DATAPATH_PERF:-1} != 0 ]] && command -v perf >/dev/null; then
  echo
  echo "5. Where the Kiv processes' CPU goes (perf, a second download on each network; share of samples)"
  for mode in "${MODES[@]}"; do
    net=${NETS[$mode]}
    pids=$(IFS=,; echo "${pid[$mode:client]},${pid[$mode:relay2]},${pid[$mode:relay3]},$(net_get "$net" relay1 pid)")
    perf record -q -e cpu-clock -F 2000 -p "$pids" -o "$work/perf-$mode.data" >"$work/perf.out" 2>&1 &
    perf_pid=$!
    sleep 0.5
    fetch --socks5 "127.0.0.1:${socks[$mode]}" "$url" >/dev/null
    kill -INT "$perf_pid" 2>/dev/null
    wait "$perf_pid" 2>/dev/null
    echo "   ${TITLE[$mode]}:"
    perf report -i "$work/perf-$mode.data" --stdio --sort dso 2>/dev/null | awk '/^ +[0-9.]+%/ && $1 + 0 >= 0.5 { printf "     %7s  %s\n", $1, $2 }'
    echo "     outside libcrypto and libssl, the largest symbols:"
    perf report -i "$work/perf-$mode.data" --stdio --sort dso,sym 2>/dev/null |
      awk '/^ +[0-9.]+%/ && $2 !~ /libcrypto|libssl/ { n++; if (n <= 12) printf "     %7s  %s %s\n", $1, $2, $NF }'
  done
fi
echo
echo "load at the end: $(uptime | sed 's/.*load average/load average/')"
