#!/usr/bin/env bash
# make demo: runs Kiv's private demo network on this machine for a few
# seconds (tools/kiv-net.sh does the work) and says what it showed.
set -euo pipefail
KIV=${1:-build/kiv}
"$KIV" --version 2>/dev/null | tail -n 1 || true
cat <<'TEXT'
This demo runs a small private onion-routing network on this machine only
(address 127.0.0.1): three routers, one of which is also the directory
authority, and a client. They use the demo keys in tools/demo-net/, which are
public and must never be used for a real node. For up to 20 seconds it
watches what the network manages to do, prints a summary, then stops every
process it started and deletes their temporary files.

TEXT
exec bash "$(dirname "${BASH_SOURCE[0]}")/kiv-net.sh" "$KIV"
