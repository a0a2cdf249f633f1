#!/usr/bin/env bash
# A router's identity through the real binary: the first start creates its
# keys (owner-only; the X25519 onion key as openssl reads it, published in
# the descriptor), its signed descriptor and its fingerprint file; a
# restart keeps the same identity; its OR port serves TLS with the link and
# identity certificates; and a directory port without an OR port is refused.
# Usage: router_keys.sh <path-to-kiv> <source-dir>
set -euo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
work=$(mktemp -d /tmp/kivkeysXXXXXX)
pid=""
cleanup() {
  proc_stop -s KILL
  rm -rf "$work"
}
trap cleanup EXIT
show_log() { log_tail -n 1000 "$work/kiv.log"; }
FAIL_HOOK=show_log

port=$(free_port)
data=$work/data
cat >"$work/kivrc" <<EOF
Nickname e2erelay
Address 127.0.0.1
ORPort $port
ORBindAddress 127.0.0.1
SocksPort 0
DataDirectory $data
ExitPolicy reject *:*
EOF

fingerprint_or_ended() { [[ -s $data/fingerprint ]] || ! proc_alive "$pid"; }
start_router() {
  : >"$work/kiv.log"
  proc_start -C "$work" "$work/kiv.log" "$KIV" -f "$work/kivrc"
  pid=$PROC_PID
  wait_until -q 20 fingerprint_or_ended
  [[ -s $data/fingerprint ]] && return 0
  proc_alive "$pid" || fail "kiv exited during start-up"
  fail "no fingerprint file after 20 seconds"
}

stop_router() {
  proc_stop "$pid"
  pid=""
}

# --- first start: keys, descriptor and fingerprint appear, owner-only
start_router
for f in "$data:700" "$data/keys:700" "$data/keys/identity.key:600" "$data/keys/onion.key:600" \
  "$data/keys/onion-x25519.key:600" "$data/router.desc:600" "$data/fingerprint:600"; do
  path=${f%:*} want=${f##*:}
  have=$(stat -c %a "$path") || fail "$path missing"
  [[ $have == "$want" ]] || fail "$path has mode $have, want $want"
done

fingerprint=$(cat "$data/fingerprint")
[[ $fingerprint =~ ^e2erelay\ [0-9A-F]{4}(\ [0-9A-F]{4}){9}$ ]] || fail "fingerprint line '$fingerprint'"
# The fingerprint is the SHA-1 of the identity key's PKCS#1 DER, grouped.
digest=$(openssl rsa -in "$data/keys/identity.key" -RSAPublicKey_out -outform DER 2>/dev/null |
  sha1sum | cut -c1-40 | tr a-f A-F | sed 's/..../& /g; s/ $//')
[[ $fingerprint == "e2erelay $digest" ]] || fail "fingerprint '$fingerprint' is not that of identity.key ($digest)"

desc=$(cat "$data/router.desc")
[[ $(head -1 <<<"$desc") == "router e2erelay 127.0.0.1 $port 0 0" ]] || fail "router line: $(head -1 <<<"$desc")"
# Its signing key is the identity key, and its signature verifies under it.
signing=$(awk '/^signing-key$/ {on = 1; next} on {print} /^-----END RSA PUBLIC KEY-----$/ && on {exit}' <<<"$desc")
[[ $signing == "$(openssl rsa -in "$data/keys/identity.key" -RSAPublicKey_out 2>/dev/null)" ]] ||
  fail "signing-key of router.desc is not the identity key"
sed -n '/^router /,/^router-signature$/p' "$data/router.desc" >"$work/signed"
awk '/^-----BEGIN SIGNATURE-----$/ {on = 1; next} /^-----END SIGNATURE-----$/ {on = 0} on' \
  "$data/router.desc" | base64 -d >"$work/sig"
openssl rsa -in "$data/keys/identity.key" -pubout -out "$work/identity.pub" 2>/dev/null
recovered=$(openssl pkeyutl -verifyrecover -pubin -inkey "$work/identity.pub" -in "$work/sig" \
  -pkeyopt rsa_padding_mode:pkcs1 2>/dev/null | od -An -tx1 | tr -d ' \n')
[[ $recovered == "$(sha1sum <"$work/signed" | cut -c1-40)" ]] || fail "descriptor signature does not verify"
# The X25519 onion key is a file openssl reads, and the signed part of the
# descriptor publishes its public half.
x25519=$(openssl pkey -in "$data/keys/onion-x25519.key" -pubout -outform DER 2>/dev/null | tail -c 32 | base64)
[[ ${#x25519} -eq 44 ]] || fail "openssl cannot read keys/onion-x25519.key"
grep -qx "opt onion-key-x25519 $x25519" "$work/signed" || fail "the descriptor does not publish the X25519 key $x25519"
echo "first start: keys, descriptor and fingerprint OK"

# --- the OR port serves TLS with the link and identity certificates
tls_out=$(timeout 20 openssl s_client -connect "127.0.0.1:$port" -tls1_2 \
  -cipher 'DHE-RSA-AES128-SHA:@SECLEVEL=0' -showcerts </dev/null 2>&1 || true)
grep -q 'BEGIN CERTIFICATE' <<<"$tls_out" || fail "the OR port does not answer TLS: $tls_out"
grep -qF ' 0 s:O = KIV, CN = e2erelay' <<<"$tls_out" || fail "no link certificate: $tls_out"
grep -qF ' 1 s:O = KIV, CN = "e2erelay <identity>"' <<<"$tls_out" || fail "no identity certificate: $tls_out"
[[ $(grep -c 'BEGIN CERTIFICATE' <<<"$tls_out") -eq 2 ]] || fail "chain is not link + identity"
echo "OR port: TLS with link and identity certificates OK"

# --- restart: same identity, same onion key, same fingerprint line
identity_sum=$(sha1sum <"$data/keys/identity.key")
onion_sum=$(sha1sum <"$data/keys/onion.key")
x25519_sum=$(sha1sum <"$data/keys/onion-x25519.key")
stop_router
rm -f "$data/fingerprint"
start_router
[[ $(cat "$data/fingerprint") == "$fingerprint" ]] || fail "fingerprint changed across a restart"
[[ $(sha1sum <"$data/keys/identity.key") == "$identity_sum" ]] || fail "identity key rewritten"
[[ $(sha1sum <"$data/keys/onion.key") == "$onion_sum" ]] || fail "onion key rewritten"
[[ $(sha1sum <"$data/keys/onion-x25519.key") == "$x25519_sum" ]] || fail "X25519 onion key rewritten"
stop_router
echo "restart: same identity OK"

# --- a directory port without an OR port is refused plainly
cat >"$work/dirrc" <<EOF
SocksPort $(free_port)
SocksBindAddress 127.0.0.1
DirPort $(free_port)
DirBindAddress 127.0.0.1
RecommendedVersions 0.0.7
EOF
set +e
out=$(cd "$work" && timeout 20 "$KIV" -f "$work/dirrc" 2>&1)
status=$?
set -e
[[ $status -ne 0 && $status -ne 124 ]] || fail "DirPort without ORPort: exit status $status: $out"
grep -qF 'DirPort is set but ORPort is not' <<<"$out" || fail "DirPort without ORPort: $out"
grep -q 'Assertion' <<<"$out" && fail "DirPort without ORPort hit an assertion: $out"
echo "DirPort without ORPort refused OK"
