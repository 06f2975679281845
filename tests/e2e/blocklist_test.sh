#!/usr/bin/env bash
# thornwalld's blocklist against a real nginx serving a list of 500,000 lines, in the firewall
# host of lib.sh's test host: the list loads into the kernel's block4 and block6 (less the
# whitelist and the host's own addresses, and without an entry wider than /8) and keeps the peer
# out; a changed list replaces it; an unchanged one costs a 304; a failed fetch (403) and
# garbage (an HTML page) keep the last good list, and status says why; a restart with nginx gone
# loads the kept copy; nft flush ruleset is put right within seconds. The kernel's sets are
# checked after each step, inside the test's namespace. Each fetch is asked for by a reload
# (SIGHUP), which fetches every list again.
#   blocklist_test.sh THORNWALLD THORNWALLCTL BLOCKLIST_PROBE
set -u
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/sshd_lib.sh"

daemon=$(realpath "$1")
ctl=$(realpath "$2")
probe=$(realpath "$3")
command -v nft >/dev/null || skip "nft is not installed (scripts/deps.sh installs it)"
[ -x /usr/sbin/nginx ] || skip "nginx is not installed (scripts/deps.sh installs it)"
e2e_setup
sshd_log=$e2e_dir/watched.log  # what the daemon follows; nothing in it ever counts
: >"$sshd_log"

list_port=8082
www=$e2e_dir/www
mkdir -p "$www" "$e2e_dir/nginx/tmp" && chmod 0755 "$e2e_dir" "$www"
cat >"$e2e_dir/nginx/nginx.conf" <<CONF
user www-data;
worker_processes 1;
pid $e2e_dir/nginx/nginx.pid;
error_log $e2e_dir/nginx/error.log;
events {}
http {
  access_log $e2e_dir/nginx/access.log;
  client_body_temp_path $e2e_dir/nginx/tmp/body;
  proxy_temp_path $e2e_dir/nginx/tmp/proxy;
  fastcgi_temp_path $e2e_dir/nginx/tmp/fastcgi;
  uwsgi_temp_path $e2e_dir/nginx/tmp/uwsgi;
  scgi_temp_path $e2e_dir/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$list_port;
    root $www;
  }
}
CONF
stop_list_server() {
  in_ns "$fw_ns" /usr/sbin/nginx -p "$e2e_dir/nginx" -c "$e2e_dir/nginx/nginx.conf" -s stop 2>/dev/null
  wait "$nginx_pid" 2>/dev/null
}
start_list_server() {
  in_ns "$fw_ns" /usr/sbin/nginx -e "$e2e_dir/nginx/error.log" -p "$e2e_dir/nginx" \
    -c "$e2e_dir/nginx/nginx.conf" -g 'daemon off;' >"$e2e_dir/nginx/stderr" 2>&1 &
  nginx_pid=$!
  e2e_pids+=($nginx_pid)
  within 10 0.1 in_ns "$fw_ns" /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $list_port), 1)"
}

# A list of 500,000 lines as FireHOL and Spamhaus write them: comments, then single addresses
# spaced apart in 20.0.0.0/8 and a few entries the test looks for. VERSION 2 moves 1% of the
# addresses and drops the test net (the peer).
make_list() {  # version
  /usr/bin/python3 - "$1" >"$www/list.tmp" <<'PY'
import sys
version = int(sys.argv[1])
out = ["# thornwall e2e list, version %d" % version, "; a Spamhaus-style comment"]
if version == 1:
    out.append("192.0.2.0/24 ; the test net: the peer, and the host's own address")
out.append("198.51.100.0/24 ; half of it whitelisted")
out.append("0.0.0.0/4 ; too wide, never blocked")
out.append("2001:db8:bad::/48 ; SBL1")
moved = 5000 if version == 2 else 0
n = 500000 - len(out)
for i in range(n):
    a = (20 << 24) + 2 * i if i >= moved else (21 << 24) + 2 * i
    out.append("%d.%d.%d.%d" % (a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255))
print("\n".join(out))
PY
  chmod 0644 "$www/list.tmp" && mv "$www/list.tmp" "$www/list.txt"
}

# The kernel's block4 and block6 as "COUNT4 COUNT6" then one interval a line outside the bulk.
block_sets() { in_ns "$fw_ns" "$probe"; }
sets_hold() {  # expected output of block_sets, lines joined by " | "
  local got
  got=$(block_sets | paste -sd'|' | sed 's/|/ | /g')
  [ "$got" = "$1" ] && return 0
  echo "    the sets hold: $got" >&2
  return 1
}
# A reload makes the watcher anew; with half a million intervals in the kernel its nftables
# backend takes seconds to start (libnftables reads the interval sets), and the control socket
# answers again after it.
status_field() {  # python expression over the list's row
  local i doc=""
  for i in $(seq 300); do
    doc=$(ctl --json status 2>/dev/null) && break
    sleep 0.2
  done
  [ -n "$doc" ] || return 1
  /usr/bin/python3 -c "import json, sys; b = json.load(sys.stdin)['status']['blocklists'][0]; print($1)" <<<"$doc"
}
field_is() { [ "$(status_field "$1")" = "$2" ]; }   # expression value
field_is_not() { local got; got=$(status_field "$1") && [ "$got" != "$2" ]; }
# A reload fetches the list again; its row then shows a new refresh time or a new error.
reload_and_wait() {
  local mark='b["error"] or b["refreshed"]' before
  before=$(status_field "$mark")
  kill -HUP "$daemon_pid"
  within 90 0.2 field_is_not "$mark" "$before" || echo "    no fetch seen after the reload" >&2
}

whole_v1="499997 1 | 192.0.2.0 | 192.0.2.2-192.0.2.255 | 198.51.100.128/25 | 2001:db8:bad::/48"
whole_v2="499996 1 | 198.51.100.128/25 | 2001:db8:bad::/48"

make_list 1
start_list_server || fail_setup "nginx serving the list"
sleep 1.1  # the list's Last-Modified, and the daemon's refreshed time, a second apart from the next
start_daemon 'firewall = "nftables"' 'whitelist = ["198.51.100.0/25"]' '[[blocklist]]' 'name = "feed"' \
  "url = \"http://127.0.0.1:$list_port/list.txt\"" 'allow_http = true' ||
  fail_setup "thornwalld did not start with a blocklist"

check "status shows the list's entries" within 60 0.2 field_is 'b["entries"]' 499997
same "status shows the source's ETag" 1 "$(status_field 'int(b["validator"].startswith("ETag \""))')"
same "status shows no error" "" "$(status_field 'b["error"]')"
check "the kernel holds the list, less the host's own address, the whitelist and the too wide" \
  sets_hold "$whole_v1"
check "the peer, in the list, is kept out" within 10 0.2 peer_blocked "$fw_addr4"
check "the peer's IPv6 address, not in the list, still connects" peer_connects "$fw_addr6"
same "a single-address ban still lands beside the list" 0 "$(ctl ban 203.0.113.9 >/dev/null; echo $?)"

sleep 1.1
make_list 2
reload_and_wait
check "a changed list replaces the old one in the kernel" sets_hold "$whole_v2"
same "status shows the changed list's entries" 499997 "$(status_field 'b["entries"]')"
check "the peer, out of the list, connects again" within 10 0.2 peer_connects "$fw_addr4"

sleep 1.1
reload_and_wait
check "nginx answered the unchanged list's fetch with 304" grep -q '"GET /list.txt HTTP/1.1" 304' "$e2e_dir/nginx/access.log"
same "an unchanged list leaves no error" "" "$(status_field 'b["error"]')"
check "the kernel's sets are as they were" sets_hold "$whole_v2"

chmod 0600 "$www/list.txt"  # nginx's worker (www-data) can no longer read it: 403
sleep 1.1
reload_and_wait
same "a failed fetch says why" 1 "$(status_field 'int("HTTP status 403" in b["error"])')"
check "a failed fetch keeps the last good list in the kernel" sets_hold "$whole_v2"

printf '<html><head><title>502 Bad Gateway</title></head>\n<body>\n<center><h1>502 Bad Gateway</h1></center>\n</body>\n</html>\n' >"$www/list.txt"
chmod 0644 "$www/list.txt"
sleep 1.1
reload_and_wait
same "garbage is refused, and status says why" 1 "$(status_field 'int("not a list of addresses" in b["error"])')"
check "garbage keeps the last good list in the kernel" sets_hold "$whole_v2"
same "the last good list's entries stay in status" 499997 "$(status_field 'b["entries"]')"

check "nft flush ruleset: done" fw nft flush ruleset
check "the daemon says it put the block table back" within 120 0.5 logs "^blocklists: table inet thornwall_block was gone or incomplete; made anew with 499997 intervals$"
check "the block table is back, full" sets_hold "$whole_v2"

check "thornwalld stops on SIGTERM with status 0" stop_daemon
stop_list_server
fw nft delete table inet thornwall_block
start_daemon 'firewall = "nftables"' 'whitelist = ["198.51.100.0/25"]' '[[blocklist]]' 'name = "feed"' \
  "url = \"http://127.0.0.1:$list_port/list.txt\"" 'allow_http = true' ||
  fail_setup "thornwalld did not start again"
check "after a restart with its source gone, the kept copy is in the kernel" within 30 0.5 sets_hold "$whole_v2"
check "status says the source cannot be reached" within 30 0.2 field_is 'int("cannot fetch" in b["error"])' 1
check "thornwalld stops on SIGTERM with status 0" stop_daemon
e2e_finish
