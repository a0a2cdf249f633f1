#!/usr/bin/env bash
# The operator's signals and commands with real processes and real tools, on
# a testnet of an authority, three exit relays and a client
# (tools/kiv-testnet.sh):
#   - logrotate (the real tool, with the postrotate HUP the package ships)
#     moves the client's log away and a new one starts;
#   - a HUP with a broken configuration is refused whole: the node keeps
#     serving on the old one and says why; a storm of 100 HUPs in a second
#     leaves it serving;
#   - a HUP with a new exit policy puts a new descriptor in the authority's
#     directory at once, and in the relay's router.desc;
#   - SIGUSR1 logs the status block;
#   - kill -TERM of a relay carrying a download: its circuits end with
#     DESTROY at the client (a closed circuit, not a dead link), the relay
#     exits in order, and the next request succeeds on a new circuit;
#   - kill -TERM of a client with a stream open: the application reads an
#     error, the client exits 0 at once; kill -INT twice exits at once;
#   - kiv --verify-config and --list-fingerprint.
# Every wait is bounded; only the processes started here are stopped.
set -euo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
SRC=$(realpath "${2:-$KIV_SRC}")
testnet_scratch signals-e2e
show_logs() { log_tail -n 10 -e '\[(warn|err)\]' "$NET"/*/kiv.log "$work"/*/kiv.log; }
FAIL_HOOK=show_logs

# 1. --verify-config and --list-fingerprint need no network.
mkdir -p "$work/cfg"
printf 'SocksPort 9050\nLogLevel notice\nLogFile %s/cfg/kiv.log\n' "$work" >"$work/cfg/good"
out=$("$KIV" --verify-config -f "$work/cfg/good" 2>&1) || fail "a good configuration failed --verify-config: $out"
grep -q "Configuration is valid." <<<"$out" || fail "--verify-config said: $out"
[[ ! -e $work/cfg/kiv.log ]] || fail "--verify-config wrote the log file"
printf 'SocksPort 70000\nMaxConn 0\nLogLevel loud\nLogFile /nonexistent/kiv.log\nHiddenServicePort 80\n' >"$work/cfg/bad"
rc=0
out=$("$KIV" -f "$work/cfg/bad" --verify-config 2>&1) || rc=$?
[[ $rc -eq 1 ]] || fail "a bad configuration: --verify-config exited $rc: $out"
for problem in "SocksPort option can't be larger than 65535." "MaxConn option must be a non-zero" \
  "HiddenServicePort with no preceeding HiddenServiceDir directive"; do
  grep -qF "$problem" <<<"$out" || fail "--verify-config did not report '$problem': $out"
done
printf 'SocksPort 9050\nLogLevel loud\nLogFile /nonexistent/kiv.log\nUser no-such-user-here\nSocksPolicy accept 127.0.0.1,acept *\n' >"$work/cfg/files"
rc=0
out=$("$KIV" --verify-config -f "$work/cfg/files" 2>&1) || rc=$?
[[ $rc -eq 1 ]] || fail "bad files: --verify-config exited $rc: $out"
for problem in "Log severity 'loud'" "LogFile '/nonexistent/kiv.log' cannot be created" \
  "User 'no-such-user-here' does not exist." "SocksPolicy 'accept 127.0.0.1,acept *' has entries that do not parse."; do
  grep -qF "$problem" <<<"$out" || fail "--verify-config did not report '$problem': $out"
done
printf 'ORPort 9001\nNickname listed\nAddress 127.0.0.1\nDataDirectory %s/cfg/data\n' "$work" >"$work/cfg/relay"
line=$("$KIV" --list-fingerprint -f "$work/cfg/relay") || fail "--list-fingerprint failed"
[[ $line =~ ^listed\ ([0-9A-F]{4}\ ){9}[0-9A-F]{4}$ ]] || fail "--list-fingerprint printed '$line'"
[[ $("$KIV" --list-fingerprint -f "$work/cfg/relay") == "$line" ]] || fail "the fingerprint changed"
[[ -s $work/cfg/data/keys/identity.key && -s $work/cfg/data/keys/onion.key ]] ||
  fail "--list-fingerprint made no keys"
"$KIV" --verify-config -f "$work/cfg/relay" >/dev/null 2>&1 || fail "the relay's configuration failed --verify-config"
echo "--verify-config: good 0, bad 1 with every problem; --list-fingerprint: '$line'"

# 2. The network.
export KIV_TESTNET_CONF=$'BandwidthRate 1000000000\nBandwidthBurst 2000000000'
testnet start -n 3 -e 3 -c 1 -p 3 -w 150 -k "$KIV" -d "$NET" >"$work/net.out" 2>&1 ||
  { cat "$work/net.out"; fail "the network did not form"; }
socks=$(net_get "$NET" client1 socks)
client_log=$NET/client1/kiv.log
# (start -w returns once the client has opened a circuit.)
grep -q "Kiv has successfully opened a circuit" "$client_log" || fail "the client opened no circuit"
mkdir -p "$work/www"
echo "hello through three hops" >"$work/www/index.html"
head -c 60000000 /dev/urandom >"$work/www/big"
web_serve "$work/www" "$work/http.log" || fail "the web server did not start"
url="http://127.0.0.1:$WEB_PORT/index.html"
serves() { [[ $(curl -s --max-time 30 --socks5 "127.0.0.1:$socks" "$url") == "hello through three hops" ]]; }
serves || fail "the client does not serve a page"

# 3. logrotate moves the log away; the HUP of postrotate opens a new one.
cat >"$work/logrotate.conf" <<EOF
$client_log {
    rotate 3
    missingok
    notifempty
    nocompress
    sharedscripts
    postrotate
        kill -HUP $(net_get "$NET" client1 pid)
    endscript
}
EOF
logrotate -f -s "$work/logrotate.state" "$work/logrotate.conf" || fail "logrotate failed"
[[ -s $client_log.1 ]] || fail "logrotate did not move the log"
wait_text 20 "$client_log" "Configuration reloaded." || fail "no new log after the rotation"
serves || fail "the client does not serve after the rotation"
serves
grep -q "Received reload signal (hup)" "$client_log.1" || fail "the old log lacks the reload line"
echo "logrotate: kiv.log moved to kiv.log.1, a new kiv.log started ($(wc -l <"$client_log") lines so far)"

# 4. A broken configuration is refused whole.
cp "$NET/client1/kivrc" "$work/client.kivrc.good"
printf 'NewCircuitPeriod 77\nFrobnicate 1\nMaxConn 0\n' >>"$NET/client1/kivrc"
net_signal "$NET" client1 HUP
wait_text 20 "$client_log" "Reloading the configuration failed" || fail "the broken configuration was not refused"
grep -q "Unknown keyword 'Frobnicate'. Failing." "$client_log" || fail "the refusal does not say why"
serves || fail "the client stopped serving after a refused reload"
cp "$work/client.kivrc.good" "$NET/client1/kivrc"
# A storm of HUPs: 100 within a second.
pid=$(net_get "$NET" client1 pid)
python3 - "$pid" <<'PY'
import os, signal, sys, time
pid = int(sys.argv[1])
start = time.monotonic()
for _ in range(100):
    os.kill(pid, signal.SIGHUP)
    time.sleep(0.008)
assert time.monotonic() - start < 1.5
PY
sleep 1
net_alive "$NET" client1 || fail "the client died in a HUP storm"
serves || fail "the client does not serve after a HUP storm"
reloads=$(grep -c "Configuration reloaded." "$client_log")
echo "a broken configuration was refused and the client kept serving; 100 HUPs in a second: $reloads reloads, still serving"

# 5. A new exit policy reaches the authority's directory at once.
auth_dir="$(net_get "$NET" auth addr):$(net_get "$NET" auth dir)"
sed -i 's/^ExitPolicy .*/ExitPolicy reject 127.0.0.1:1-1000,accept 127.0.0.0\/8:*,reject *:*/' "$NET/relay3/kivrc"
net_signal "$NET" relay3 HUP
wait_text 20 "$NET/relay3/kiv.log" "Rebuilt and uploaded this router's descriptor." ||
  fail "relay3 did not rebuild its descriptor"
new_policy() {
  local directory
  directory=$(curl -s --max-time 5 "http://$auth_dir/") || return 1
  awk '/^router relay3 /{on=1} on && /^(accept|reject)/{print; exit} /^router-signature/{on=0}' \
    <<<"$directory" | grep -q "^reject 127.0.0.1:1-1000"
}
wait_until 20 new_policy || fail "the authority's directory lacks relay3's new exit policy"
# router.desc in the data directory tells the same.
grep -q "^reject 127.0.0.1:1-1000$" "$NET/relay3/data/router.desc" ||
  fail "relay3's router.desc still holds its old exit policy"
echo "HUP with a new exit policy: relay3's new descriptor is in the authority's directory and in its router.desc"

# 6. SIGUSR1: the status block.
net_signal "$NET" relay1 USR1
wait_text 10 "$NET/relay1/kiv.log" "\[notice\] Status: next onion-key rotation in" || fail "no status block"
grep -q "\[notice\] Status: links [1-9][0-9]* open" "$NET/relay1/kiv.log" || fail "the status block lacks the links"
echo "SIGUSR1: $(grep -c '\[notice\] Status:' "$NET/relay1/kiv.log") status lines logged"

# 7. A client of our own, stopped with a stream open: the application reads
#    an error, the client exits 0 at once.
mkdir -p "$work/own"
own_socks=$(free_port)
grep -Ev '^(SocksPort|LogFile|LogLevel) ' "$NET/client1/kivrc" >"$work/own/kivrc"
printf 'SocksPort %s\nLogLevel info\nLogFile %s/own/kiv.log\n' "$own_socks" "$work" >>"$work/own/kivrc"
proc_start "$work/own/stdout.log" "$KIV" -f "$work/own/kivrc"
own=$PROC_PID
wait_text 60 "$work/own/kiv.log" "Kiv has successfully opened a circuit" || fail "our client opened no circuit"
proc_start /dev/null curl -s --max-time 120 --limit-rate 1M --socks5 "127.0.0.1:$own_socks" \
  -o "$work/own.partial" "http://127.0.0.1:$WEB_PORT/big"
dl=$PROC_PID
wait_file 30 "$work/own.partial" || fail "the download through our client did not start"
kill -TERM "$own"
rc=0
proc_wait "$own" 10 || rc=$?
[[ $rc -eq 0 ]] || fail "our client exited with status $rc after SIGTERM"
rc=0
proc_wait "$dl" 30 || rc=$?
[[ $rc -ne 0 && $rc -ne 28 ]] || fail "the application did not read an error (curl status $rc)"
grep -q "Interrupt: stopping in order. Closing listeners, destroying [1-9]" "$work/own/kiv.log" ||
  fail "our client did not destroy its circuits"
echo "kill -TERM of a client with a stream open: exit status 0, the application read an error (curl status $rc)"
# A second signal while stopping exits at once.
proc_start "$work/own/stdout.log" "$KIV" -f "$work/own/kivrc" ShutdownWaitLength 600
own=$PROC_PID
wait_port 20 "$own_socks" || fail "our client did not start again"
kill -INT "$own"
kill -INT "$own" 2>/dev/null || true  # (it may be gone already)
rc=0
proc_wait "$own" 10 || rc=$?
[[ $rc -eq 0 ]] || fail "two SIGINTs: exit status $rc"
echo "two SIGINTs: exit status 0"

# 8. kill -TERM of the middle relay of a download's circuit.
slow_download "$socks" "http://127.0.0.1:$WEB_PORT/big" "$work/big.partial" || fail "the download did not start"
dl=$DL_PID
route=$(last_route "$client_log")
middle=$(middle_of "$route")
[[ -n $middle ]] || fail "no middle relay in '$route'"
destroys_before=$(grep -c "Received for circID" "$client_log" || true)
middle_pid=$(net_get "$NET" "$middle" pid)
start_ms=$(($(date +%s%N) / 1000000))
net_signal "$NET" "$middle" TERM
gone() { ! net_alive "$NET" "$middle"; }
wait_until 10 gone || fail "$middle did not exit within 10 s of SIGTERM"
took=$(($(date +%s%N) / 1000000 - start_ms))
grep -q "Interrupt: stopping in order" "$NET/$middle/kiv.log" || fail "$middle did not stop in order"
grep -q "Everything flushed; exiting." "$NET/$middle/kiv.log" || fail "$middle did not flush before exiting"
rc=0
proc_wait "$dl" 130 || rc=$?
[[ $rc -ne 0 ]] || fail "the download survived its middle relay's stop"
[[ $rc -ne 28 ]] || fail "the download hung until curl's time-out"
destroys=$(($(grep -c "Received for circID" "$client_log") - destroys_before))
((destroys >= 1)) || fail "the client saw no DESTROY from $middle's stop"
echo "kill -TERM $middle (pid $middle_pid): exited in order in $took ms; the client read $destroys DESTROY cells; the download ended with curl status $rc"
ok=0
for _ in 1 2 3; do serves && { ok=1; break; }; done
((ok)) || fail "no request succeeded after $middle stopped"

for f in "$NET"/*/kiv.log "$work"/own/kiv.log; do
  if grep -E '\[err\]|Assertion|Bug\.' "$f"; then fail "$f logged a failure"; fi
done
echo "signals end to end: ok"
