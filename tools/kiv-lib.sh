# shellcheck shell=bash disable=SC2034 # (variables set here are for the scripts)
# kiv-lib.sh: the shell functions Kiv's scripts, benchmarks and end-to-end
# tests share. Sourced, never run:
#
#   source "$(dirname "${BASH_SOURCE[0]}")/kiv-lib.sh"          # from tools/
#   source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"  # tests/e2e/
#
# Plain bash, safe under set -u, set -e and pipefail. It sets no options and
# no traps of its own, except where a script asks for one (testnet_scratch).

KIV_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
KIV_SRC=$(dirname "$KIV_LIB_DIR")
KIV_PIDS=()      # what proc_start started and proc_stop has not stopped yet
PROC_PID=""      # the last process proc_start started
KIV_FAILURES=()  # the messages of the failed checks so far

_kiv_now() { echo "${EPOCHREALTIME/[.,]/}"; }  # microseconds

# usage_exit: prints the comment block at the top of the running script (its
# usage text, without the '#'s) and exits with status 2.
usage_exit() {
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 2
}

# --- ports --------------------------------------------------------------------

# free_port [ADDRESS]: prints a TCP port that is free on ADDRESS (default
# 127.0.0.1) now; whoever binds it next gets it.
free_port() {
  python3 -c 'import socket,sys; s=socket.socket(); s.bind((sys.argv[1],0)); print(s.getsockname()[1]); s.close()' \
    "${1:-127.0.0.1}"
}

# port_taken PORT [ADDRESS]: true when PORT on ADDRESS (default 127.0.0.1)
# cannot be bound the way kiv binds it (with address reuse, so connections
# of an earlier run still in TIME_WAIT do not count).
port_taken() {
  python3 - "$1" "${2:-127.0.0.1}" <<'EOF'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind((sys.argv[2], int(sys.argv[1])))
except OSError:
    sys.exit(0)
sys.exit(1)
EOF
}

# --- bounded waits ------------------------------------------------------------
# Each tries at once, then every WAIT_STEP seconds (default 0.2) until it
# holds or SECONDS (a whole number) have passed. On time-out it returns 1 and says on stderr
# what it waited for, unless -q (for waits whose time-out is an answer, not
# a fault).

# wait_until [-q] SECONDS COMMAND...: waits until COMMAND succeeds.
wait_until() {
  local quiet=0
  if [[ ${1:-} == -q ]]; then quiet=1; shift; fi
  local seconds=$1 until
  shift
  until=$(($(_kiv_now) + seconds * 1000000))
  until "$@"; do
    if (($(_kiv_now) >= until)); then
      ((quiet)) || echo "gave up after $seconds s waiting for: $*" >&2
      return 1
    fi
    sleep "${WAIT_STEP:-0.2}"
  done
  return 0
}

# wait_file [-q] SECONDS FILE: waits until FILE exists and is not empty.
wait_file() {
  local q=()
  if [[ ${1:-} == -q ]]; then q=(-q); shift; fi
  wait_until "${q[@]}" "$1" test -s "$2"
}

# wait_text [-q] SECONDS FILE PATTERN: waits until a line of FILE matches the
# basic regular expression PATTERN (as grep takes it).
wait_text() {
  local q=()
  if [[ ${1:-} == -q ]]; then q=(-q); shift; fi
  wait_until "${q[@]}" "$1" grep -qs -- "$3" "$2"
}

# wait_port [-q] SECONDS PORT [ADDRESS]: waits until something accepts TCP
# connections on PORT of ADDRESS (default 127.0.0.1).
wait_port() {
  local q=()
  if [[ ${1:-} == -q ]]; then q=(-q); shift; fi
  wait_until "${q[@]}" "$1" _kiv_connects "${3:-127.0.0.1}" "$2"
}
_kiv_connects() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

# --- failures -----------------------------------------------------------------

# fail MESSAGE...: records a failed check and prints "FAIL: MESSAGE". Then,
# unless FAIL_CONTINUE=1 (scripts that go on to report every problem), it
# runs the command in FAIL_HOOK, if any (to show logs, say), and exits 1.
fail() {
  echo "FAIL: $*"
  KIV_FAILURES+=("$*")
  [[ ${FAIL_CONTINUE:-0} == 1 ]] && return 0
  [[ -z ${FAIL_HOOK:-} ]] || $FAIL_HOOK
  exit 1
}

# finish [MESSAGE]: the end of a script that uses FAIL_CONTINUE=1: with
# failed checks, prints how many and which, runs FAIL_HOOK and exits 1;
# otherwise prints MESSAGE and exits 0.
finish() {
  if ((${#KIV_FAILURES[@]} > 0)); then
    echo "${#KIV_FAILURES[@]} check(s) failed:"
    printf '  %s\n' "${KIV_FAILURES[@]}"
    [[ -z ${FAIL_HOOK:-} ]] || $FAIL_HOOK
    exit 1
  fi
  [[ $# -eq 0 ]] || echo "$*"
  exit 0
}

# log_tail [-n LINES] [-e REGEX] FILE...: for each FILE that exists, a
# "---- FILE" line and its last LINES lines (default 20), or the last LINES
# of the lines matching the extended REGEX.
log_tail() {
  local lines=20 regex="" f
  while [[ ${1:-} == -n || ${1:-} == -e ]]; do
    if [[ $1 == -n ]]; then lines=$2; else regex=$2; fi
    shift 2
  done
  for f in "$@"; do
    [[ -f $f ]] || continue
    echo "---- $f"
    if [[ -n $regex ]]; then
      grep -E -- "$regex" "$f" | tail -n "$lines" || true
    else
      tail -n "$lines" "$f" || true
    fi
  done
  return 0
}

# node_failure DIR NAME WHY: says that node NAME of the network in DIR WHY
# (for instance "exited during start-up"), with the end of its log and of
# its terminal output, indented.
node_failure() {
  local d=$1/$2
  echo ""
  if [[ -s $d/kiv.log ]]; then
    echo "FAILED: $2 $3. The end of its log:"
    tail -n 25 "$d/kiv.log" | sed 's/^/    /' || true
  else
    echo "FAILED: $2 $3 before it opened its log file."
  fi
  if [[ -s $d/stdout.log ]]; then
    echo "  and of its terminal output:"
    tail -n 10 "$d/stdout.log" | sed 's/^/    /' || true
  fi
  return 0
}

# --- processes ----------------------------------------------------------------

# proc_start [-C DIR] [-i INPUT] [-e ERRORS] LOG COMMAND...: starts COMMAND
# in the background, in DIR (default here), reading INPUT (default
# /dev/null; "-" for this function's own input, such as a here-document
# given to it), its output appended to LOG and its errors too, or to ERRORS
# when given. Sets PROC_PID and records it for proc_stop. Call it directly,
# not inside $(...), or the record is lost.
proc_start() {
  local dir=. input=/dev/null errors=""
  while [[ ${1:-} == -[Cie] ]]; do
    case $1 in
      -C) dir=$2 ;;
      -i) input=$2 ;;
      -e) errors=$2 ;;
    esac
    shift 2
  done
  local log=$1
  shift
  [[ -n $errors ]] || errors=$log
  if [[ $input == - ]]; then
    (cd "$dir" && exec "$@") <&0 >>"$log" 2>>"$errors" &
  else
    (cd "$dir" && exec "$@") <"$input" >>"$log" 2>>"$errors" &
  fi
  PROC_PID=$!
  KIV_PIDS+=("$PROC_PID")
}

# proc_alive PID: true while PID runs (an ended process not reaped yet does
# not count).
proc_alive() {
  local stat
  stat=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ -n $stat && $stat != Z* ]]
}

# proc_stop [-s SIGNAL] [PID...]: stops the given processes (all of them
# without PIDs) among those proc_start recorded and that are still children
# of this shell, so a PID the system gave to someone else is never
# signalled: SIGNAL (default TERM), up to 5 s to end, then KILL. Reaps them
# and forgets them.
# shellcheck disable=SC2120 # (without arguments: every recorded process)
proc_stop() {
  local sig=TERM p q i
  if [[ ${1:-} == -s ]]; then sig=$2; shift 2; fi
  local targets=("$@")
  ((${#targets[@]} > 0)) || targets=("${KIV_PIDS[@]}")
  local ours=()
  for p in "${targets[@]}"; do
    for q in "${KIV_PIDS[@]}"; do
      if [[ $p == "$q" ]]; then
        [[ $(ps -o ppid= -p "$p" 2>/dev/null | tr -d ' ') == "$$" ]] && ours+=("$p")
        break
      fi
    done
  done
  # (Quiet: bash would report each child a signal ended when it reaps it.)
  {
    for p in "${ours[@]}"; do kill -"$sig" "$p" || true; done
    for p in "${ours[@]}"; do
      for ((i = 0; i < 50; i++)); do
        proc_alive "$p" || break
        sleep 0.1
      done
      proc_alive "$p" && { kill -KILL "$p" || true; }
      wait "$p" || true
    done
  } 2>/dev/null
  local left=()
  for q in "${KIV_PIDS[@]}"; do
    for p in "${targets[@]}"; do [[ $p == "$q" ]] && continue 2; done
    left+=("$q")
  done
  KIV_PIDS=("${left[@]}")
  return 0
}

# proc_wait PID [SECONDS]: waits at most SECONDS (default 60) for PID, which
# proc_start started, to end, and returns its exit status; 124 when it still
# runs then. An ended process is forgotten.
proc_wait() {
  local rc=0 q left=()
  { wait_until -q "${2:-60}" _kiv_ended "$1"; } 2>/dev/null || return 124
  wait "$1" 2>/dev/null || rc=$?
  for q in "${KIV_PIDS[@]}"; do [[ $q == "$1" ]] || left+=("$q"); done
  KIV_PIDS=("${left[@]}")
  return "$rc"
}
_kiv_ended() { ! proc_alive "$1"; }

# --- a testnet's nodes (tools/kiv-testnet) -----------------------------------

# slow_download SOCKS_PORT URL FILE: starts curl fetching URL through the
# SOCKS port at 2 MB/s into FILE (at most 120 s) and waits up to 30 s for its
# first bytes; DL_PID is curl's pid. Returns 1 when nothing arrived.
slow_download() {
  proc_start /dev/null curl -s --max-time 120 --limit-rate 2M --socks5 "127.0.0.1:$1" -o "$3" "$2"
  DL_PID=$PROC_PID
  wait_file 30 "$3"
}

# last_route CLIENT_LOG: the route of the last three-hop circuit the client
# sent a stream's request on, as its log names it ("circ (length 3, exit
# E): A(open) B(open) E(open)"); empty when there is none.
last_route() {
  grep "Address/port sent" -B2 "$1" | grep -o "circ (length 3, exit [a-z0-9]*): .*" | tail -n 1 || true
}

# middle_of ROUTE: the nickname of the middle hop of a route from last_route.
middle_of() { awk '{print $7}' <<<"$1" | sed 's/(.*//'; }

# testnet ARGS...: runs the launcher, tools/kiv-testnet, with ARGS.
testnet() { python3 "$KIV_LIB_DIR/kiv-testnet" "$@"; }

# testnet_scratch NAME [PROC_STOP_ARGS...]: the scratch space of a script
# that runs a testnet. Sets `work` (a new directory named after NAME) and
# `NET` ($work/net), and traps EXIT to stop the processes the script started
# (proc_stop with PROC_STOP_ARGS), stop the testnet and remove `work`, which
# is kept (and named) when KEEP is set.
testnet_scratch() {
  work=$(mktemp -d -t "kiv-$1.XXXXXX")
  NET=$work/net
  shift
  _KIV_SCRATCH_STOP=("$@")
  trap _kiv_scratch_cleanup EXIT
}
_kiv_scratch_cleanup() {
  proc_stop "${_KIV_SCRATCH_STOP[@]}"
  testnet stop -d "$NET" >/dev/null 2>&1 || true
  if [[ -n ${KEEP:-} ]]; then
    echo "kept $work ${_KIV_SCRATCH_MEM:-}"
  else
    rm -rf "$work" ${_KIV_SCRATCH_MEM:+"$_KIV_SCRATCH_MEM"}
  fi
}

# report_dirs NAME: the directories of a long run whose files are kept: DIR
# (the one given, else a new one named after NAME), NET ($DIR/net) and OUT
# (the one given, else $DIR/report), made if missing; KIV made absolute.
report_dirs() {
  KIV=$(realpath "$KIV")
  DIR=${DIR:-$(mktemp -d "/tmp/kiv-$1.XXXXXX")}
  mkdir -p "$DIR"
  DIR=$(realpath "$DIR")
  NET=$DIR/net
  OUT=${OUT:-$DIR/report}
  mkdir -p "$OUT"
}

# scratch_in_memory VAR NAME: after testnet_scratch, sets VAR to a new
# directory for large files a benchmark serves: in memory where a memory file
# system is writable (a freshly written file of hundreds of MB is otherwise
# written back to the disk during the measurement, and the nodes' log writes
# wait behind it), else $work/NAME. The scratch clean-up removes it.
scratch_in_memory() {
  local dir
  if [[ -d /dev/shm && -w /dev/shm ]]; then
    dir=$(mktemp -d "/dev/shm/kiv-$2.XXXXXX")
    _KIV_SCRATCH_MEM=$dir
  else
    dir=$work/$2
    mkdir -p "$dir"
  fi
  printf -v "$1" '%s' "$dir"
}

# net_nodes DIR [WHICH]: the nodes of the testnet in DIR, one a line:
#   name role address or_port dir_port socks_port pid
# (role: authority, exit, relay, client or service; an unused port is 0, the
# pid of a node not started yet is -). WHICH keeps those whose name or role
# it is; "routers" keeps every node with an OR port. Returns 1 when DIR
# holds no network.
net_nodes() {
  local which=${2:-} name role addr orp dirp socksp pid
  [[ -f $1/nodes ]] || return 1
  while read -r name role addr orp dirp socksp pid; do
    [[ -n $name ]] || continue
    case $which in
      "" | "$name" | "$role") ;;
      routers) [[ $orp != 0 ]] || continue ;;
      *) continue ;;
    esac
    echo "$name $role $addr $orp $dirp $socksp $pid"
  done <"$1/nodes"
  return 0
}

# net_get DIR NODE FIELD: one field of the first node named NODE (or whose
# role is NODE): name, role, addr, or, dir, socks or pid. Returns 1 when
# there is no such node.
net_get() {
  local name role addr orp dirp socksp pid
  read -r name role addr orp dirp socksp pid < <(net_nodes "$1" "$2") || return 1
  case $3 in
    name) echo "$name" ;;
    role) echo "$role" ;;
    addr) echo "$addr" ;;
    or) echo "$orp" ;;
    dir) echo "$dirp" ;;
    socks) echo "$socksp" ;;
    pid) echo "$pid" ;;
    *) return 1 ;;
  esac
}

# node_running DIR NAME PID: true when PID is alive and runs node NAME of the
# testnet in DIR (its command line names DIR/NAME/kivrc), so a PID since
# reused by another program never counts.
node_running() {
  local cmd
  [[ $3 =~ ^[0-9]+$ ]] || return 1
  cmd=$(tr '\0' ' ' 2>/dev/null <"/proc/$3/cmdline") || return 1
  [[ $cmd == *"$1/$2/kivrc"* ]]
}

# net_alive DIR NAME: true while node NAME of the testnet in DIR runs.
net_alive() {
  local pid
  pid=$(net_get "$1" "$2" pid) || return 1
  node_running "$1" "$2" "$pid"
}

# net_signal DIR NAME SIGNAL: sends SIGNAL to node NAME of the testnet in DIR,
# if it runs. Returns 1 when it does not.
net_signal() {
  local pid
  pid=$(net_get "$1" "$2" pid) || return 1
  node_running "$1" "$2" "$pid" || return 1
  kill -"$3" "$pid"
}

# net_host DIR NAME: the network namespace (the "host") of node NAME, or of
# the origin web server ("origin"), of a testnet started with --hosts; prints
# nothing (status 0) for a loopback testnet, whose nodes share this host.
# Returns 1 when a hosts-mode testnet has no such host.
net_host() {
  [[ -f $1/hosts ]] || return 0
  awk -v n="$2" '$1 == n { print $2; found = 1; exit } END { exit !found }' "$1/hosts"
}

# net_exec DIR NAME COMMAND...: runs COMMAND on node NAME's host: inside its
# namespace for a hosts-mode testnet, here for a loopback one.
net_exec() {
  local d=$1 n=$2 ns
  shift 2
  ns=$(net_host "$d" "$n") || { echo "no host '$n' in $d" >&2; return 1; }
  if [[ -n $ns ]]; then ip netns exec "$ns" "$@"; else "$@"; fi
}

# net_descriptors DIR: the descriptors of the testnet's routers, one after
# the other, as a router file (what kiv_circuit_probe reads).
net_descriptors() {
  local name
  while read -r name _; do
    cat "$1/$name/data/router.desc" || return 1
    echo
  done < <(net_nodes "$1" routers)
}

# --- a local web server ---------------------------------------------------------

# web_serve DOCROOT [LOG]: serves DOCROOT over HTTP on 127.0.0.1 with
# tools/serve-dir.py (a deep accept queue), on a free port, and waits (10 s
# at most) until it answers. Sets WEB_PORT and WEB_PID; proc_stop ends it.
web_serve() {
  WEB_PORT=$(free_port 127.0.0.1)
  proc_start "${2:-/dev/null}" python3 "$KIV_LIB_DIR/serve-dir.py" "$WEB_PORT" "$1"
  WEB_PID=$PROC_PID
  wait_port 10 "$WEB_PORT"
}
