#!/usr/bin/env bash
# Starts kiv, shows its start-up log, then stops it.
set -euo pipefail
KIV=${1:-build/kiv}
"$KIV" --version 2>/dev/null || true
echo "--- starting $KIV"
"$KIV" &
pid=$!
sleep 3
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
echo "--- stopped"
