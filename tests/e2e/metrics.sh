#!/usr/bin/env bash
# The metrics port with the real tools: a testnet (an authority, three exit
# relays and a client, tools/kiv-testnet.sh) whose every node has a
# MetricsPort on its own loopback address, scraped once a second by a real
# Prometheus server (Debian's prometheus, which tools/install-deps.sh
# installs):
#   - every target is up, and promtool check metrics accepts each node's
#     exposition;
#   - the client's stream bytes and the exits' edge bytes rise, as
#     Prometheus sees them, during a download through the network;
#   - a request that is oversized, slow, or not GET /metrics gets its error
#     answer (or is closed), with a clear log line, and the node serves the
#     next scrape as before;
#   - a client that MetricsPolicy does not admit is refused.
# Every wait is bounded; only the processes started here are stopped.
set -euo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
command -v prometheus >/dev/null && command -v promtool >/dev/null ||
  { echo "prometheus is not installed (tools/install-deps.sh installs it)"; exit 1; }
testnet_scratch metrics-e2e
show_logs() {
  log_tail -n 10 -e '\[(warn|err)\]' "$NET"/*/kiv.log
  log_tail -n 20 "$work/prometheus.log"
}
FAIL_HOOK=show_logs

# 1. The network, then a MetricsPort for every node on its own address, taken
#    at the restart (the port is one of the options a running node keeps).
export KIV_TESTNET_CONF=$'BandwidthRate 1000000000\nBandwidthBurst 2000000000'
testnet start -n 3 -e 3 -c 1 -p 3 -w 150 -k "$KIV" -d "$NET" >"$work/net.out" 2>&1 ||
  { cat "$work/net.out"; fail "the network did not form"; }
targets=()
declare -A metrics_of
while read -r name _ addr _; do
  port=$(free_port "$addr")
  echo "MetricsPort $addr:$port" >>"$NET/$name/kivrc"
  metrics_of[$name]=$addr:$port
  targets+=("'$addr:$port'")
done < <(net_nodes "$NET")
# shellcheck disable=SC2046
testnet restart $(net_nodes "$NET" | awk '{print $1}') -d "$NET" >"$work/restart.out" 2>&1 ||
  { cat "$work/restart.out"; fail "the nodes did not restart with their metrics ports"; }
for name in "${!metrics_of[@]}"; do
  wait_port 20 "${metrics_of[$name]#*:}" "${metrics_of[$name]%:*}" || fail "$name opened no metrics port"
done
socks=$(net_get "$NET" client1 socks)
wait_text 90 "$NET/client1/kiv.log" "Kiv has successfully opened a circuit" ||
  fail "the client opened no circuit after the restart"

# 2. promtool accepts every node's exposition.
for name in "${!metrics_of[@]}"; do
  curl -sf --max-time 10 "http://${metrics_of[$name]}/metrics" >"$work/$name.prom" ||
    fail "no answer from $name's metrics port"
  promtool check metrics <"$work/$name.prom" >"$work/$name.lint" 2>&1 ||
    { cat "$work/$name.lint"; fail "promtool check metrics refused $name's exposition"; }
done
echo "promtool check metrics: every node's exposition passes ($(grep -c '^# TYPE' "$work/client1.prom") families)"

# 3. A real Prometheus scrapes them all every second.
pport=$(free_port)
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: kiv
    static_configs:
      - targets: [$(IFS=,; echo "${targets[*]}")]
EOF
proc_start "$work/prometheus.log" prometheus --config.file="$work/prometheus.yml" \
  --storage.tsdb.path="$work/tsdb" --web.listen-address="127.0.0.1:$pport"
wait_port 30 "$pport" || fail "prometheus did not start"
# query EXPRESSION: the values of an instant query, one "instance value" a line.
query() {
  curl -sf --max-time 5 --data-urlencode "query=$1" "http://127.0.0.1:$pport/api/v1/query" |
    python3 -c 'import json,sys
for r in json.load(sys.stdin)["data"]["result"]:
    print(r["metric"].get("instance", ""), r["value"][1])'
}
all_up() { [[ $(query 'up == 1' | wc -l) -eq ${#targets[@]} ]]; }
wait_until 60 all_up || { query up; fail "not every target is up for Prometheus"; }
echo "prometheus: all ${#targets[@]} targets up"

# 4. Counters rise during a download through the network.
mkdir -p "$work/www"
head -c 20000000 /dev/urandom >"$work/www/big"
web_serve "$work/www" "$work/http.log" || fail "the web server did not start"
client=${metrics_of[client1]}
# What the client wrote to the application, and what the exits read from the
# web server.
edge_read() { query "kiv_bytes_written_total{kind=\"edge\",instance=\"$client\"}" | awk '{print $2}'; }
sleep 2
before=$(edge_read)
curl -sf --max-time 120 --socks5-hostname "127.0.0.1:$socks" -o "$work/big.got" \
  "http://localhost:$WEB_PORT/big" || fail "the download through the network failed"
cmp -s "$work/www/big" "$work/big.got" || fail "the download differs"
risen() { [[ $(edge_read) -ge $((before + 20000000)) ]]; }
wait_until 20 risen || fail "the client's edge bytes did not rise by the download (before $before, now $(edge_read))"
exits_total() { query 'sum(kiv_bytes_read_total{kind="edge",instance!~"127.0.0.1:.*"})' | awk '{print $NF}'; }
exits_risen() { [[ $(exits_total) -ge 20000000 ]]; }
wait_until 20 exits_risen || fail "the exits' edge bytes did not rise: $(exits_total)"
streams=$(query "kiv_streams_opened_total{instance=\"$client\"}" | awk '{print $2}')
[[ $streams -ge 1 ]] || fail "no stream counted as opened"
echo "prometheus: during a 20 MB download the bytes the client wrote to its application rose from $before to $(edge_read); the exits read $(exits_total)"

# 5. Bad requests get their answer and a log line; the next scrape is served.
relay=${metrics_of[relay1]}
raw() {  # python3 script body with s, the connection to relay1's metrics port
  python3 - "${relay%:*}" "${relay#*:}" "$1" <<'PY'
import socket, sys, time
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=20)
exec(sys.argv[3])
PY
}
answer_of() {  # what to send: prints the status line of the answer
  raw "s.sendall($1)
data = b''
while True:
    c = s.recv(65536)
    if not c: break
    data += c
print(data.split(b'\r\n')[0].decode())"
}
status=$(answer_of "b'A' * 10000") || true
[[ $status == "HTTP/1.0 413 Request Entity Too Large" ]] || fail "oversized request answered '$status'"
status=$(answer_of "b'POST /metrics HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi'") || true
[[ $status == "HTTP/1.0 405 Method Not Allowed" ]] || fail "POST answered '$status'"
status=$(answer_of "b'GET /debug HTTP/1.0\r\n\r\n'") || true
[[ $status == "HTTP/1.0 404 Not Found" ]] || fail "another path answered '$status'"
# A slow client: half a request, then nothing; it is closed within 10 s or so.
start_s=$(date +%s)
raw "s.sendall(b'GET /met')
assert s.recv(10) == b'', 'a slow client got an answer'" || fail "the slow client was not closed"
took=$(($(date +%s) - start_s))
((took >= 9 && took <= 15)) || fail "the slow client was closed after $took s"
relay_log=$NET/relay1/kiv.log
for line in "sent a request longer than 4096 bytes; answering 413" \
  "used a method other than GET; answering 405" "asked for a path other than /metrics; answering 404" \
  "took more than 10 seconds to send its request; closing"; do
  grep -q "$line" "$relay_log" || fail "relay1 did not log '$line'"
done
scrape=$(curl -sf --max-time 10 "http://$relay/metrics") || fail "relay1 serves no scrape after the bad requests"
grep -q '^kiv_links{state="open"} [1-9]' <<<"$scrape" || fail "relay1's scrape after the bad requests shows no open link"
net_alive "$NET" relay1 || fail "relay1 died"
echo "bad requests: 413, 405, 404 answered, a slow client closed after $took s, each logged; relay1 still serves"

# 6. Only loopback by default: a node's metrics port on 127.0.0.11 refuses a
#    client that MetricsPolicy does not admit (here: every address but one).
echo "MetricsPolicy accept 127.0.0.99" >>"$NET/relay2/kivrc"
net_signal "$NET" relay2 HUP
wait_text 20 "$NET/relay2/kiv.log" "Configuration reloaded." || fail "relay2 did not reload"
refused=$(curl -s --max-time 5 "http://${metrics_of[relay2]}/metrics" || true)
if grep -q kiv_info <<<"$refused"; then fail "relay2 served a client its MetricsPolicy refuses"; fi
grep -q "MetricsPolicy does not allow it" "$NET/relay2/kiv.log" || fail "relay2 did not log the refusal"
echo "MetricsPolicy: a refused client gets nothing, with a log line"

for f in "$NET"/*/kiv.log; do
  if grep -E '\[err\]|Assertion|Bug\.' "$f"; then fail "$f logged a failure"; fi
done
echo "metrics end to end: ok"
