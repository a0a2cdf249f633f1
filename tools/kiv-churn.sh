#!/usr/bin/env bash
# kiv-churn.sh: relays dying and coming back under load. Starts a testnet
# (tools/kiv-testnet.sh: an authority, RELAYS relays, CLIENTS clients; on
# loopback, or with --hosts each node on a host of its own), lets it form,
# and then for SECONDS:
#   - every client fetches a 1 MB file from the origin web server through its
#     SOCKS port, FETCHERS fetches at a time, one after the other (curl,
#     with a pause of PAUSE seconds between fetches); each fetch is checked
#     against the file's SHA-256 digest and length;
#   - about a tenth of the relays a minute (RATE, in percent) are killed with
#     SIGKILL at random moments, each restarted DOWN seconds later with the
#     same keys and files; with --kill-authorities the directory authorities
#     are among those killed (RATE% of relays and authorities together), but
#     never the last one running;
#   - the relays (and authorities) that are up are counted every two seconds.
# Then it writes a report in OUT (default DIR/report): summary.txt and the
# plots outcomes.png (fetch outcomes over time), build-cdf.png (circuit build
# time, cumulative) and relays-up.png (relays up over time), with the data
# they are drawn from (tools/kiv-churn-report.py; gnuplot draws them).
#
#   tools/kiv-churn.sh [-n RELAYS] [-e EXITS] [-c CLIENTS] [-f FETCHERS]
#                      [-s SECONDS] [-r RATE] [-D DOWN] [-p PERIOD] [--hosts]
#                      [--authorities N] [--kill-authorities]
#                      [-d DIR] [-o OUT] [-k KIV]
#
# Defaults: 30 relays (10 exits), 2 clients, 2 fetchers each, 600 seconds,
# 10% a minute, 20 s down, DirFetchPostPeriod 10, one authority (N starts
# N authorities: tools/kiv-testnet.sh start -a N). A fetch ends in one of:
#   complete   curl succeeded and the file is byte-identical;
#   error      curl reported an error: the application saw the failure
#              (curl status 18, "transfer closed with bytes remaining", is
#              the stream ending cleanly before its end, caught only by the
#              HTTP length; it is counted apart);
#   stalled    no byte for 30 s and no error from the node: curl gave up
#              (status 28), the application was left waiting;
#   silent     curl succeeded but the file is short or differs: a failure
#              the application did not see. There must be none.
# Exit status: 0 when every target holds (at least 95% complete, nothing
# stalled or silent), 1 otherwise, 2 for a usage error. Only the processes
# and hosts it (and the launcher) started are stopped.
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/kiv-lib.sh"

RELAYS=30
EXITS=10
CLIENTS=2
FETCHERS=2
SECONDS_RUN=600
RATE=10
DOWN=20
PERIOD=10
PAUSE=0.5
HOSTS=()
AUTHORITIES=1
KILL_AUTHORITIES=0
DIR=""
OUT=""
KIV=$KIV_SRC/build/kiv
usage() { usage_exit; }
while [[ $# -gt 0 ]]; do
  case $1 in
    -n) RELAYS=$2; shift 2 ;;
    -e) EXITS=$2; shift 2 ;;
    -c) CLIENTS=$2; shift 2 ;;
    -f) FETCHERS=$2; shift 2 ;;
    -s) SECONDS_RUN=$2; shift 2 ;;
    -r) RATE=$2; shift 2 ;;
    -D) DOWN=$2; shift 2 ;;
    -p) PERIOD=$2; shift 2 ;;
    -d) DIR=$2; shift 2 ;;
    -o) OUT=$2; shift 2 ;;
    -k) KIV=$2; shift 2 ;;
    --hosts) HOSTS=(--hosts); shift ;;
    --authorities) AUTHORITIES=$2; shift 2 ;;
    --kill-authorities) KILL_AUTHORITIES=1; shift ;;
    *) usage ;;
  esac
done
for v in "$RELAYS" "$EXITS" "$CLIENTS" "$FETCHERS" "$SECONDS_RUN" "$RATE" "$DOWN" "$PERIOD" "$AUTHORITIES"; do
  [[ $v =~ ^[0-9]+$ ]] || usage
done
((RELAYS >= 3 && EXITS >= 1 && EXITS <= RELAYS && CLIENTS >= 1 && AUTHORITIES >= 1)) || usage
# Killing the only authority would leave nothing to measure but its absence.
((KILL_AUTHORITIES == 0 || AUTHORITIES >= 2)) || usage
AUTH_ARGS=()
((AUTHORITIES > 1)) && AUTH_ARGS=(-a "$AUTHORITIES")
report_dirs churn
DATA=$DIR/data
mkdir -p "$DATA"

LOOP_PIDS=()
cleanup() {
  local p
  for p in "${LOOP_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  proc_stop
  testnet stop -d "$NET" >/dev/null 2>&1
}
trap cleanup EXIT
trap 'exit 130' INT TERM

victims_are="the relays"
((KILL_AUTHORITIES)) && victims_are="the relays and authorities"
echo "Churn: $AUTHORITIES authorities, $RELAYS relays ($EXITS exits), $CLIENTS clients x $FETCHERS fetchers," \
  "${SECONDS_RUN} s, $RATE% of $victims_are killed a minute, each down $DOWN s. Files in $DIR"
echo "load: $(uptime | sed 's/.*load average/load average/')"
# Bandwidth limits out of the way: the fetches, not the buckets, are what is
# measured.
export KIV_TESTNET_CONF=$'BandwidthRate 100000000\nBandwidthBurst 200000000'
t0=$(date +%s.%N)
testnet start "${HOSTS[@]}" "${AUTH_ARGS[@]}" -n "$RELAYS" -e "$EXITS" -c "$CLIENTS" -p "$PERIOD" -w 600 -k "$KIV" \
  -d "$NET" >"$DIR/start.out" 2>&1 || { tail -n 40 "$DIR/start.out"; echo "the network did not form"; exit 1; }
formed=$(date +%s.%N)
echo "formed in $(awk -v a="$t0" -v b="$formed" 'BEGIN { printf "%.0f", b - a }') s"

# The file, and where it is served.
if ((${#HOSTS[@]})); then
  www=$NET/origin/www
  url=http://origin/churn.bin
else
  www=$DIR/www
  mkdir -p "$www"
  web_serve "$www" "$DIR/http.log" || { echo "the web server did not start"; exit 1; }
  url=http://127.0.0.1:$WEB_PORT/churn.bin
fi
head -c 1000000 /dev/urandom >"$www/churn.bin"
SIZE=1000000
DIGEST=$(sha256sum "$www/churn.bin" | cut -d' ' -f1)

# Every client carries a stream before the clock starts.
for ((c = 1; c <= CLIENTS; c++)); do
  ok_once() {
    net_exec "$NET" "client$1" curl -s --max-time 30 -o /dev/null --socks5-hostname \
      "$(net_get "$NET" "client$1" addr):$(net_get "$NET" "client$1" socks)" "$url"
  }
  wait_until -q 180 ok_once "$c" || { echo "client$c carries no stream"; exit 1; }
done

start=$(date +%s.%N)
end=$(awk -v s="$start" -v d="$SECONDS_RUN" 'BEGIN { printf "%.0f", s + d }')
echo "# start $start end $end size $SIZE" >"$DATA/meta"

# One fetcher: fetch after fetch until the end, a line per fetch:
#   client start end curl-status bytes digest-ok
fetcher() {  # client-number fetcher-number
  local c=$1 f=$2 socks got="$DATA/got.$1.$2" out="$DATA/fetches.$1.$2" s e rc bytes ok
  socks=$(net_get "$NET" "client$c" addr):$(net_get "$NET" "client$c" socks)
  while (($(date +%s) < end)); do
    s=$(date +%s.%N)
    rc=0
    # No byte for 30 s is a stall; five minutes bound a fetch in any case.
    net_exec "$NET" "client$c" curl -s --max-time 300 --speed-limit 1 --speed-time 30 \
      --socks5-hostname "$socks" -o "$got" "$url" 2>/dev/null || rc=$?
    e=$(date +%s.%N)
    bytes=$(stat -c %s "$got" 2>/dev/null || echo 0)
    ok=0
    [[ $rc == 0 && $bytes == "$SIZE" && $(sha256sum "$got" | cut -d' ' -f1) == "$DIGEST" ]] && ok=1
    echo "client$c $s $e $rc $bytes $ok" >>"$out"
    rm -f "$got"
    sleep "$PAUSE"
  done
}
for ((c = 1; c <= CLIENTS; c++)); do
  for ((f = 1; f <= FETCHERS; f++)); do
    fetcher "$c" "$f" &
    LOOP_PIDS+=("$!")
  done
done

# The relays and the authorities that are up, every two seconds.
sampler() {
  local name pid up auths
  while (($(date +%s) < end + 5)); do
    up=0 auths=0
    while read -r name _ _ _ _ _ pid; do node_running "$NET" "$name" "$pid" && up=$((up + 1)); done \
      < <(net_nodes "$NET" exit; net_nodes "$NET" relay)
    while read -r name _ _ _ _ _ pid; do node_running "$NET" "$name" "$pid" && auths=$((auths + 1)); done \
      < <(net_nodes "$NET" authority)
    echo "$(date +%s.%N) $up $auths" >>"$DATA/relays-up"
    sleep 2
  done
}
sampler &
LOOP_PIDS+=("$!")

# The killer: kills spread evenly, RATE% of the relays (and authorities) a
# minute; each victim (a running relay, or with --kill-authorities an
# authority while another one runs) comes back DOWN seconds later.
mapfile -t relay_names < <({ net_nodes "$NET" exit; net_nodes "$NET" relay; } | awk '{ print $1 }')
mapfile -t authority_names < <(net_nodes "$NET" authority | awk '{ print $1 }')
((KILL_AUTHORITIES)) && relay_names+=("${authority_names[@]}")
kills_per_minute=$(((${#relay_names[@]} * RATE + 99) / 100))
((kills_per_minute > 0)) || kills_per_minute=1
gap=$(awk -v k="$kills_per_minute" 'BEGIN { printf "%.2f", 60 / k }')
declare -A back_at=()
is_authority() { local a; for a in "${authority_names[@]}"; do [[ $a == "$1" ]] && return 0; done; return 1; }
authorities_up() { local a n=0; for a in "${authority_names[@]}"; do [[ -n ${back_at[$a]:-} ]] || n=$((n + 1)); done; echo "$n"; }
next_kill=$(awk -v s="$start" -v g="$gap" 'BEGIN { printf "%.2f", s + g / 2 }')
n_kills=0
while :; do
  now=$(date +%s.%N)
  awk -v n="$now" -v e="$end" 'BEGIN { exit !(n >= e) }' && break
  # Restarts that are due.
  for r in "${!back_at[@]}"; do
    if awk -v n="$now" -v b="${back_at[$r]}" 'BEGIN { exit !(n >= b) }'; then
      testnet restart "$r" -d "$NET" >>"$DIR/restarts.out" 2>&1 &&
        echo "$(date +%s.%N) $r restarted" >>"$DATA/events" ||
        echo "$(date +%s.%N) $r restart-failed" >>"$DATA/events"
      unset "back_at[$r]"
    fi
  done
  if awk -v n="$now" -v k="$next_kill" 'BEGIN { exit !(n >= k) }'; then
    candidates=()
    for r in "${relay_names[@]}"; do
      [[ -n ${back_at[$r]:-} ]] && continue
      # The last authority running stays.
      is_authority "$r" && (($(authorities_up) <= 1)) && continue
      candidates+=("$r")
    done
    if ((${#candidates[@]} > 0)); then
      victim=${candidates[$((RANDOM % ${#candidates[@]}))]}
      if net_signal "$NET" "$victim" KILL; then
        echo "$(date +%s.%N) $victim killed" >>"$DATA/events"
        back_at[$victim]=$(awk -v n="$(date +%s.%N)" -v d="$DOWN" 'BEGIN { printf "%.2f", n + d }')
        n_kills=$((n_kills + 1))
      fi
    fi
    next_kill=$(awk -v k="$next_kill" -v g="$gap" 'BEGIN { printf "%.2f", k + g }')
  fi
  sleep 0.5
done
# The relays still down come back, so the network ends whole.
for r in "${!back_at[@]}"; do
  testnet restart "$r" -d "$NET" >>"$DIR/restarts.out" 2>&1 && echo "$(date +%s.%N) $r restarted" >>"$DATA/events"
done
echo "killed $n_kills of $victims_are; waiting for the last fetches to end"
for p in "${LOOP_PIDS[@]}"; do
  wait_until -q 320 test ! -e "/proc/$p" || kill -TERM "$p" 2>/dev/null
  wait "$p" 2>/dev/null
done
LOOP_PIDS=()
cat "$DATA"/fetches.* >"$DATA/fetches" 2>/dev/null
echo "load: $(uptime | sed 's/.*load average/load average/')"

# The report: the clients' logs give the circuits and the directories they
# received; the data files the rest.
args=(--net "$NET" --data "$DATA" --out "$OUT" --period "$PERIOD" --authorities "${authority_names[*]}")
for ((c = 1; c <= CLIENTS; c++)); do args+=(--client-log "$NET/client$c/kiv.log"); done
python3 "$KIV_LIB_DIR/kiv-churn-report.py" "${args[@]}"
status=$?
cp "$NET"/client1/kiv.log "$DIR/client1.log" 2>/dev/null
echo "report: $OUT/summary.txt, $OUT/outcomes.png, $OUT/build-cdf.png, $OUT/relays-up.png"
exit "$status"
