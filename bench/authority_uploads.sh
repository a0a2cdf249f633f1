#!/usr/bin/env bash
# authority_uploads.sh: what a period of uploads costs the authority. COUNT
# routers (default 1000, then 5000), each with keys of its own, upload their
# descriptors once, eight at a time, to an authority on loopback (one whose
# approved-routers file names them all); the routers claim addresses
# 127.3.x.y where nothing listens. The figure is the authority's CPU time
# (every thread's time on a core, from /proc) from just before the
# first upload until 12 s after the last, by which time its loop has taken
# every router into its directory and its router list and tried to link to
# them; then one fetch checks that the directory lists them all.
#
#   bash bench/authority_uploads.sh [-k KIV] [-b BEFORE_KIV] [-r RUNS] [COUNT...]
#
# KIV defaults to build/kiv; each count runs RUNS times (default 3) against
# a fresh authority and the least CPU time is the figure (other work on the
# machine only ever adds to it). With -b the same uploads go, in the same
# run, to an authority run by BEFORE_KIV (an older build; once per count:
# at 5,000 routers it takes minutes), and the ratios are printed. The routers' keys are made once (kiv_uploader keys, beside KIV)
# and kept in KEYS (default build/authority-bench-keys): 5,000 routers take
# several minutes the first time. Everything started is stopped.
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tools/kiv-lib.sh"

KIV=$KIV_SRC/build/kiv
BEFORE=""
RUNS=3
while [[ $# -gt 0 ]]; do
  case $1 in
    -k) KIV=$2; shift 2 ;;
    -b) BEFORE=$2; shift 2 ;;
    -r) RUNS=$2; shift 2 ;;
    -*) usage_exit ;;
    *) break ;;
  esac
done
COUNTS=("$@")
((${#COUNTS[@]} > 0)) || COUNTS=(1000 5000)
KIV=$(realpath "$KIV")
UPLOADER=$(dirname "$KIV")/kiv_uploader
[[ -x $UPLOADER ]] || { echo "no $UPLOADER (build the kiv_uploader target)"; exit 1; }
KEYS=${KEYS:-$(dirname "$KIV")/authority-bench-keys}
SETTLE=12

max=0
for c in "${COUNTS[@]}"; do ((c > max)) && max=$c; done
echo "keys of $max routers in $KEYS (made once)..."
"$UPLOADER" keys "$KEYS" "$max" || exit 1

work=$(mktemp -d -t kiv-authority-uploads.XXXXXX)
trap 'proc_stop; rm -rf "$work"' EXIT

# The process's CPU time in nanoseconds: every thread's time on a core, as
# the scheduler counts it (finer than the clock ticks of /proc/PID/stat).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'; }

# run BINARY COUNT: sets RUN_CPU (seconds), RUN_LISTED and RUN_SUMMARY. (Not
# in a subshell: proc_stop stops only this shell's own children.)
run() {
  local bin=$1 count=$2 dir port orport pid c0 cm c1
  dir=$work/auth-$(basename "$bin")-$count-$RANDOM
  mkdir -p "$dir"
  head -n "$count" "$KEYS/approved-routers" >"$dir/approved-routers"
  port=$(free_port)
  orport=$(free_port)
  cat >"$dir/kivrc" <<EOF
Nickname benchauth
Address 127.0.0.1
ORPort $orport
ORBindAddress 127.0.0.1
DirPort $port
DirBindAddress 127.0.0.1
DataDirectory $dir
RecommendedVersions 0.0.7
DirFetchPostPeriod 600
MaxConnPerAddress 0
LogLevel notice
LogFile $dir/kiv.log
EOF
  proc_start "$dir/out.log" "$bin" -f "$dir/kivrc"
  pid=$PROC_PID
  wait_port 20 "$port" || { echo "the authority did not start (see $dir/kiv.log)" >&2; return 1; }
  sleep 2
  c0=$(cpu_ns "$pid")
  RUN_SUMMARY=$("$UPLOADER" post "$KEYS" "$count" 127.0.0.1 "$port" -j 8)
  cm=$(cpu_ns "$pid")
  sleep "$SETTLE"
  c1=$(cpu_ns "$pid")
  RUN_SUMMARY+=" (CPU: uploads $(awk -v a="$c0" -v b="$cm" 'BEGIN { printf "%.3f", (b - a) / 1e9 }') s, then $(awk -v a="$cm" -v b="$c1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }') s)"
  RUN_LISTED=$(curl -s -0 --max-time 60 "http://127.0.0.1:$port/" | grep -c '^router up')
  proc_stop "$pid"
  RUN_CPU=$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
}

printf '%-8s %-10s %10s %8s  %s\n' routers build cpu_s listed uploads
declare -A cpu
for count in "${COUNTS[@]}"; do
  for bin in ${BEFORE:+"$BEFORE"} "$KIV"; do
    which=after
    [[ $bin == "$BEFORE" ]] && which=before
    runs=$RUNS
    [[ $which == before ]] && runs=1
    for ((r = 0; r < runs; r++)); do
      run "$bin" "$count" || exit 1
      printf '%-8s %-10s %10s %8s  %s\n' "$count" "$which" "$RUN_CPU" "$RUN_LISTED" "$RUN_SUMMARY"
      if [[ -z ${cpu[$which-$count]:-} ]] || awk -v a="$RUN_CPU" -v b="${cpu[$which-$count]}" 'BEGIN { exit !(a < b) }'; then
        cpu[$which-$count]=$RUN_CPU
      fi
    done
  done
done
first=${COUNTS[0]}
for count in "${COUNTS[@]}"; do
  if [[ -n $BEFORE ]]; then
    echo "AUTHORITY_CPU_RATIO_BEFORE_AFTER_$count=$(awk -v a="${cpu[before-$count]}" -v b="${cpu[after-$count]}" \
      'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')"
  fi
  if [[ $count != "$first" ]]; then
    echo "AUTHORITY_CPU_GROWTH_${first}_TO_$count=$(awk -v a="${cpu[after-$first]}" -v b="${cpu[after-$count]}" \
      'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }') (routers x$((count / first)))"
  fi
done
