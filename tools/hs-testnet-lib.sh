# hs-testnet-lib.sh: sourced (not run) by the hidden-service end-to-end test
# and benchmark. A network of tools/kiv-testnet.sh in $D, a local HTTP server
# and a node hosting it as a hidden service.
#
# Set before sourcing: SRC (the source tree), KIV (the kiv executable) and D
# (the network's directory). Then:
#   net ARGS...                 tools/kiv-testnet.sh ARGS -d $D
#   free_port                   a free TCP port on 127.0.0.1
#   socks_of NODE, pid_of NODE  a testnet node's SOCKS port, its PID
#   hs_start_http DOCROOT       python3's HTTP server on 127.0.0.1:$HTTP_PORT
#   hs_write_service LEVEL [LINES]  $SVC/kivrc (SVC=$D/service) for a client
#                               node with SOCKS port $SVC_SOCKS, logging at
#                               LEVEL, publishing port 80 as $HTTP_PORT, plus
#                               any extra configuration LINES
#   hs_start_service            starts it ($svc_pid)
#   hs_stop_all                 ends what these started, by PID, and stops
#                               the network
export KIV_TESTNET_DIR=$D
http_pid="" svc_pid=""
SVC=$D/service

net() { bash "$SRC/tools/kiv-testnet.sh" "$@" -d "$D"; }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
socks_of() { awk -v n="$1" '$1 == n { print $6 }' "$D/nodes"; }
pid_of() { awk -v n="$1" '$1 == n { print $7 }' "$D/nodes"; }

hs_start_http() {
  HTTP_PORT=$(free_port)
  python3 "$SRC/tools/serve-dir.py" "$HTTP_PORT" "$1" >/dev/null 2>&1 &
  http_pid=$!
}

hs_write_service() {
  mkdir -p -m 700 "$SVC"
  SVC_SOCKS=$(free_port)
  cat >"$SVC/kivrc" <<CONF
SocksPort $SVC_SOCKS
SocksBindAddress 127.0.0.1
RouterFile $D/dirservers
DirFetchPostPeriod 3
LogLevel $1
LogFile $SVC/kiv.log
HiddenServiceDir $SVC/hs
HiddenServicePort 80 127.0.0.1:$HTTP_PORT
${2:-}
CONF
}

hs_start_service() {
  (cd "$SVC" && exec "$KIV" -f "$SVC/kivrc") </dev/null >>"$SVC/stdout.log" 2>&1 &
  svc_pid=$!
}

hs_stop_all() {
  [[ -n $svc_pid ]] && kill -KILL "$svc_pid" 2>/dev/null
  [[ -n $http_pid ]] && kill -KILL "$http_pid" 2>/dev/null
  net stop >/dev/null 2>&1
}
