#!/usr/bin/env bash
# A long fuzz campaign over the libFuzzer targets (make fuzz), resumable.
#
# Each target runs in rounds of ROUND seconds at idle priority, growing its own
# corpus under the work directory, until it has reached 10^7 executions or
# 30 minutes of CPU time, whichever comes first. Executions and CPU seconds
# are added up across rounds and across invocations in <work>/<target>/totals,
# so a campaign can be stopped and carried on later. A round that finds a
# crash stops that target and keeps the input under <work>/<target>/.
#
# Usage:
#   tools/fuzz-campaign.sh run    [-j JOBS] [-r ROUND] [TARGET...]
#   tools/fuzz-campaign.sh status
#   tools/fuzz-campaign.sh merge  [TARGET...]  # minimise grown corpora into fuzz/corpus
#
# Environment: BUILD (default build-fuzz), WORK (default $BUILD/campaign),
# EXECS (default 10000000), CPU_SECONDS (default 1800).
set -euo pipefail
SELF=$(realpath "$0")
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-fuzz}
WORK=${WORK:-$BUILD/campaign}
EXECS=${EXECS:-10000000}
CPU_SECONDS=${CPU_SECONDS:-1800}

all_targets() {
  for f in fuzz/*.cpp; do
    n=$(basename "$f" .cpp)
    [ "$n" = replay_main ] || echo "$n"
  done
}

totals() {  # prints "execs cpu_seconds" so far for a target
  local f="$WORK/$1/totals"
  if [ -f "$f" ]; then cat "$f"; else echo "0 0"; fi
}

done_with() {  # true when the target has met its goal or found a crash
  local e c
  read -r e c < <(totals "$1")
  [ "$e" -ge "$EXECS" ] || [ "${c%.*}" -ge "$CPU_SECONDS" ] || [ -n "$(ls "$WORK/$1"/crash-* "$WORK/$1"/leak-* "$WORK/$1"/oom-* "$WORK/$1"/timeout-* 2>/dev/null)" ]
}

round() {  # one bounded round of one target; adds to its totals
  local t=$1 secs=$2 dir="$WORK/$1" log e c cpu runs
  mkdir -p "$dir/corpus"
  log="$dir/round.log"
  /usr/bin/time -o "$dir/round.time" -f 'cpu %U %S' nice -n 19 "$BUILD/$t" -max_total_time="$secs" \
      -print_final_stats=1 -rss_limit_mb=2048 -timeout=25 -artifact_prefix="$dir/" \
      "$dir/corpus" "fuzz/corpus/$t" >"$log" 2>&1 || true
  cpu=$(awk '/^cpu /{print $2 + $3}' "$dir/round.time" | tail -1)
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  read -r e c < <(totals "$t")
  e=$((e + ${runs:-0}))
  c=$(awk -v a="$c" -v b="${cpu:-0}" 'BEGIN{printf "%.0f", a + b}')
  echo "$e $c" >"$dir/totals"
  if grep -q 'ERROR: libFuzzer\|SUMMARY: .*Sanitizer' "$log"; then
    cp "$log" "$dir/finding-$(date +%s).log"
    echo "$t: FINDING, see $dir" >&2
  fi
  echo "$(date +%T) $t +${runs:-0} execs +${cpu:-0}s cpu -> $e execs ${c}s cpu"
}

status() {
  printf '%-18s %12s %8s %s\n' target executions cpu_s state
  for t in $(all_targets); do
    read -r e c < <(totals "$t")
    local s=running
    if [ -n "$(ls "$WORK/$t"/crash-* "$WORK/$t"/leak-* "$WORK/$t"/oom-* "$WORK/$t"/timeout-* 2>/dev/null)" ]; then s=FINDING
    elif [ "$e" -ge "$EXECS" ]; then s="done (executions)"
    elif [ "${c%.*}" -ge "$CPU_SECONDS" ]; then s="done (cpu time)"
    elif [ "$e" -eq 0 ]; then s="not started"; fi
    printf '%-18s %12d %8d %s\n' "$t" "$e" "$c" "$s"
  done
}

run() {
  # A session of its own, so that renicing its session group below touches
  # nothing but the campaign.
  if [ "$(ps -o sid= -p $$ | tr -d ' ')" != "$$" ]; then
    exec setsid -w bash "$SELF" run "$@"
  fi
  local jobs=2 secs=300
  while getopts "j:r:" o; do
    case $o in j) jobs=$OPTARG ;; r) secs=$OPTARG ;; *) exit 2 ;; esac
  done
  shift $((OPTIND - 1))
  local targets=("$@")
  [ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(all_targets)
  for t in "${targets[@]}"; do [ -x "$BUILD/$t" ] || { echo "no $BUILD/$t: make fuzz first" >&2; exit 1; }; done
  mkdir -p "$WORK"
  # Out of the way of anything else on the machine, benchmarks above all.
  # nice alone is not enough: with automatic session groups every session
  # gets an equal share whatever its nice value, and a niced fuzzer still
  # counts as busy when the kernel looks for an idle core to wake a task on.
  # The idle policy (inherited by the rounds) and a niced session group fix
  # both; either may be unavailable, which only costs speed elsewhere.
  chrt --idle -p 0 $$ >/dev/null 2>&1 || true
  { echo 19 >/proc/self/autogroup; } 2>/dev/null || true
  # Targets that write files do it under TMPDIR: on a memory file system a
  # write's sync does not make the target wait for the disk.
  if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
  # Each slot takes the unfinished target with the least CPU time so far
  # that no other slot is running (claimed by an atomic mkdir), until none
  # is left.
  local lockdir="$WORK/.running"
  rm -rf "$lockdir"
  mkdir -p "$lockdir"
  slot() {
    while :; do
      local picked="" t
      for t in $(for t in "${targets[@]}"; do
                   done_with "$t" || echo "$(totals "$t" | cut -d' ' -f2) $t"
                 done | sort -n | awk '{print $2}'); do
        if mkdir "$lockdir/$t" 2>/dev/null; then picked=$t; break; fi
      done
      [ -n "$picked" ] || return 0
      round "$picked" "$secs"
      rmdir "$lockdir/$picked"
    done
  }
  for _ in $(seq "$jobs"); do slot & sleep 1; done
  wait
  status
}

merge() {
  local targets=("$@")
  [ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(all_targets)
  for t in "${targets[@]}"; do
    [ -d "$WORK/$t/corpus" ] || continue
    local fresh="$WORK/$t/merged"
    rm -rf "$fresh" && mkdir -p "$fresh"
    # Written seeds (names that are not content hashes) stay as they are;
    # grown inputs are minimised together with them.
    "$BUILD/$t" -merge=1 -rss_limit_mb=2048 "$fresh" "fuzz/corpus/$t" "$WORK/$t/corpus" >"$WORK/$t/merge.log" 2>&1
    find "fuzz/corpus/$t" -maxdepth 1 -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
    local seeds f
    seeds=$(for f in "fuzz/corpus/$t"/*; do sha1sum <"$f" | cut -c1-40; done)
    for f in "$fresh"/*; do
      grep -qx "$(basename "$f")" <<<"$seeds" || cp "$f" "fuzz/corpus/$t/"
    done
    echo "$t: $(ls "fuzz/corpus/$t" | wc -l) inputs, $(du -sk "fuzz/corpus/$t" | cut -f1) KiB"
  done
}

cmd=${1:-status}
shift || true
case $cmd in
  run) run "$@" ;;
  status) status ;;
  merge) merge "$@" ;;
  *) echo "usage: $0 run|status|merge" >&2; exit 2 ;;
esac
