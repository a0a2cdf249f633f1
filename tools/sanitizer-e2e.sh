#!/usr/bin/env bash
# Runs the end-to-end tests against a sanitizer build (build-asan, made by
# `make asan`, or build-tsan, made by `make tsan`) with every sanitized
# process they start (each kiv node, the circuit probe) writing its
# AddressSanitizer, LeakSanitizer, UBSan or ThreadSanitizer reports into one
# directory; any report fails the run, and is printed.
#
# Usage: tools/sanitizer-e2e.sh [BUILD_DIR [CTEST_ARGS...]]  (default build-asan)
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-asan}
shift || true
[ -x "$BUILD/kiv" ] || { echo "no sanitizer build in $BUILD: run make asan first"; exit 1; }
reports=$(realpath "$BUILD")/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
# log_path makes each process write its reports to <path>.<pid> rather than
# to a standard error the tests may not keep; halt_on_error keeps UBSan from
# going on past its first report, as the build's -fno-sanitize-recover does.
export ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
# (tools/tsan.supp: reports inside libraries ThreadSanitizer cannot see into.)
export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:suppressions=$(realpath tools/tsan.supp)"
status=0
(cd "$BUILD" && ctest --output-on-failure -j "${JOBS:-$(nproc)}" -L e2e "$@") || status=$?
shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -gt 0 ]; then
  echo "Sanitizer reports (${#found[@]} process(es)):"
  for f in "${found[@]}"; do
    echo "==== $f"
    head -n 60 "$f"
  done
  status=1
else
  echo "No sanitizer reports."
fi
exit $status
