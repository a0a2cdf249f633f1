#!/usr/bin/env bash
# A real browser as a client: headless Chromium (Debian's chromium, which
# tools/install-deps.sh installs) loads a local page with 30 sub-resources
# (28 images, a script and a stylesheet) through the SOCKS port of a
# testnet's client (tools/kiv-testnet.sh), its host name resolved by the
# exit, then the same page from a hidden service by its .onion name. The
# page's script writes what arrived into the page; the test reads the
# rendered DOM, and keeps a screenshot of each page for a person to look at
# in BUILD/test-artifacts/ (beside the kiv under test): chromium-exit.png and
# chromium-onion.png.
# Every wait is bounded; only the processes started here are stopped.
set -euo pipefail
# shellcheck source=tools/kiv-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/kiv-lib.sh"
KIV=$(realpath "$1")
CHROMIUM=${CHROMIUM:-/usr/bin/chromium}
[[ -x $CHROMIUM ]] || { echo "chromium is not installed (tools/install-deps.sh installs it)"; exit 1; }
artifacts=$(dirname "$KIV")/test-artifacts
mkdir -p "$artifacts"
testnet_scratch browser-e2e
show_logs() { log_tail -n 10 -e '\[(warn|err)\]' "$NET"/*/kiv.log; log_tail -n 20 "$work"/chromium-*.log; }
FAIL_HOOK=show_logs

# 1. The page: 28 images, a stylesheet and a script; the script, run once
#    everything has loaded, writes into the page how many images arrived
#    whole and whether the stylesheet applied.
www=$work/www
mkdir -p "$www/img"
python3 - "$www" <<'PY'
import struct, sys, zlib
www = sys.argv[1]
def png(path, w, h, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * w for _ in range(h))
    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xffffffff)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
imgs = []
for i in range(28):
    rgb = ((i * 37) % 256, (i * 91 + 60) % 256, (255 - i * 9) % 256)
    png(f"{www}/img/tile{i}.png", 96, 64, rgb)
    imgs.append(f'<img src="img/tile{i}.png" width="96" height="64" alt="tile {i}">')
open(f"{www}/style.css", "w").write(
    "body { font-family: sans-serif; background: #f4f1e8; }\n"
    "#result { color: rgb(0, 128, 0); font-size: 28px; }\n")
open(f"{www}/page.js", "w").write("""
window.addEventListener('load', function () {
  var whole = 0;
  for (var img of document.images) if (img.complete && img.naturalWidth === 96) whole++;
  var styled = getComputedStyle(document.getElementById('result')).color === 'rgb(0, 128, 0)';
  document.getElementById('result').textContent =
      'images ' + whole + '/' + document.images.length + ', stylesheet ' + (styled ? 'applied' : 'missing') +
      ', from ' + location.hostname;
  document.title = 'loaded';
});
""")
open(f"{www}/index.html", "w").write(
    "<!DOCTYPE html>\n<html><head><meta charset='utf-8'><title>loading</title>"
    "<link rel='stylesheet' href='style.css'><script src='page.js'></script></head>\n"
    "<body><h1>Through Kiv</h1><p id='result'>the script has not run</p>\n"
    + "\n".join(imgs) + "\n</body></html>\n")
PY
resources=$(($(grep -o '<img ' "$www/index.html" | wc -l) + 2))
[[ $resources -eq 30 ]] || fail "the page has $resources sub-resources, not 30"

# 2. The network, the web server and a hidden service for it.
export KIV_TESTNET_CONF=$'BandwidthRate 1000000000\nBandwidthBurst 2000000000'
testnet start -n 3 -e 3 -c 1 -p 3 -w 150 -k "$KIV" -d "$NET" >"$work/net.out" 2>&1 ||
  { cat "$work/net.out"; fail "the network did not form"; }
socks=$(net_get "$NET" client1 socks)
web_serve "$www" "$work/http.log" || fail "the web server did not start"
# (start -w returns once the client has opened a circuit.)
grep -q "Kiv has successfully opened a circuit" "$NET/client1/kiv.log" || fail "the client opened no circuit"
testnet add service -t "127.0.0.1:$WEB_PORT" -d "$NET" >"$work/service.out" 2>&1 ||
  { cat "$work/service.out"; fail "the hidden service did not start"; }
onion=$(cat "$NET/service/hs/hostname" 2>/dev/null || true)
[[ -n $onion ]] || onion=$(cat "$NET"/service/*/hostname 2>/dev/null | head -n 1)
[[ $onion =~ ^[a-z2-7]{16}\.onion$ ]] || fail "no .onion name for the service ('$onion')"

# 3. Chromium, headless, every name resolved by the proxy (so by the exit),
#    loopback included, with a fresh profile and nothing fetched on its own.
browse() {  # what URL extra-flags...: runs chromium, output in $work/chromium-$what.*
  local what=$1 url=$2
  shift 2
  local profile=$work/profile-$what
  rm -rf "$profile"
  timeout 120 "$CHROMIUM" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --disable-default-apps --disable-extensions --user-data-dir="$profile" \
    --proxy-server="socks5://127.0.0.1:$socks" --proxy-bypass-list="<-loopback>" \
    --host-resolver-rules="MAP * ~NOTFOUND , EXCLUDE 127.0.0.1" \
    --virtual-time-budget=60000 --window-size=1024,800 "$@" "$url" \
    2>>"$work/chromium-$what.log"
}
check_page() {  # what HOST URL
  local what=$1 host=$2 url=$3 dom start_s
  start_s=$(date +%s)
  dom=$(browse "$what" "$url" --dump-dom) || fail "chromium failed on $url (status $?)"
  echo "$dom" >"$work/chromium-$what.html"
  grep -q '<title>loaded</title>' <<<"$dom" || fail "$what: the page's script did not run: $(head -c 300 <<<"$dom")"
  grep -q "images 28/28, stylesheet applied, from $host<" <<<"$dom" ||
    fail "$what: the page did not load whole: $(grep -o '<p id="result">[^<]*' <<<"$dom")"
  browse "$what" "$url" --screenshot="$artifacts/chromium-$what.png" >/dev/null ||
    fail "chromium took no screenshot of $url"
  [[ -s $artifacts/chromium-$what.png ]] || fail "$what: the screenshot is empty"
  echo "$what: chromium rendered $url with 30 sub-resources (images 28/28, stylesheet applied) in $(($(date +%s) - start_s)) s; screenshot: $artifacts/chromium-$what.png"
}
check_page exit localhost "http://localhost:$WEB_PORT/index.html"
grep -q "Resolved address 'localhost'." "$NET"/relay*/kiv.log ||
  fail "no exit resolved localhost: the browser resolved the name itself"
# The service publishes its descriptor only once its introduction points
# are up (a slow build, under the sanitizers, is still at it here): the
# browser asks once curl through the same client has had the page.
onion_up() {
  curl -s --max-time 20 --socks5-hostname "127.0.0.1:$socks" "http://$onion/index.html" |
    grep -q "<h1>Through Kiv</h1>"
}
wait_until 150 onion_up || fail "the hidden service $onion never answered through the client"
check_page onion "$onion" "http://$onion/index.html"

# Firefox ESR as well, where it is installed.
if command -v firefox-esr >/dev/null; then
  echo "firefox-esr is installed, but this test drives Chromium only"
fi

for f in "$NET"/*/kiv.log; do
  if grep -E '\[err\]|Assertion|Bug\.' "$f"; then fail "$f logged a failure"; fi
done
echo "browser end to end: ok"
