#!/usr/bin/env bash
# The Debian package with the real tools: tools/make-deb.sh builds
# kiv_0.0.7-1_<arch>.deb with debhelper, then
#   - lintian reports no error;
#   - it holds the executable, the man page, the client kivrc, both units,
#     the sysusers and logrotate files;
#   - installed into a scratch root (dpkg -x), its kiv prints its version
#     and accepts the shipped kivrc with --verify-config, and man -l renders
#     its man page without a warning;
#   - systemd-analyze verify accepts both units, which carry the notify
#     type, reload and stop signals, user, directories, descriptor limit and
#     hardening; logrotate accepts the rotation file;
#   - the packaged kiv speaks the notify protocol (READY once listening,
#     STATUS, RELOADING on SIGHUP, STOPPING on SIGTERM) to a socket of ours
#     standing in for systemd;
#   - kiv still builds without libsystemd.
set -euo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
SRC=$(realpath "${2:-$KIV_SRC}")
work=$(mktemp -d -t kiv-package-e2e.XXXXXX)
cleanup() {
  proc_stop
  [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT
for tool in dpkg-buildpackage dh lintian systemd-analyze logrotate man; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (tools/install-deps.sh installs it)"; exit 1; }
done

# 1. The package.
start_s=$(date +%s)
deb=$(KIV_DEB_DIR=$work/deb JOBS=2 bash "$SRC/tools/make-deb.sh") || fail "make-deb failed"
[[ $(basename "$deb") == "kiv_0.0.7-1_$(dpkg --print-architecture).deb" ]] || fail "unexpected package name $deb"
echo "built $(basename "$deb") ($(stat -c %s "$deb") bytes) in $(($(date +%s) - start_s)) s"

# 2. lintian.
lintian "$deb" >"$work/lintian.out" 2>&1 || { cat "$work/lintian.out"; fail "lintian failed"; }
if grep -q '^E:' "$work/lintian.out"; then cat "$work/lintian.out"; fail "lintian reports errors"; fi
echo "lintian: no error ($(grep -c '^W:' "$work/lintian.out" || true) warnings: $(grep '^W:' "$work/lintian.out" | awk '{print $3}' | tr '\n' ' '))"

# 3. Its files.
dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/contents"
for f in ./usr/bin/kiv ./usr/share/man/man1/kiv.1.gz ./etc/kiv/kivrc ./lib/systemd/system/kiv.service \
  ./lib/systemd/system/kiv@.service ./usr/lib/sysusers.d/kiv.conf ./etc/logrotate.d/kiv; do
  grep -qx -- "$f" "$work/contents" || fail "the package lacks $f"
done
grep -q libsystemd0 <<<"$(dpkg-deb -f "$deb" Depends)" || fail "the packaged kiv is not built with libsystemd"

# 4. A scratch root.
root=$work/root
dpkg -x "$deb" "$root"
[[ $("$root/usr/bin/kiv" --version) == "Kiv version 0.0.7." ]] || fail "the packaged kiv --version"
out=$("$root/usr/bin/kiv" --verify-config -f "$root/etc/kiv/kivrc" 2>&1) ||
  fail "--verify-config refuses the shipped kivrc: $out"
grep -q "^SocksPort 9050$" "$root/etc/kiv/kivrc" || fail "the shipped kivrc is not a client"
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
  "$root/usr/share/man/man1/kiv.1.gz" 2>&1 >/dev/null) || fail "man failed"
[[ -z $warnings ]] || fail "the man page has warnings: $warnings"
man -l "$root/usr/share/man/man1/kiv.1.gz" 2>/dev/null | col -b >"$work/man.txt"
for section in NAME SYNOPSIS OPTIONS SIGNALS FILES "EXIT STATUS" EXAMPLES; do
  grep -q "^$section" "$work/man.txt" || fail "the man page lacks $section"
done
for word in --verify-config --list-fingerprint SIGHUP SIGUSR1 ShutdownWaitLength MetricsPort MetricsPolicy; do
  grep -q -- "$word" "$work/man.txt" || fail "the man page does not describe $word"
done
echo "scratch root: kiv --version and --verify-config of the shipped kivrc pass; man -l renders $(wc -l <"$work/man.txt") lines without a warning"

# 5. The units.
units=$root/lib/systemd/system
# systemd-analyze needs the targets the units refer to inside the root.
cp -n /lib/systemd/system/*.target "$units/" 2>/dev/null || true
out=$(systemd-analyze --root="$root" --man=no verify kiv.service kiv@relay.service 2>&1) ||
  fail "systemd-analyze verify failed: $out"
[[ -z $out ]] || fail "systemd-analyze verify complains: $out"
for line in Type=notify 'ExecReload=/bin/kill -HUP $MAINPID' KillSignal=SIGTERM TimeoutStopSec=60 \
  User=kiv StateDirectory= LogsDirectory= LimitNOFILE=10032 NoNewPrivileges=yes ProtectSystem=strict \
  ProtectHome=yes PrivateTmp=yes PrivateDevices=yes 'RestrictAddressFamilies=AF_INET AF_UNIX' \
  CapabilityBoundingSet= SystemCallFilter=@system-service; do
  for u in kiv.service kiv@.service; do
    grep -qF -- "$line" "$units/$u" || fail "$u lacks $line"
  done
done
grep -q 'ExecStart=/usr/bin/kiv -f /etc/kiv/%i.kivrc' "$units/kiv@.service" || fail "the template does not read /etc/kiv/%i.kivrc"
grep -q '^u kiv ' "$root/usr/lib/sysusers.d/kiv.conf" || fail "no kiv user in the sysusers file"
grep -q 'signal=HUP' "$root/etc/logrotate.d/kiv" || fail "logrotate's postrotate sends no HUP"
logrotate -d -s "$work/lr.state" "$root/etc/logrotate.d/kiv" >"$work/lr.out" 2>&1 || { cat "$work/lr.out"; fail "logrotate refuses the rotation file"; }
exposure=$(systemd-analyze --root="$root" security --offline=yes kiv.service 2>/dev/null | sed -n 's/.*Overall exposure level for kiv.service: \([0-9.]*\).*/\1/p' || true)
echo "systemd-analyze verify: both units accepted (exposure level of kiv.service: ${exposure:-n/a}); logrotate accepts the rotation file"

# 6. The notify protocol, with a socket of ours in place of systemd's.
sock=$work/notify.sock
socks=$(free_port)
proc_start -i - "$work/notify.log" python3 - "$sock" "$work/notify.msgs" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "w", buffering=1) as out:
    while True:
        msg = s.recv(4096).decode()
        out.write(msg.replace("\n", " | ") + "\n")
PY
listener=$PROC_PID
wait_until 10 test -S "$sock" || fail "the notify socket did not appear"
printf 'SocksPort %s\nLogLevel info\nLogFile %s/node.log\n' "$socks" "$work" >"$work/node.kivrc"
NOTIFY_SOCKET=$sock proc_start "$work/node.out" "$root/usr/bin/kiv" -f "$work/node.kivrc"
node=$PROC_PID
wait_text 10 "$work/notify.msgs" "READY=1" || fail "no READY from the packaged kiv"
_kiv_connects 127.0.0.1 "$socks" || fail "READY came before the SOCKS listener was open"
kill -HUP "$node"
wait_text 10 "$work/notify.msgs" "RELOADING=1" || fail "no RELOADING on SIGHUP"
wait_text 10 "$work/notify.msgs" "STATUS=Configuration reloaded" || fail "no STATUS after the reload"
kill -TERM "$node"
rc=0
proc_wait "$node" 10 || rc=$?
[[ $rc -eq 0 ]] || fail "the packaged kiv exited $rc on SIGTERM"
grep -q "STOPPING=1" "$work/notify.msgs" || fail "no STOPPING on SIGTERM"
proc_stop "$listener"
echo "notify protocol: $(tr '\n' ';' <"$work/notify.msgs")"

# 7. Without libsystemd: the notify call is compiled out, and kiv still builds.
cmake -S "$SRC" -B "$work/nosystemd" -DKIV_SYSTEMD=OFF -DKIV_TESTS=OFF -DKIV_BENCH=OFF >"$work/nosd.log" 2>&1 &&
  cmake --build "$work/nosystemd" -j2 --target kiv >>"$work/nosd.log" 2>&1 ||
  { tail -n 30 "$work/nosd.log"; fail "kiv does not build without libsystemd"; }
if grep -q libsystemd <<<"$(ldd "$work/nosystemd/kiv")"; then fail "the build without libsystemd links it"; fi
[[ $("$work/nosystemd/kiv" --version) == "Kiv version 0.0.7." ]] || fail "the build without libsystemd does not run"
echo "without libsystemd: kiv builds and runs"
echo "package end to end: ok"
