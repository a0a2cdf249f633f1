#!/usr/bin/env bash
# A testnet with three directory authorities (tools/kiv-testnet start -a 3):
# auth, auth2 and auth3 each on an address of their own; every node's router
# file names all three as directory servers; each authority approves every
# router and its signed directory lists every router as running (every
# router uploads to each); status and map show the three; and a page comes
# back through the client.
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
testnet_scratch authorities-e2e
show_logs() { log_tail -n 8 -e '\[(warn|err)\]' "$NET"/*/kiv.log; }
FAIL_HOOK=show_logs

testnet start -a 3 -n 3 -e 2 -c 1 -p 3 -w 150 -k "$KIV" -d "$NET" >"$work/start.out" 2>&1 ||
  { cat "$work/start.out"; fail "the network did not form"; }
grep -q '^Started 3 authorities, 3 relay(s)' "$work/start.out" || fail "start did not say it started 3 authorities"

# 1. Three authorities, each on its own address; six routers in all.
[[ $(net_nodes "$NET" authority | awk '{ printf "%s/%s ", $1, $3 }') == \
  "auth/127.0.0.10 auth2/127.0.0.9 auth3/127.0.0.8 " ]] || fail "the authorities are $(net_nodes "$NET" authority)"
mapfile -t ROUTERS < <(net_nodes "$NET" routers | awk '{ print $1 }')
((${#ROUTERS[@]} == 6)) || fail "${#ROUTERS[@]} routers"

# 2. Every node's router file names the three authorities, with their
# directory ports.
while read -r name _; do
  file=$(awk '$1 == "RouterFile" { print $2; exit }' "$NET/$name/kivrc")
  [[ -n $file ]] || fail "$name has no router file"
  for a in auth auth2 auth3; do
    grep -Eq "^router $a $(net_get "$NET" "$a" addr) $(net_get "$NET" "$a" or) 0 $(net_get "$NET" "$a" dir)\$" "$file" ||
      fail "$name's router file ($file) does not name $a as a directory server"
  done
done < <(net_nodes "$NET")

# 3. Each authority approves every router and lists every one as running.
for a in auth auth2 auth3; do
  for r in "${ROUTERS[@]}"; do
    grep -q "^$r " "$NET/$a/data/approved-routers" || fail "$a does not approve $r"
  done
  running=" $(curl -s -0 --max-time 10 "http://$(net_get "$NET" "$a" addr):$(net_get "$NET" "$a" dir)/" |
    sed -n 's/^running-routers //p') "
  for r in "${ROUTERS[@]}"; do
    [[ $running == *" $r "* ]] || fail "$a's directory does not list $r as running (it lists:$running)"
  done
done
echo "three authorities, each listing all six routers as running"

# 4. status and map show them.
testnet status -d "$NET" >"$work/status" || fail "status failed"
[[ $(grep -cE '^auth[23]? +authority .* running yes, running ' "$work/status") -eq 3 ]] ||
  { cat "$work/status"; fail "status does not show three running authorities"; }
testnet map -d "$NET" -o "$work/map" >/dev/null 2>&1 || fail "map failed"
[[ $(grep -c 'shape=doubleoctagon' "$work/map.dot") -eq 3 ]] || fail "the map does not show three authorities"

# 5. A page through the client.
mkdir -p "$work/www"
echo "through a network of three authorities" >"$work/www/index.html"
web_serve "$work/www" || fail "the web server did not start"
page() { curl -s --max-time 30 --socks5-hostname "127.0.0.1:$(net_get "$NET" client1 socks)" "http://127.0.0.1:$WEB_PORT/"; }
[[ $(page) == "through a network of three authorities" ]] || fail "no page through the client"
echo "authorities: ok"
