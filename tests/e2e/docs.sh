#!/usr/bin/env bash
# The documentation against the tree: every script, program, path and make
# target the README and docs/ show exists, every kiv option and keyword they
# use is one kiv takes, every configuration example passes
# kiv --verify-config, and every link leads somewhere (docs_check.py).
# Usage: docs.sh <path-to-kiv> <source-dir>
set -uo pipefail
exec python3 "$(dirname "${BASH_SOURCE[0]}")/docs_check.py" "$1" "$2"
