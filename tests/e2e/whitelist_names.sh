#!/usr/bin/env bash
# The whitelist's names and files against a real DNS server: dnsmasq answers in a network
# namespace of the case's own, on its loopback, and the case changes its answers and TTLs; a
# dry-run thornwalld (which touches no firewall) follows them. Proves: a name's answer is taken
# and followed, a ban in force of an address a name now resolves to is lifted, a failed lookup
# keeps the last answer (through a reload too), a TTL is honoured up to an hour, a file edited in place or renamed into
# place is followed, its bad lines named by number (by --check too).
#
# Usage: whitelist_names.sh THORNWALLD THORNWALLCTL. Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail
daemon=$1
ctl_bin=$2

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root for a network namespace"
command -v dnsmasq >/dev/null || skip "dnsmasq is not installed (scripts/deps.sh)"

ns=twallow$$
work=$(mktemp -d /tmp/whitelist-names.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
ip netns add "$ns" 2>"$work/netns.err" || skip "cannot make a network namespace: $(cat "$work/netns.err")"
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up || { echo "FAIL: lo up in $ns"; exit 1; }
# Everything below runs in the case's namespace only.
[ "$(in_ns ip netns identify)" = "$ns" ] || { echo "FAIL: not in $ns"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# dnsmasq, as the case's own: its hosts file, its TTL, its log in the scratch directory (never
# the machine's syslog), port 53 of the namespace's loopback.
dns_pid=
start_dns() {  # ttl
  # --local: it answers the test domain itself (NODATA for a family a name lacks), asking no one.
  ip netns exec "$ns" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --user=root --group=root --listen-address=127.0.0.1 --bind-interfaces --port=53 \
    --local=/test/ --addn-hosts="$work/hosts" --local-ttl="$1" --pid-file="$work/dnsmasq.pid" \
    --log-queries --log-facility=- 2>>"$work/dnsmasq.log" &
  dns_pid=$!
  pids+=("$dns_pid")
  local i
  for i in $(seq 100); do
    grep -q "read $work/hosts" "$work/dnsmasq.log" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "dnsmasq did not start"; cat "$work/dnsmasq.log"; exit 1
}
stop_dns() {
  kill -TERM "$dns_pid"; wait "$dns_pid" 2>/dev/null
  : >"$work/dnsmasq.log"
}

printf '192.0.2.7 office.test\n2001:db8::7 office.test\n192.0.2.50 vpn.test\n' >"$work/hosts"
start_dns 1

socket=$work/control.sock
printf '198.51.100.0/24\n192.0.2.300\nvpn.test\n# a comment\n' >"$work/allow.list"
cat >"$work/thornwall.toml" <<CONF
state_dir = "$work/state"
ban_list = "$work/thornwall.db"
control_socket = "$socket"
firewall = "nftables"
whitelist = ["203.0.113.1", "office.test", "file:$work/allow.list"]
dns_servers = ["127.0.0.1:53"]
CONF
mkdir -p "$work/state"

# --check names the file's bad line by its number.
check_out=$(in_ns "$daemon" --check --config "$work/thornwall.toml" 2>&1)
if grep -qF "$work/allow.list:2: \"192.0.2.300\" is not an address or prefix" <<<"$check_out"; then
  pass "--check names the bad line by its number"
else
  fail "--check said: $check_out"
fi

# The floor of a TTL, a minute, shortened so that the case need not wait minutes.
ip netns exec "$ns" env THORNWALL_TEST_SHORTEST_REFRESH=1 "$daemon" --dry-run --config "$work/thornwall.toml" \
  2>"$work/daemon.log" &
daemon_pid=$!
pids+=("$daemon_pid")
ctl() { in_ns "$ctl_bin" --socket "$socket" "$@"; }

# What status says of a whitelist row: "ADDRESSES|NEXT_LOOKUP-NOW|PROBLEM" for a name,
# "ENTRIES|BAD_LINES|PROBLEM" for a file.
row() {  # source
  ctl --json status 2>/dev/null | python3 -c '
import json, sys, time
doc = json.load(sys.stdin)["status"]
for w in doc.get("whitelist", []):
    if w["source"] == sys.argv[1]:
        if w["kind"] == "name":
            print(",".join(w["addresses"]) + "|" + str(w["next_lookup"] - int(time.time())) + "|" + w["problem"])
        else:
            print("%d|%d|%s" % (w["entries"], w["bad_lines"], w["problem"]))' "$1"
}
# Waits, ten seconds at most, for a command to succeed.
until_true() {
  local i
  for i in $(seq 200); do "$@" && return 0; sleep 0.05; done
  return 1
}
addresses_are() { [ "$(row "$1" | cut -d'|' -f1)" = "$2" ]; }
banned() { ctl list 2>/dev/null | grep -q "^$1 "; }
logged() { grep -qF "$1" "$work/daemon.log"; }

until_true test -S "$socket" || { fail "thornwalld did not come up"; cat "$work/daemon.log"; exit 1; }

# 1. The names are asked, the one of the file too, and the file's entries are taken.
until_true addresses_are office.test "192.0.2.7,2001:db8::7" && pass "office.test resolved, A and AAAA" ||
  fail "office.test: $(row office.test)"
until_true addresses_are vpn.test "192.0.2.50" && pass "a name in the file is resolved" ||
  fail "vpn.test: $(row vpn.test)"
[ "$(row "$work/allow.list")" = "2|1|" ] && pass "the file: 2 entries, 1 bad line" ||
  fail "the file's row: $(row "$work/allow.list")"
logged "$work/allow.list:2: \"192.0.2.300\" is not an address or prefix; line left out" &&
  pass "the daemon names the bad line" || fail "no line of the bad line"
out=$(ctl ban 192.0.2.7 2>&1) && fail "a whitelisted name's address was banned" ||
  { grep -q whitelisted <<<"$out" && pass "a name's address is not banned: $out"; }

# 2. The answer changes; a ban in force of the new address is lifted.
ctl ban 192.0.2.8 >/dev/null && until_true banned 192.0.2.8 || fail "could not ban 192.0.2.8"
printf '192.0.2.8 office.test\n192.0.2.50 vpn.test\n' >"$work/hosts"
kill -HUP "$dns_pid"
until_true addresses_are office.test "192.0.2.8" && pass "the new answer is followed" ||
  fail "office.test after the change: $(row office.test)"
until_true logged "office.test is now 192.0.2.8 (was 192.0.2.7, 2001:db8::7)" &&
  pass "the change is logged" || fail "no log line of the change"
not_banned() { ! banned "$1"; }
until_true not_banned 192.0.2.8
if ! banned 192.0.2.8 && logged "lifting 192.0.2.8: the whitelist covers it now"; then
  pass "the ban of the address the name now resolves to is lifted"
else
  fail "192.0.2.8 still banned, or the lift not logged"
fi

# 3. The server fails: the last answer is kept, and the failure said.
stop_dns
until_true logged "lookup of office.test failed" && pass "the failed lookup is logged" ||
  fail "no line of the failed lookup"
has_problem() { [ -n "$(row office.test | cut -d'|' -f3)" ]; }
until_true has_problem
[ "$(row office.test | cut -d'|' -f1)" = "192.0.2.8" ] && pass "the last answer is kept" ||
  fail "after the failure: $(row office.test)"
grep -F "lookup of office.test failed" "$work/daemon.log" | head -1 | sed 's/^/     | /'
# A reload while the server is down keeps the answer too.
kill -HUP "$daemon_pid"
until_true logged "reloaded" || fail "the daemon did not reload"
until_true has_problem
[ "$(row office.test | cut -d'|' -f1)" = "192.0.2.8" ] &&
  pass "a reload during the outage keeps the last answer" || fail "after the reload: $(row office.test)"

# 4. The server answers again, with a TTL of two hours: asked again in an hour, not two.
start_dns 7200
ttl_capped() {
  local r; r=$(row office.test)
  local next; next=$(cut -d'|' -f2 <<<"$r")
  [ -z "$(cut -d'|' -f3 <<<"$r")" ] && [ "$next" -gt 3500 ] && [ "$next" -le 3600 ]
}
until_true ttl_capped && pass "a TTL of 7200 s is asked again in an hour: $(row office.test)" ||
  fail "after the TTL of 7200: $(row office.test)"

# 5. The file edited in place, then renamed into place: each followed, each lifting a ban.
ctl ban 203.0.113.5 >/dev/null && until_true banned 203.0.113.5 || fail "could not ban 203.0.113.5"
printf '198.51.100.0/24\n203.0.113.5\n' >>"$work/allow.list"
if until_true not_banned 203.0.113.5; then
  pass "an edit in place is followed, its address's ban lifted"
else
  fail "203.0.113.5 still banned after the edit"
fi
ctl ban 203.0.113.6 >/dev/null && until_true banned 203.0.113.6 || fail "could not ban 203.0.113.6"
printf '203.0.113.6\n' >"$work/allow.list.new"
mv "$work/allow.list.new" "$work/allow.list"
until_true not_banned 203.0.113.6 && pass "a rename into place is followed, its address's ban lifted" ||
  fail "203.0.113.6 still banned after the rename"
[ "$(row "$work/allow.list" | cut -d"|" -f1)" = "1" ] && pass "the renamed file holds 1 entry" ||
  fail "the file after the rename: $(row "$work/allow.list")"
out=$(ctl ban 203.0.113.5 2>&1) && pass "an entry removed from the file may be banned again" ||
  fail "203.0.113.5 after its removal: $out"

ctl status | sed -n '/^whitelist:/,/^sources\|^no sources/p' | sed 's/^/     | /'
if [ "$failures" -ne 0 ]; then
  echo "thornwalld's log:"; sed 's/^/     | /' "$work/daemon.log"
  exit 1
fi
echo "passed"
