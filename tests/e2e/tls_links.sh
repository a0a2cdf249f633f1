#!/usr/bin/env bash
# Links under TLS 1.3 between Kiv nodes, with a node of the 0.0.7 kind among
# them: a testnet (an authority, three relays and a client,
# tools/kiv-testnet.sh) in which relay1, the only exit, runs with
# ModernCrypto 0:
#   - streams go through the network, and so out through relay1;
#   - every link a node opens is logged and counted by its TLS version:
#     TLS 1.3 between modern nodes, TLS 1.2 to and from relay1, and relay1
#     never opens one under TLS 1.3;
#   - openssl s_client against a modern OR port negotiates TLSv1.3 with
#     TLS_AES_128_GCM_SHA256; held to TLS 1.0 with the 0.0.7 suite it still
#     completes; against relay1 it gets TLS 1.2 at most;
#   - a reload that turns ModernCrypto off changes what new links get while
#     the links already open stay, and turning it on again brings TLS 1.3
#     back.
# Every wait is bounded; only the processes started here are stopped.
set -euo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
command -v openssl >/dev/null || { echo "openssl is not installed"; exit 1; }
testnet_scratch tls-links-e2e
show_logs() { log_tail -n 20 -e '\[(warn|err)\]|open under TLS|ModernCrypto' "$NET"/*/kiv.log; }
FAIL_HOOK=show_logs

# 1. The network. Each node has a metrics port on an address of its own
#    that nothing else in the network uses.
declare -A metrics_of
i=1
for name in auth relay1 relay2 relay3 client1; do
  addr=127.0.1.$i
  metrics_of[$name]=$addr:$(free_port "$addr")
  printf -v "KIV_TESTNET_CONF_$name" 'MetricsPort %s' "${metrics_of[$name]}"
  export "KIV_TESTNET_CONF_$name"
  i=$((i + 1))
done
KIV_TESTNET_CONF_relay1+=$'\nModernCrypto 0'
testnet start -n 3 -e 1 -c 1 -p 5 -w 150 -k "$KIV" -d "$NET" >"$work/net.out" 2>&1 ||
  { cat "$work/net.out"; fail "the network did not form"; }
socks=$(net_get "$NET" client1 socks)
wait_text 90 "$NET/client1/kiv.log" "Kiv has successfully opened a circuit" ||
  fail "the client opened no circuit"

# 2. Streams through the network, out through relay1.
mkdir -p "$work/www"
head -c 2000000 /dev/urandom >"$work/www/file"
web_serve "$work/www" "$work/http.log" || fail "the web server did not start"
for i in 1 2 3 4 5; do
  curl -sf --max-time 60 --socks5-hostname "127.0.0.1:$socks" -o "$work/got" \
    "http://localhost:$WEB_PORT/file" || fail "download $i through the network failed"
  cmp -s "$work/www/file" "$work/got" || fail "download $i differs"
done
metric() {  # NODE NAME{LABELS}: the value of one sample of NODE's scrape
  curl -sf --max-time 10 "http://${metrics_of[$1]}/metrics" |
    awk -v s="$2" '$1 == s { print $2; found = 1 } END { if (!found) print 0 }'
}
exited=$(metric relay1 'kiv_bytes_read_total{kind="edge"}')
((exited >= 10000000)) || fail "relay1 read $exited bytes from destinations, less than the downloads"
echo "streams: 5 downloads of 2 MB through the network; relay1, the exit, read $exited bytes from the web server"

# 3. Links by TLS version, as each node logs them and counts them.
link_lines() { grep -h "open under TLS" "$NET/$1/kiv.log" | sed 's/^.*\] //'; }
# Every pair of routers links within a period or two.
all_linked() {
  local n peer
  for n in auth relay2 relay1 relay3; do
    for peer in auth relay2 relay1 relay3; do
      [[ $n == "$peer" ]] || link_lines "$n" | grep -q "^Link with $peer " || return 1
    done
  done
}
wait_until 60 all_linked || fail "the routers did not all link to each other"
for n in auth relay2 relay3; do
  for peer in auth relay2 relay3; do
    [[ $n == "$peer" ]] && continue
    link_lines "$n" | grep -q "^Link with $peer (.*) open under TLS 1.3\.$" ||
      fail "$n opened no TLS 1.3 link with $peer"
  done
  link_lines "$n" | grep -q "^Link with relay1 (.*) open under TLS 1.2\.$" ||
    fail "$n opened no TLS 1.2 link with relay1"
  if link_lines "$n" | grep "^Link with relay1 " | grep -v "under TLS 1.2\.$"; then
    fail "$n linked to relay1 under another version than TLS 1.2"
  fi
done
if link_lines relay1 | grep -v "under TLS 1.2\.$"; then fail "relay1 opened a link that is not TLS 1.2"; fi
for n in auth relay2 relay1 relay3; do
  # The counters agree with the log (read between two scrapes, as a
  # client's link may open meanwhile).
  for v in 1.3 1.2; do
    first=$(metric "$n" "kiv_links_opened_total{tls=\"$v\"}")
    logged=$(link_lines "$n" | grep -c "under TLS $v\.$" || true)
    second=$(metric "$n" "kiv_links_opened_total{tls=\"$v\"}")
    ((first <= logged && logged <= second)) ||
      fail "$n counts $first..$second links opened under TLS $v but logged $logged"
  done
  v12=$(metric "$n" 'kiv_links_opened_total{tls="1.2"}')
  v13=$(metric "$n" 'kiv_links_opened_total{tls="1.3"}')
  echo "$n: links opened under TLS 1.3 $v13, under TLS 1.2 $v12"
  if [[ $n == relay1 ]]; then
    ((v13 == 0 && v12 >= 3)) || fail "relay1 counts $v13 TLS 1.3 and $v12 TLS 1.2 links"
  else
    ((v13 >= 2 && v12 >= 1)) || fail "$n counts $v13 TLS 1.3 and $v12 TLS 1.2 links"
  fi
done

# 4. The openssl tool from outside: what it prints of the session.
sclient() {  # ADDRESS:PORT ARGS...
  local target=$1
  shift
  timeout 20 openssl s_client -connect "$target" "$@" </dev/null 2>&1 || true
}
or_of() { echo "$(net_get "$NET" "$1" addr):$(net_get "$NET" "$1" or)"; }
out=$(sclient "$(or_of relay2)")
grep -q "^New, TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256$" <<<"$out" ||
  { echo "$out"; fail "s_client did not get TLSv1.3 with TLS_AES_128_GCM_SHA256 from relay2"; }
grep -q "^Server Temp Key: X25519" <<<"$out" || fail "relay2's key exchange was not X25519"
out=$(sclient "$(or_of relay2)" -tls1 -cipher 'DHE-RSA-AES128-SHA@SECLEVEL=0')
grep -q "Protocol  : TLSv1$" <<<"$out" && grep -q "Cipher    : DHE-RSA-AES128-SHA$" <<<"$out" ||
  { echo "$out"; fail "s_client held to TLS 1.0 with DHE-RSA-AES128-SHA did not complete with relay2"; }
# relay1 as the tool finds it by default: TLS 1.2 (whose 1024-bit group the
# tool then refuses at its default security level) ...
out=$(sclient "$(or_of relay1)")
grep -q "Protocol  : TLSv1.2$" <<<"$out" || { echo "$out"; fail "relay1 did not answer TLS 1.2"; }
if grep -q "TLSv1.3" <<<"$out"; then fail "relay1 spoke TLS 1.3"; fi
# ... and the 0.0.7 handshake once the tool accepts it.
out=$(sclient "$(or_of relay1)" -cipher 'DEFAULT:@SECLEVEL=0')
grep -q "Protocol  : TLSv1.2$" <<<"$out" && grep -q "Cipher    : DHE-RSA-AES128-SHA$" <<<"$out" &&
  grep -q "^Server Temp Key: DH, 1024 bits$" <<<"$out" ||
  { echo "$out"; fail "relay1's handshake was not the 0.0.7 one"; }
echo "s_client: relay2 TLSv1.3 with TLS_AES_128_GCM_SHA256 over X25519; TLSv1 with DHE-RSA-AES128-SHA still completes; relay1 TLSv1.2 with DHE-RSA-AES128-SHA on a 1024-bit group"

# 5. A reload turns ModernCrypto off at relay3: new links get TLS 1.2 at
#    most, the open ones stay. Then on again.
open_by_version() {  # NODE: its status block's line of open links by version
  local lines
  lines=$(grep -c "Status: open links by TLS version" "$NET/$1/kiv.log" || true)
  net_signal "$NET" "$1" USR1
  wait_until 10 eval "(( \$(grep -c 'Status: open links by TLS version' '$NET/$1/kiv.log') > $lines ))" ||
    fail "$1 logged no status block"
  grep "Status: open links by TLS version" "$NET/$1/kiv.log" | tail -n 1 | sed 's/^.*version: //'
}
reload() {  # NODE TEXT: sends HUP and waits for TEXT in its log
  local before
  before=$(grep -c "Configuration reloaded" "$NET/$1/kiv.log" || true)
  net_signal "$NET" "$1" HUP
  wait_until 20 eval "(( \$(grep -c 'Configuration reloaded' '$NET/$1/kiv.log') > $before ))" ||
    fail "$1 did not reload"
  grep -q "$2" "$NET/$1/kiv.log" || fail "$1 did not log '$2'"
}
# relay3's links with auth and relay2 are TLS 1.3 ones.
tls13_open() { [[ $1 =~ ^1\.3\ ([0-9]+), ]] && ((BASH_REMATCH[1] >= 2)); }
before=$(open_by_version relay3)
tls13_open "$before" || fail "relay3 holds fewer than two TLS 1.3 links before the reload: $before"
log_lines=$(wc -l <"$NET/relay3/kiv.log")
echo "ModernCrypto 0" >>"$NET/relay3/kivrc"
reload relay3 "ModernCrypto is now 0: new links offer TLS 1.2 at most; open links keep theirs."
out=$(sclient "$(or_of relay3)" -cipher 'DEFAULT:@SECLEVEL=0')
grep -q "Protocol  : TLSv1.2$" <<<"$out" && grep -q "Cipher    : DHE-RSA-AES128-SHA$" <<<"$out" ||
  { echo "$out"; fail "a new link to relay3 after ModernCrypto 0 was not the 0.0.7 handshake"; }
after=$(open_by_version relay3)
tls13_open "$after" || fail "relay3's TLS 1.3 links did not stay open across the reload: $after"
if tail -n +$((log_lines + 1)) "$NET/relay3/kiv.log" | grep -E "Link with (auth|relay2) "; then
  fail "relay3 linked to auth or relay2 again after the reload"
fi
sed -i '/^ModernCrypto/d' "$NET/relay3/kivrc"
reload relay3 "ModernCrypto is now 1: new links offer TLS 1.3 at most; open links keep theirs."
out=$(sclient "$(or_of relay3)")
grep -q "^New, TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256$" <<<"$out" ||
  { echo "$out"; fail "relay3 did not offer TLS 1.3 again"; }
curl -sf --max-time 60 --socks5-hostname "127.0.0.1:$socks" -o "$work/got" \
  "http://localhost:$WEB_PORT/file" && cmp -s "$work/www/file" "$work/got" ||
  fail "a download after the reloads failed"
echo "reload: relay3's open links by TLS version '$before' before ModernCrypto 0 and '$after' after; new links TLS 1.2, then TLS 1.3 again"

for f in "$NET"/*/kiv.log; do
  if grep -E '\[err\]|Assertion|Bug\.' "$f"; then fail "$f logged a failure"; fi
done
echo "TLS links end to end: ok"
