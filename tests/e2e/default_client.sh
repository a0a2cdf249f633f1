#!/usr/bin/env bash
# A client started with no bandwidth lines does not throttle itself: the
# bandwidth limits are a relay operator's, not a client's. On a testnet of
# an authority and three exit relays (rates raised, tools/kiv-testnet.sh),
# two clients of this script's own, one with no BandwidthRate or
# BandwidthBurst and one with both raised, download the same 30 MB file in
# turn, three times each (each client first in turn). The default
# configuration's rate (800,000 bytes/s) with its 10 MB burst would empty
# the plain client's bucket on its first download: its metrics must show
# that it never stopped reading for an empty bucket
# (kiv_read_pauses_total 0). The speeds of the two clients (best of three)
# are printed as a figure, not judged: on a shared machine they say more
# about the neighbours than about the client. Every wait is bounded; only
# the processes started here are stopped.
set -euo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
testnet_scratch default-client-e2e -s KILL
show_logs() { log_tail -n 10 -e '\[(warn|err)\]' "$NET"/*/kiv.log "$work"/*/kiv.log; }
FAIL_HOOK=show_logs

RATES=$'BandwidthRate 1000000000\nBandwidthBurst 2000000000'
KIV_TESTNET_CONF=$RATES testnet start -n 3 -e 3 -c 0 -p 3 -w 150 -k "$KIV" -d "$NET" >"$work/net.out" 2>&1 ||
  { cat "$work/net.out"; fail "the network did not form"; }

mkdir -p "$work/www"
head -c 30000000 /dev/urandom >"$work/www/big"
web_serve "$work/www" "$work/http.log" || fail "the web server did not start"
url="http://127.0.0.1:$WEB_PORT/big"

declare -A socks metrics
start_client() {  # name extra-lines
  local dir=$work/$1
  mkdir -p -m 700 "$dir"
  socks[$1]=$(free_port)
  metrics[$1]=$(free_port)
  cat >"$dir/kivrc" <<EOF
SocksPort ${socks[$1]}
MetricsPort 127.0.0.1:${metrics[$1]}
SocksBindAddress 127.0.0.1
RouterFile $NET/dirservers
DirFetchPostPeriod 3
ExcludeNodes auth
$2
LogLevel info
LogFile $dir/kiv.log
EOF
  proc_start -C "$dir" "$dir/stdout.log" "$KIV" -f "$dir/kivrc"
}
start_client plain ""
start_client raised "$RATES"
for c in plain raised; do
  wait_text 60 "$work/$c/kiv.log" "Kiv has successfully opened a circuit" || fail "the $c client built no circuit"
done

SPEED=0
speed() {  # client: SPEED becomes the bytes per second of one download
  local out
  out=$(curl -s --max-time 60 -o /dev/null -w '%{size_download} %{speed_download}' \
    --socks5 "127.0.0.1:${socks[$1]}" "$url") || fail "the $1 client's download failed ($out)"
  [ "${out%% *}" = 30000000 ] || fail "the $1 client's download came back with ${out%% *} bytes"
  SPEED=${out#* }
}
best_plain=0 best_raised=0
for round in 1 2 3; do
  # Each goes first in turn: neither always meets the other's wake.
  if ((round % 2)); then
    speed raised; r=$SPEED
    speed plain; p=$SPEED
  else
    speed plain; p=$SPEED
    speed raised; r=$SPEED
  fi
  echo "round $round: raised $r B/s, plain $p B/s"
  best_raised=$(awk -v a="$best_raised" -v b="$r" 'BEGIN { print (b > a ? b : a) }')
  best_plain=$(awk -v a="$best_plain" -v b="$p" 'BEGIN { print (b > a ? b : a) }')
done
awk -v p="$best_plain" -v r="$best_raised" 'BEGIN { printf "plain / raised (best of three, a figure): %.2f\n", p / r }'
pauses() {  # client: its kiv_read_pauses_total
  curl -sf --max-time 10 "http://127.0.0.1:${metrics[$1]}/metrics" |
    awk '$1 == "kiv_read_pauses_total" { print $2; found = 1 } END { exit !found }'
}
p=$(pauses plain) || fail "no kiv_read_pauses_total from the plain client's metrics port"
[ "$p" = 0 ] || fail "a client with no bandwidth lines stopped reading $p times for an empty bandwidth bucket"
echo "the plain client never paused on a bandwidth bucket (raised: $(pauses raised) pauses)"
finish
