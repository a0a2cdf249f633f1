#!/usr/bin/env bash
# Relays dying and coming back, briefly: tools/kiv-churn.sh on a loopback
# testnet of 12 relays and a client fetching 1 MB files two at a time for
# 90 s while a relay is killed with SIGKILL every 25 s or so and restarted
# 15 s later. Every fetch must end byte-identical or with an error curl
# reports: none may stall without an error, none may end silently short or
# corrupted, and at least 95% must complete. The report (summary and the
# three plots) must be written. (The full run: 30 relays for 10 minutes,
# tools/kiv-churn.sh with its defaults.)
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
work=$(mktemp -d /tmp/kiv-churn-e2e.XXXXXX)
cleanup() { [[ -n ${KEEP:-} ]] && echo "kept $work" || rm -rf "$work"; }
trap cleanup EXIT

rc=0
bash "$KIV_LIB_DIR/kiv-churn.sh" -n 12 -e 4 -c 1 -f 2 -s 90 -r 20 -D 15 -p 5 -k "$KIV" -d "$work" \
  >"$work/churn.out" 2>&1 || rc=$?
cat "$work/churn.out"
((rc == 0)) || fail "the churn run missed its targets (status $rc)"
for f in summary.txt outcomes.png build-cdf.png relays-up.png; do
  [[ -s $work/report/$f ]] || fail "the report lacks $f"
done
grep -q "relays killed with SIGKILL and restarted" "$work/report/summary.txt" || fail "no kills in the summary"
kills=$(sed -n 's/^Churn run: [0-9]* s, \([0-9]*\) relays killed.*/\1/p' "$work/report/summary.txt")
((kills >= 3)) || fail "only $kills relays were killed"
echo "churn: ok"
