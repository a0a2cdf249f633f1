#!/usr/bin/env bash
# The command line and the configuration file, through the real binary:
# --version and -h texts, malformed and unopenable configuration files,
# every-problem validation, and detaching with a pid file.
# Usage: config_cli.sh <path-to-kiv> <source-dir>
set -uo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$1

work=$(mktemp -d /tmp/kivcliXXXXXX)
daemon_pid=""
cleanup() {
  proc_stop
  # The detached node is no child of this shell: ended by the PID from its
  # pid file, and only while that is still kiv.
  if [[ -n $daemon_pid && $(ps -o args= -p "$daemon_pid" 2>/dev/null) == *"$work/daemon.kivrc"* ]]; then
    kill "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# Every problem is reported, then the summary.
FAIL_CONTINUE=1

# Runs kiv with a time limit; sets $out (stdout and stderr) and $status.
run() {
  out=$(timeout 20 "$KIV" "$@" 2>&1)
  status=$?
}

expect_status() {  # expected, what
  [[ $status -eq $1 ]] || fail "$2: exit status $status, expected $1. Output:"$'\n'"$out"
}
expect_nonzero() {  # what
  [[ $status -ne 0 ]] || fail "$1: exit status 0, expected a failure. Output:"$'\n'"$out"
}
expect_output() {  # text, what
  grep -qF -- "$1" <<<"$out" || fail "$2: output lacks '$1'. Output:"$'\n'"$out"
}

# --version, -h and --help print their text and nothing else: no start-up
# notice or other log line before or after it, on either output stream.
run --version
expect_status 0 "--version"
[[ $out == "Kiv version 0.0.7." ]] || fail "--version printed '$out'"
timeout 20 "$KIV" --version >"$work/version.out" 2>/dev/null
printf 'Kiv version 0.0.7.\n' | cmp -s - "$work/version.out" || fail "--version stdout is not exactly the version line: $(cat -A "$work/version.out")"

# -h and --help: exactly the usage text, byte for byte.
printf 'kiv -f <kivrc> [args]\nSee man page for more options. This -h is probably obsolete.\n\n-b <bandwidth>\t\tbytes/second rate limiting\n-d <file>\t\tDebug file\n-l <level>\t\tLog level\n-r <file>\t\tList of known routers\n\nClient options:\n-e "nick1 nick2 ..."\t\tExit nodes\n-s <IP>\t\t\tPort to bind to for Socks\n\nServer options:\n-n <nick>\t\tNickname of router\n-o <port>\t\vOD port to bind to\n-p <file>\t\tPID file\n' >"$work/usage.expected"
for flag in -h --help; do
  timeout 20 "$KIV" "$flag" >"$work/usage.out" 2>&1
  status=$?
  out=$(cat "$work/usage.out")
  expect_status 0 "$flag"
  cmp -s "$work/usage.out" "$work/usage.expected" || fail "$flag text differs: $(diff "$work/usage.out" "$work/usage.expected")"
done

# Only the first argument asks for these texts; anywhere else the start-up
# notice still comes first (here before a refused file).
run -f "$work/missing.kivrc" --version
expect_nonzero "--version after -f"
expect_output "[notice] Kiv v0.0.7. This is experimental software. Do not use it if you need anonymity." "start-up notice"

# A keyword without a value: the reader's message, then start-up's, non-zero.
printf 'SocksPort 9050\nNickname\n' >"$work/novalue.kivrc"
run -f "$work/novalue.kivrc"
expect_nonzero "keyword without value"
expect_output "Line has keyword 'Nickname' but no value. Failing." "keyword without value"
expect_output "Reading config failed. For usage, try -h." "keyword without value"

# An unknown keyword.
printf 'SocksPort 9050\nFrobnicate 1\n' >"$work/unknown.kivrc"
run -f "$work/unknown.kivrc"
expect_nonzero "unknown keyword"
expect_output "Unknown keyword 'Frobnicate'. Failing." "unknown keyword"

# A file with only comments.
printf '# nothing here\n\n' >"$work/comments.kivrc"
run -f "$work/comments.kivrc"
expect_nonzero "comments-only file"

# Files that cannot be opened: missing, a directory, and (when not root, for
# whom permissions do not apply) one without read permission.
unreadable=("$work/missing.kivrc" "$work")
if [[ $(id -u) -ne 0 ]]; then
  printf 'SocksPort 9050\n' >"$work/noread.kivrc"
  chmod 000 "$work/noread.kivrc"
  unreadable+=("$work/noread.kivrc")
fi
for f in "${unreadable[@]}"; do
  run -f "$f"
  expect_nonzero "unopenable -f $f"
  expect_output "Unable to open configuration file '$f'." "unopenable -f $f"
done

# Validation reports every problem before failing, including a bad log
# severity given on the command line over a good file.
printf 'ORPort 9001\nNickname bad-name\nAddress 127.0.0.1\nMaxConn 10000\nDirPort 9030\n' >"$work/bad.kivrc"
run -f "$work/bad.kivrc"
expect_nonzero "validation"
for m in "DataDirectory option required if ORPort is set, but not found." \
  "Nickname 'bad-name' contains illegal characters." \
  "MaxConn option must be less than 10000." \
  "Directory servers must configure RecommendedVersions."; do
  expect_output "$m" "validation"
done

printf 'SocksPort 0\nORPort 0\n' >"$work/noports.kivrc"
run -f "$work/noports.kivrc" SocksPort 0
expect_nonzero "no ports"
expect_output "SocksPort and ORPort are both undefined? Quitting." "no ports"

printf 'DirPort 9030\nORPort 9001\nNickname a\nDataDirectory /tmp\nAddress 127.0.0.1\nRecommendedVersions 0.0.6, 0.0.7\n' >"$work/versions.kivrc"
run -f "$work/versions.kivrc"
expect_nonzero "RecommendedVersions with spaces"
expect_output "RecommendedVersions '0.0.6, 0.0.7' contains white space" "RecommendedVersions with spaces"

printf 'SocksPort 9050\n' >"$work/client.kivrc"
run -f "$work/client.kivrc" LogLevel loud
expect_nonzero "bad log severity"
expect_output "Unrecognized log severity 'loud': must be one of err|warn|notice|info|debug" "bad log severity"

# Detaching: the launching process exits 0 once the detached node has
# started; the pid file names the running node, which has left the
# launcher's session, runs in its data directory and logs to its file.
mkdir -p "$work/data"
cat >"$work/daemon.kivrc" <<EOF
RunAsDaemon 1
PidFile $work/kiv.pid
DataDirectory $work/data
LogLevel info
LogFile $work/daemon.log
EOF
# A client needs a SocksPort; nothing connects to it here.
run -f "$work/daemon.kivrc" SocksPort 19050
expect_status 0 "RunAsDaemon launcher"
if [[ -s $work/kiv.pid ]]; then
  daemon_pid=$(cat "$work/kiv.pid")
  [[ -d /proc/$daemon_pid ]] || fail "daemon $daemon_pid from the pid file is not running"
  [[ $(readlink "/proc/$daemon_pid/cwd") == "$work/data" ]] ||
    fail "daemon runs in $(readlink "/proc/$daemon_pid/cwd"), not $work/data"
  [[ $(ps -o sid= -p "$daemon_pid" | tr -d ' ') != "$(ps -o sid= -p $$ | tr -d ' ')" ]] ||
    fail "daemon is still in the launcher's session"
  grep -qF "Successfully opened LogFile" "$work/daemon.log" 2>/dev/null ||
    fail "daemon log file not written"
  kill "$daemon_pid" 2>/dev/null
  daemon_pid=""
else
  fail "no pid file after a RunAsDaemon start"
fi

# A relative path with RunAsDaemon is refused before anything detaches.
run -f "$work/daemon.kivrc" SocksPort 19050 PidFile kiv.pid
expect_nonzero "RunAsDaemon with a relative PidFile"
expect_output "RunAsDaemon is set, so PidFile must be an absolute path, not 'kiv.pid'." "relative PidFile"

# A detached node that fails after detaching (its log file cannot be
# opened) makes the launcher exit with status 1.
run -f "$work/daemon.kivrc" SocksPort 19050 LogFile "$work/no/such/dir.log"
[[ $status -eq 1 ]] || fail "failed daemon start: launcher exit status $status, expected 1. Output:"$'\n'"$out"

# User switching, where this test may do it: the node runs as that user.
if [[ $(id -u) -eq 0 ]] && id nobody >/dev/null 2>&1; then
  printf 'SocksPort 19051\nUser nobody\n' >"$work/user.kivrc"
  proc_start "$work/user.out" "$KIV" -f "$work/user.kivrc"
  user_pid=$PROC_PID
  wait_text -q 5 "$work/user.out" "Running as user id"
  uid=$(awk '/^Uid:/ {print $2}' "/proc/$user_pid/status" 2>/dev/null)
  [[ $uid == "$(id -u nobody)" ]] || fail "User nobody: node runs as uid '$uid'. Output: $(cat "$work/user.out")"
  proc_stop "$user_pid"
fi
printf 'SocksPort 19052\nUser no-such-user-kiv\n' >"$work/nouser.kivrc"
run -f "$work/nouser.kivrc"
expect_nonzero "unknown User"
expect_output "User 'no-such-user-kiv' not found." "unknown User"

finish "config_cli: all checks passed"
