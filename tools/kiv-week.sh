#!/usr/bin/env bash
# kiv-week.sh: a week of uptime on an accelerated clock. Starts a small
# testnet (tools/kiv-testnet.sh: an authority, 5 relays of which 2 are
# exits, a client and a hidden service for a local web server) whose nodes
# all run on one faketime clock SPEED times faster than real time, and for
# DAYS simulated days, every simulated hour:
#   - fetches a page through the client's SOCKS port (an exit stream) and
#     through the hidden service's .onion name, with curl on the real clock;
#   - records every node's resident memory and open descriptors.
# At the end it checks that streams and the hidden service still work, that
# every router rotated its onion key and its TLS context on schedule (every
# two hours of the clock, read from the nodes' logs), and that no process's
# memory or descriptor count grew by more than 10% after the first simulated
# day (the median of the week's last six hourly samples against that of the
# last six of day 1). It writes OUT/summary.txt, OUT/week.dat and the plot OUT/week.png
# (memory and descriptors over the simulated week; gnuplot).
#
#   tools/kiv-week.sh [-D DAYS] [-x SPEED] [-p PERIOD] [-d DIR] [-o OUT] [-k KIV]
#
# Defaults: 7 days at 120 times real speed (about 84 real minutes: three
# simulated hours take about 90 s), DirFetchPostPeriod 600 simulated
# seconds. Exit status 0 when every check holds, 1 otherwise, 2 for a usage
# error. It installs nothing itself: tools/install-deps.sh installs
# faketime, curl and gnuplot. Only the processes it and the launcher started
# are stopped.
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/kiv-lib.sh"

DAYS=7
SPEED=120
PERIOD=600
DIR=""
OUT=""
KIV=$KIV_SRC/build/kiv
usage() { usage_exit; }
while [[ $# -gt 0 ]]; do
  case $1 in
    -D) DAYS=$2; shift 2 ;;
    -x) SPEED=$2; shift 2 ;;
    -p) PERIOD=$2; shift 2 ;;
    -d) DIR=$2; shift 2 ;;
    -o) OUT=$2; shift 2 ;;
    -k) KIV=$2; shift 2 ;;
    *) usage ;;
  esac
done
[[ $DAYS =~ ^[0-9]+(\.[0-9]+)?$ && $SPEED =~ ^[1-9][0-9]*$ && $PERIOD =~ ^[1-9][0-9]*$ ]] || usage
report_dirs week
cleanup() {
  proc_stop
  testnet stop -d "$NET" >/dev/null 2>&1
}
trap cleanup EXIT
trap 'exit 130' INT TERM
FAIL_CONTINUE=1

HOUR_REAL=$(awk -v s="$SPEED" 'BEGIN { printf "%.3f", 3600 / s }')
HOURS=$(awk -v d="$DAYS" 'BEGIN { printf "%d", d * 24 }')
echo "A week of uptime: $DAYS simulated day(s) at $SPEED times real speed (a simulated hour every" \
  "$HOUR_REAL real s, about $(awk -v h="$HOURS" -v r="$HOUR_REAL" 'BEGIN { printf "%.0f", h * r / 60 }') real minutes). Files in $DIR"
echo "load: $(uptime | sed 's/.*load average/load average/')"

# The web server, on the real clock.
mkdir -p "$DIR/www"
PAGE="a week of kiv $RANDOM$RANDOM"
echo "$PAGE" >"$DIR/www/index.html"
web_serve "$DIR/www" "$DIR/http.log" || { echo "the web server did not start"; exit 1; }

testnet start --clock-speed "$SPEED" -n 5 -e 2 -c 1 -p "$PERIOD" -w 300 -k "$KIV" -d "$NET" \
  >"$DIR/start.out" 2>&1 || { tail -n 40 "$DIR/start.out"; echo "the network did not form"; exit 1; }
testnet add service -t "127.0.0.1:$WEB_PORT" -d "$NET" >>"$DIR/start.out" 2>&1 ||
  { tail -n 20 "$DIR/start.out"; echo "the hidden service did not start"; exit 1; }
ONION=$(cat "$NET/service/hs/hostname")
SOCKS=127.0.0.1:$(net_get "$NET" client1 socks)
clock_start_epoch=$(date -u -d "$(sed -n 's/^clockstart=//p' "$NET/settings") UTC" +%s)
real_start=$(date +%s.%N)
# The simulated time now: the clock's start plus SPEED times the real time
# since the clock holder began (close enough for sampling; the checks read
# the nodes' own log stamps).
holder_start=$(stat -c %Y "$NET/clock")
sim_now() { awk -v s="$clock_start_epoch" -v h="$holder_start" -v x="$SPEED" -v now="$(date +%s.%N)" \
  'BEGIN { printf "%.0f", s + (now - h) * x }'; }

stream_ok() { [[ $(curl -s --max-time 20 --socks5-hostname "$SOCKS" "http://127.0.0.1:$WEB_PORT/") == "$PAGE" ]]; }
onion_ok() { [[ $(curl -s --max-time 60 --socks5-hostname "$SOCKS" "http://$ONION/") == "$PAGE" ]]; }
wait_until -q 120 stream_ok || fail "no stream through the client at the start"
wait_until -q 180 onion_ok || fail "the hidden service could not be reached at the start"
echo "network formed, streams and $ONION work; simulated start $(date -u -d "@$(sim_now)" '+%Y-%m-%d %H:%M')"

# Every simulated hour: traffic, then memory and descriptors of every node.
# week.dat: sim-hour node rss-kB fds;  traffic.dat: sim-hour stream-ok onion-ok
DATA_FILE=$OUT/week.dat
TRAFFIC=$OUT/traffic.dat
echo "# hour node rss_kb fds" >"$DATA_FILE"
echo "# hour stream_ok onion_ok" >"$TRAFFIC"
mapfile -t NODES < <(net_nodes "$NET" | awk '{ print $1 }')
t_begin=$(date +%s.%N)
for ((h = 1; h <= HOURS; h++)); do
  # Sleep until simulated hour h (on the real clock).
  target=$(awk -v b="$t_begin" -v h="$h" -v r="$HOUR_REAL" 'BEGIN { printf "%.3f", b + h * r }')
  pause=$(awk -v t="$target" -v n="$(date +%s.%N)" 'BEGIN { d = t - n; if (d < 0) d = 0; printf "%.3f", d }')
  sleep "$pause"
  s=0 o=0
  stream_ok && s=1
  onion_ok && o=1
  echo "$h $s $o" >>"$TRAFFIC"
  for n in "${NODES[@]}"; do
    pid=$(net_get "$NET" "$n" pid)
    if node_running "$NET" "$n" "$pid"; then
      rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
      fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
      echo "$h $n $rss $fds" >>"$DATA_FILE"
    else
      echo "$h $n 0 0" >>"$DATA_FILE"
    fi
  done
  ((h % 24 == 0)) && echo "day $((h / 24)): streams $(awk -v d=$((h / 24)) '$1 > (d - 1) * 24 && $1 <= d * 24 { s += $2; n++ } END { printf "%d/%d", s, n }' "$TRAFFIC")," \
    "hidden service $(awk -v d=$((h / 24)) '$1 > (d - 1) * 24 && $1 <= d * 24 { s += $3; n++ } END { printf "%d/%d", s, n }' "$TRAFFIC")," \
    "load $(cut -d' ' -f1 /proc/loadavg)"
done

# The end: streams and the hidden service still work.
wait_until -q 60 stream_ok || fail "streams no longer work at the end of the week"
wait_until -q 120 onion_ok || fail "the hidden service no longer answers at the end of the week"
for n in "${NODES[@]}"; do net_alive "$NET" "$n" || fail "$n is not running at the end"; done

# Rotations on schedule, from the nodes' log stamps (the clock's time).
python3 - "$NET" "$DAYS" "$OUT/rotations.txt" <<'EOF' || fail "rotations were not on schedule (see $OUT/rotations.txt)"
import re, sys, time, os
net, days, out = sys.argv[1], float(sys.argv[2]), sys.argv[3]
year = time.gmtime().tm_year
stamp = re.compile(r"^(\w{3} +\d+ \d\d:\d\d:\d\d)\.\d{3} \[\w+\] (Rotating onion key\.|Rotating tls context\.)")
ok, lines = True, []
for name in sorted(os.listdir(net)):
    log = os.path.join(net, name, "kiv.log")
    if not os.path.exists(os.path.join(net, name, "data", "keys")) or not os.path.exists(log):
        continue
    times = {"Rotating onion key.": [], "Rotating tls context.": []}
    last_year_day = None
    y = year
    for line in open(log, errors="replace"):
        m = stamp.match(line)
        if not m:
            continue
        t = time.mktime(time.strptime(f"{y} {m.group(1)}", "%Y %b %d %H:%M:%S"))
        times[m.group(2)].append(t)
    for what, ts in times.items():
        gaps = [b - a for a, b in zip(ts, ts[1:])]
        want = int(days * 86400 / 7200) - 1
        # A rotation's log line is stamped when the pass that runs it gets
        # there: after a key is made, a few simulated seconds under a fast
        # clock (a real millisecond is 180 ms at x180), so one gap can look
        # a little short when the line before it came late.
        bad = [g for g in gaps if not 7200 - 10 <= g <= 7200 + 60]
        good = len(ts) >= want and not bad
        ok = ok and good
        lines.append(f"{name:8s} {what:22s} {len(ts):4d} rotations (want >= {want}), gaps "
                     f"{min(gaps, default=0):.0f}-{max(gaps, default=0):.0f} s: {'ok' if good else 'OFF SCHEDULE'}")
open(out, "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
sys.exit(0 if ok else 1)
EOF

# Growth after the first simulated day, per node: the median of the last six
# hourly samples of the week against the median of the last six of day 1.
# Medians, because a sample catches whatever is open at that moment (a
# directory fetch, a stream, a circuit being built): a client's 10 to 13
# descriptors from one hour to the next are not growth, a leak is.
growth=$(awk -v d1=24 -v last="$HOURS" '
  function median(list,   a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n ? (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2) : 0
  }
  $1 ~ /^#/ { next }
  $1 > d1 - 6 && $1 <= d1 { rss1[$2] = rss1[$2] " " $3; fd1[$2] = fd1[$2] " " $4 }
  $1 > last - 6 { rssn[$2] = rssn[$2] " " $3; fdn[$2] = fdn[$2] " " $4 }
  $1 > d1 { if ($3 > rssmax[$2]) rssmax[$2] = $3; if ($4 > fdmax[$2]) fdmax[$2] = $4 }
  END {
    for (n in rss1) {
      r1 = median(rss1[n]); rn = median(rssn[n]); f1 = median(fd1[n]); fn = median(fdn[n])
      gr = r1 ? 100 * (rn - r1) / r1 : 0
      gf = f1 ? 100 * (fn - f1) / f1 : 0
      printf "%-8s memory %6d kB at the end of day 1, %6d kB at the end (%+.1f%%), at most %6d; descriptors %4.1f, %4.1f (%+.1f%%), at most %3d\n", n, r1, rn, gr, rssmax[n], f1, fn, gf, fdmax[n]
    }
  }' "$DATA_FILE" | sort)
echo "$growth" >"$OUT/growth.txt"
while read -r line; do
  pct_m=$(sed -n 's/.*kB at the end (\([+-][0-9.]*\)%).*/\1/p' <<<"$line")
  pct_f=$(sed -n 's/.*descriptors.*(\([+-][0-9.]*\)%).*/\1/p' <<<"$line")
  awk -v m="${pct_m:-0}" -v f="${pct_f:-0}" 'BEGIN { exit !(m <= 10 && f <= 10) }' ||
    fail "grew by more than 10% after the first day: $line"
done <<<"$growth"

streams=$(awk '$1 !~ /^#/ { s += $2; n++ } END { printf "%d of %d", s, n }' "$TRAFFIC")
onions=$(awk '$1 !~ /^#/ { s += $3; n++ } END { printf "%d of %d", s, n }' "$TRAFFIC")
{
  echo "A week of uptime: $DAYS simulated day(s) at $SPEED times real speed, DirFetchPostPeriod $PERIOD s"
  echo "real time: $(awk -v b="$real_start" -v n="$(date +%s.%N)" 'BEGIN { printf "%.1f", (n - b) / 60 }') minutes;" \
    "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "hourly traffic: streams $streams, hidden service $onions"
  echo "rotations:"
  sed 's/^/  /' "$OUT/rotations.txt" 2>/dev/null
  echo "memory and descriptors after the first simulated day:"
  sed 's/^/  /' <<<"$growth"
  if ((${#KIV_FAILURES[@]})); then printf 'FAILED: %s\n' "${KIV_FAILURES[@]}"; else echo "every check holds"; fi
} | tee "$OUT/summary.txt"

# The plot: memory and descriptors of every node over the simulated week.
(
  cd "$OUT" || exit 0
  # A file per node: the rows of week.dat alternate between nodes, and a
  # line drawn through a filtered column breaks at every row left out.
  plot_rss="" plot_fd=""
  for n in "${NODES[@]}"; do
    awk -v n="$n" '$2 == n' week.dat >"week-$n.dat"
    plot_rss+="'week-$n.dat' using (\$1 / 24.0):(\$3 / 1024.0) with lines lw 2 title '$n', "
    plot_fd+="'week-$n.dat' using (\$1 / 24.0):4 with lines lw 2 title '$n', "
  done
  gnuplot <<EOF 2>"$OUT/gnuplot.err" || echo "gnuplot could not draw week.png (see $OUT/gnuplot.err)"
set terminal pngcairo size 1000,800 font 'Sans,10'
set output 'week.png'
set multiplot layout 2,1 title 'A simulated week: every node, sampled every simulated hour'
set xlabel 'simulated days'; set grid; set key outside right
set ylabel 'resident memory (MiB)'
plot ${plot_rss%, }
set ylabel 'open descriptors'
plot ${plot_fd%, }
unset multiplot
EOF
)
echo "plot: $OUT/week.png"
finish "the week held"
