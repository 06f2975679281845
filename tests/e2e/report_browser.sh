#!/usr/bin/env bash
# The scan's report page in a real browser: Debian's headless Chromium opens the report of the
# benchmark log (a million lines of sshd sessions from 50,000 attackers, bench/loggen.cpp), of a
# log from 100,000 attackers and of one without failures, each with no network at all (a network
# namespace of its own with no interface up). Each page must log nothing to the console, ask for
# nothing over the network (the browser's net log holds no request of the page's), stay under
# 2 MB, and give a 1280x800 screenshot in which the timeline's bars are drawn. The checks are
# first run on a page that does fetch and log, so that a check which cannot fail is caught.
#
# usage: report_browser.sh THORNWALLD LOGGEN
# Exit status: 0 passed, 1 failed, 77 skipped (with the reason printed).
set -euo pipefail

thornwalld=$1
loggen=$2

skip() {
  echo "skipped: $*"
  exit 77
}

command -v chromium >/dev/null || skip "chromium is not installed (scripts/deps.sh installs it)"
# Debian's Python, whose PIL is the package python3-pil.
python=/usr/bin/python3
"$python" -c 'import PIL' 2>/dev/null || skip "python3-pil is not installed"
[ "$(id -u)" -eq 0 ] || skip "needs root for a network namespace of its own"
unshare --net true 2>/dev/null || skip "cannot make a network namespace (unshare --net)"

work=$(mktemp -d /tmp/report-browser.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cat >"$work/scan.toml" <<EOF
ban_minutes = 60
window_minutes = 10
fail_limit = 5
ban_list = "$work/state/thornwall.db"
state_dir = "$work/state"
whitelist = ["127.0.0.1", "::1"]
EOF
mkdir -p "$work/state"

# open PAGE NAME: Chromium renders PAGE without any network; its console lines, its net log and
# its screenshot go to $work/NAME.*.
open_page() {
  local page=$1 name=$2
  rm -rf "$work/profile"
  # --no-sandbox: as root; the private profile and the features switched off keep the browser
  # from its own background requests, so that only the page's could show in the net log.
  if ! timeout 60 unshare --net chromium --headless --no-sandbox --disable-gpu --no-first-run \
    --user-data-dir="$work/profile" --disable-background-networking --disable-component-update \
    --disable-sync --disable-default-apps --disable-extensions --disable-breakpad \
    --disable-client-side-phishing-detection \
    --disable-features=Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider,SpellCheck \
    --enable-logging=stderr --log-level=0 --log-net-log="$work/$name.netlog.json" \
    --window-size=1280,800 --hide-scrollbars --screenshot="$work/$name.png" \
    "file://$page" >"$work/$name.out" 2>"$work/$name.err"; then
    tail -n 20 "$work/$name.err" >&2
    fail "$name: chromium did not finish"
  fi
  [ -s "$work/$name.png" ] || fail "$name: no screenshot"
}

# check NAME DRAWN: no console line, no request of the page's, and (DRAWN=1) the timeline's bars
# in the screenshot. Prints what it found; exit status 1 on any fault.
check_page() {
  "$python" - "$work/$1" "$2" <<'EOF'
import json, re, sys
from PIL import Image

base, drawn = sys.argv[1], sys.argv[2] == "1"
faults = []
# The browser's own pages (chrome://) log to the same console; only the page's own count.
console = [l for l in open(base + ".err", errors="replace")
           if ":CONSOLE" in l and "source: chrome://" not in l]
if console:
    faults.append("console: " + console[0].strip())
log = json.load(open(base + ".netlog.json"))
types = {v: k for k, v in log["constants"]["logEventTypes"].items()}
asked = set()
for e in log.get("events", []):
    p = e.get("params")
    # A request of the page's carries the page's own (file://) site.
    if types.get(e["type"]) == "URL_REQUEST_START_JOB" and isinstance(p, dict) and \
            "file://" in p.get("network_isolation_key", "") + p.get("site_for_cookies", ""):
        asked.add(p.get("url"))
if asked:
    faults.append("requests: " + ", ".join(sorted(asked)))
shot = Image.open(base + ".png").convert("RGB")
if shot.size != (1280, 800):
    faults.append("screenshot is %dx%d" % shot.size)
# The light scheme's bar colours: all others' failures and the bans.
def near(c, want):
    return all(abs(a - b) <= 16 for a, b in zip(c, want))
others = bans = 0
for count, colour in shot.getcolors(1 << 20):
    if near(colour, (0x9a, 0xa3, 0xad)):
        others += count
    elif near(colour, (0xdc, 0x26, 0x26)):
        bans += count
print("%s: %d console lines, %d requests, %d pixels of failures' bars, %d of bans'" %
      (base.rsplit("/", 1)[-1], len(console), len(asked), others, bans))
if drawn and (others < 20000 or bans < 1000):
    faults.append("the timeline is not drawn")
for f in faults:
    print("  " + f)
sys.exit(1 if faults else 0)
EOF
}

# The checks themselves, on a page that fetches and logs.
cat >"$work/fetching.html" <<'EOF'
<!DOCTYPE html><html><body><img src="http://127.0.0.1:9/x.png"><script>console.error("x")</script></body></html>
EOF
open_page "$work/fetching.html" fetching
if check_page fetching 1 >"$work/fetching.check"; then
  cat "$work/fetching.check"
  fail "the checks pass a page that fetches, logs and draws nothing"
fi

# scan NAME LOG: the report of LOG's scan at $work/NAME.html, under 2 MB.
scan() {
  "$thornwalld" --scan "$2" --config "$work/scan.toml" --html "$work/$1.html" >/dev/null ||
    fail "$1: the scan failed"
  local size
  size=$(stat -c %s "$work/$1.html")
  echo "$1: report of $size bytes"
  [ "$size" -lt 2000000 ] || fail "$1: the report is $size bytes"
}

"$loggen" --lines 1000000 --attackers 50000 -o "$work/bench.log" 2>/dev/null
"$loggen" --lines 1000000 --attackers 100000 -o "$work/many.log" 2>/dev/null
printf 'Feb 10 10:00:0%d gate CRON[7]: (root) CMD (true)\n' 1 2 3 >"$work/quiet.log"
scan bench "$work/bench.log"
scan many "$work/many.log"
scan quiet "$work/quiet.log"

status=0
for name in bench many quiet; do
  open_page "$work/$name.html" "$name"
  drawn=1
  [ "$name" = quiet ] && drawn=0
  check_page "$name" "$drawn" || status=1
done
grep -q 'No failure was counted' "$work/quiet.html" || { echo "quiet: no word of no failures"; status=1; }
if [ -n "${REPORT_SCREENSHOT:-}" ]; then cp "$work/bench.png" "$REPORT_SCREENSHOT"; fi
[ $status -eq 0 ] && echo "passed"
exit $status
