#!/usr/bin/env bash
# The demo (tools/demo.sh, what `make demo` runs, on top of the launcher
# tools/kiv-testnet.sh): every node starts from a private copy of its
# directory and the shipped files stay as they are; a second demo refuses to
# run while the first holds the fixed ports; the run exits 0 and leaves no
# process or temporary directory behind; a node that dies at start-up makes
# the demo fail with that node's log and stop the others.
# Usage: demo_net.sh <path-to-kiv> <source-dir>
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
DEMO=$KIV_SRC/tools/demo.sh

work=$(mktemp -d /tmp/kivdemonetXXXXXX)
cleanup() {
  # The demo stops its own nodes when it ends.
  proc_stop
  rm -rf "$work"
}
trap cleanup EXIT

skip() {
  echo "SKIP: the demo network's fixed ports (7101-7103, 7130) are in use by something else: $*"
  exit 0
}

# The shipped demo files, before: content and modes.
snapshot() { (cd "$KIV_SRC/tools/demo-net" && find . -type f -exec stat -c '%n %a' {} + | sort && find . -type f -exec sha1sum {} + | sort); }
before=$(snapshot)

node_pids() {  # demo output -> the pids of the nodes it started
  sed -n 's/.* started (pid \([0-9]*\)).*/\1/p' "$1"
}
check_gone() {  # demo output, what
  local p
  for p in $(node_pids "$1"); do
    [[ -d /proc/$p ]] && [[ $(ps -o args= -p "$p") == *kiv* ]] && fail "$2: node pid $p still running"
  done
  local dir
  dir=$(sed -n 's/.*(all files in \(\/tmp\/kiv-demo\.[A-Za-z0-9]*\)).*/\1/p' "$1")
  [[ -n $dir ]] || fail "$2: the demo did not say where its files are"
  [[ ! -e $dir ]] || fail "$2: $dir left behind"
}

# --- a full run, and a second demo while it runs --------------------------------
out=$work/run.out
proc_start "$out" timeout 120 bash "$DEMO" --seconds 60 "$KIV"
demo_pid=$PROC_PID
started_or_ended() { grep -q 'client1 .*started' "$out" 2>/dev/null || ! proc_alive "$demo_pid"; }
# (The client starts once the routers are listed and linked: within the
# demo's 60 s.)
wait_until 60 started_or_ended
if ! grep -q 'client1 .*started' "$out"; then
  # The demo checks the fixed ports itself and exits 3 when one is taken.
  status=0
  proc_wait "$demo_pid" 120 || status=$?
  [[ $status -eq 3 ]] && skip "$(grep -m1 'in use' "$out")"
  cat "$out"
  fail "the network did not start"
fi

status=0
second=$(timeout 60 bash "$DEMO" --seconds 5 "$KIV" 2>&1) || status=$?
[[ $status -eq 3 ]] || fail "second demo: exit status $status, want 3. Output:"$'\n'"$second"
grep -q 'already in use' <<<"$second" || fail "second demo gave no clear message: $second"
grep -q 'started (pid' <<<"$second" && fail "second demo started nodes: $second"
echo "second demo refused: OK"

status=0
proc_wait "$demo_pid" 120 || status=$?
cat "$out"
if [[ $status -eq 3 ]]; then
  skip "a port was taken while the demo started"
fi
[[ $status -eq 0 ]] || fail "demo exit status $status"
for n in kivauth kivrelay1 kivrelay2 client1; do
  grep -Eq "^  $n +started \(pid [0-9]+\)" "$out" || fail "$n did not start"
done
grep -q 'SOCKS port 127.0.0.1:[0-9]' "$out" || fail "no SOCKS port in the summary"
for section in 'Links between the routers' 'A test circuit' "The authority's directory" \
  'A page through the client' 'nodes stayed up'; do
  grep -qF "$section" "$out" || fail "summary lacks '$section'"
done
# The page came back through a three-hop circuit, and its server is gone.
grep -Eq "^  [0-9]+ bytes in [0-9.]+ s, identical to the server's page, through" "$out" ||
  fail "no page came back through the client"
grep -Eq "^  client -> kiv[a-z0-9]+ -> kiv[a-z0-9]+ -> kiv[a-z0-9]+ -> localhost:[0-9]+$" "$out" ||
  fail "the summary shows no three-hop path"
# Every pair of routers linked (a relay that fetched its directory before the
# other relay published takes that relay's link as a sign to fetch again).
grep -q '3 of 3 router pairs linked' "$out" || fail "not every pair of routers linked"
# The same page from a hidden service, by its .onion name.
grep -Eq "^  [0-9]+ bytes in [0-9.]+ s from http://[a-z2-7]{16}\.onion/ \(the same page\)" "$out" ||
  fail "no page came back from the hidden service"
# The directory over HTTP: the demo's fetch, and the client's own.
grep -q 'bytes, signed by the authority:' "$out" || fail "the demo got no directory over HTTP"
grep -q 'running-routers kivauth' "$out" || fail "the directory names no running routers"
grep -q "fetched, verified against the authority's key and merged: [0-9]* bytes, 3 routers" "$out" ||
  fail "the client did not fetch and merge the directory"
check_gone "$out" "full run"
[[ $(snapshot) == "$before" ]] || fail "the shipped files under tools/demo-net changed"
echo "full run: OK"

# --- a node that dies at start-up ----------------------------------------------
# A stand-in for kiv that runs the real one for every node but kivrelay2.
fake=$work/fakebin/kiv
mkdir -p "$work/fakebin"
cat >"$fake" <<EOF
#!/usr/bin/env bash
if grep -q '^Nickname kivrelay2' "\$2" 2>/dev/null; then
  echo "Unable to start: pretend failure" >&2
  exit 1
fi
exec "$KIV" "\$@"
EOF
chmod +x "$fake"
out=$work/fail.out
status=0
timeout 120 bash "$DEMO" --seconds 12 "$fake" >"$out" 2>&1 || status=$?
cat "$out"
[[ $status -eq 3 ]] && skip "a port was taken while the demo started"
[[ $status -eq 1 ]] || fail "dying node: exit status $status, want 1"
grep -q 'FAILED: kivrelay2 exited during start-up' "$out" || fail "dying node not named"
grep -q 'pretend failure' "$out" || fail "the dying node's output is not shown"
check_gone "$out" "dying node"
echo "dying node: OK"
