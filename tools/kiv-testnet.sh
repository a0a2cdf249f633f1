#!/usr/bin/env bash
# kiv-testnet.sh: the launcher's former name. Every command line it took runs
# the launcher, tools/kiv-testnet (Python), unchanged; see
# `tools/kiv-testnet --help`.
exec python3 "$(dirname "${BASH_SOURCE[0]}")/kiv-testnet" "$@"
