#!/usr/bin/env bash
# thornwalld's figures as a real Prometheus scrapes them: Debian's prometheus, with a
# configuration, data folder and port of its own on the firewall host's loopback, scrapes a
# thornwalld in nftables mode that follows a real OpenSSH server's log. Peers fail to log in,
# a storm of them from many addresses at once, and the figures are read back through
# Prometheus' HTTP API (/api/v1/query): the bans in force, the ban latency histogram's count
# equal to the bans made, the failures per pattern.
#
#   metrics_prometheus.sh THORNWALLD THORNWALLCTL
set -u
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/sshd_lib.sh"

command -v prometheus >/dev/null || skip "prometheus is not installed (scripts/deps.sh installs it)"
command -v curl >/dev/null || skip "curl is not installed"
sshd_setup "$1" "$2"
[ "$(ip netns identify)" = "" ] || fail_setup "not in the machine's own namespace"

metrics_port=9469
prometheus_port=9090
storm=8  # addresses of the storm, each with 3 failed logins
fail_limit=3

# The storm's addresses on the peer, each its own attacker.
storm_addrs=()
for i in $(seq "$storm"); do
  storm_addrs+=("192.0.2.$((100 + i))")
  in_ns "$peer_ns" ip addr add "192.0.2.$((100 + i))/24" dev "$peer_if" ||
    fail_setup "the storm's address 192.0.2.$((100 + i))"
done

daemon_work || fail_setup "the daemon's work folder"
cat >"$work/thornwall.toml" <<CONF
ban_minutes = 30
window_minutes = 10
fail_limit = $fail_limit
firewall = "nftables"
ban_list = "$db"
state_dir = "$work/state"
control_socket = "$socket"
[metrics]
listen = "127.0.0.1:$metrics_port"
[[watch]]
service = "sshd"
file = "$sshd_log"
line_end = "crlf"
CONF
launch_daemon "$sshd_log" poke_sshd_log || fail_setup "thornwalld did not start"

# Prometheus in the firewall host, scraping each second.
prom=$e2e_dir/prometheus
mkdir -p "$prom/data"
cat >"$prom/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: thornwall
    static_configs:
      - targets: ["127.0.0.1:$metrics_port"]
CONF
in_ns "$fw_ns" prometheus --config.file="$prom/prometheus.yml" --storage.tsdb.path="$prom/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" --log.level=warn >"$prom/log" 2>&1 &
e2e_pids+=($!)

# The value of a PromQL query's one sample, or nothing while it has none.
query() {
  in_ns "$fw_ns" curl -s --max-time 5 -G "http://127.0.0.1:$prometheus_port/api/v1/query" \
    --data-urlencode "query=$1" | /usr/bin/python3 -c '
import json, sys
try:
    doc = json.load(sys.stdin)
except ValueError:
    sys.exit(1)
result = doc.get("data", {}).get("result", [])
if doc.get("status") != "success" or len(result) != 1:
    sys.exit(1)
print(result[0]["value"][1])'
}
query_is() { [ "$(query "$1")" = "$2" ]; }  # query value

check "Prometheus scrapes thornwalld" within 30 0.5 query_is 'up{job="thornwall"}' 1
check "the build's version is a label" within 5 0.5 query_is 'count(thornwall_build_info{version!=""})' 1

# An attacker's logins up to the limit: the last is banned at once, so its session may never
# be seen to close.
attack() {  # address
  failed_logins $((fail_limit - 1)) "$1" "$fw_addr4" root || return 1
  failed_login "$1" "$fw_addr4" root || true
}
# The first attacker, then the storm all at once.
attack "$peer_addr4" || fail_setup "the peer's failed logins"
pids=()
for a in "${storm_addrs[@]}"; do
  # Each in a folder of its own: failed_login keeps ssh's answer in $e2e_dir.
  (e2e_dir=$e2e_dir/storm.$a && mkdir "$e2e_dir" && attack "$a") >"$e2e_dir/storm.$a.out" 2>&1 &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || fail_setup "a storm's failed logins: $(cat "$e2e_dir"/storm.*.out)"; done
bans=$((storm + 1))

check "every attacker is banned in the firewall" within 20 0.2 \
  bash -c "[ \$(ip netns exec $fw_ns nft -j list set inet thornwall host4 | grep -o '192\.0\.2\.[0-9]*' | sort -u | wc -l) -eq $bans ]"
check "bans in force: one per attacker, all IPv4" within 20 0.5 \
  query_is 'thornwall_bans_in_force{family="ipv4"}' "$bans"
check "no IPv6 ban in force" query_is 'thornwall_bans_in_force{family="ipv6"}' 0
check "bans made from the log: one per attacker" within 10 0.5 \
  query_is 'thornwall_bans_total{origin="log"}' "$bans"
check "the latency histogram counted each ban the firewall confirmed" within 10 0.5 \
  query_is 'thornwall_ban_latency_seconds_count' "$bans"
check "its +Inf bucket agrees" query_is 'thornwall_ban_latency_seconds_bucket{le="+Inf"}' "$bans"
check "every ban landed within 5 s" query_is 'thornwall_ban_latency_seconds_bucket{le="5"}' "$bans"
check "failures per pattern: one pattern, every failed password" within 10 0.5 \
  query_is 'count(thornwall_failures_total > 0)' 1
check "  and it counted each failed login" within 10 0.5 \
  query_is "thornwall_failures_total{watch=\"file $sshd_log\",pattern=\"sshd-failed-password\"}" \
  "$((bans * fail_limit))"
check "the firewall had no errors" query_is 'thornwall_firewall_errors_total' 0
check "the firewall's batches counted each ban" within 10 0.5 \
  query_is 'thornwall_firewall_batch_size_sum' "$bans"
check "the queue is empty" query_is 'thornwall_firewall_queue' 0
# What the bans stopped: the peer tries again, and the drop rule of host4 counts it.
peer_kept_from_sshd "$fw_addr4" || fail_setup "the banned peer still reaches sshd"
dropped_some() { [ "$(query 'thornwall_dropped_packets_total{set="host4"} > 0')" != "" ]; }
check "the drop rule of host4 counted the banned peer's packets" within 20 0.5 dropped_some
check "  and that of ban6 none" query_is 'thornwall_dropped_packets_total{set="ban6"}' 0

# An admin's lift counts as such, and the gauge follows.
ctl unban "$peer_addr4" >/dev/null || fail_setup "thornwallctl unban"
check "an admin's lift is counted by its reason" within 10 0.5 \
  query_is 'thornwall_lifts_total{reason="manual"}' 1
check "bans in force follow it" within 10 0.5 \
  query_is 'thornwall_bans_in_force{family="ipv4"}' "$((bans - 1))"
# thornwallctl metrics prints what GET /metrics serves.
check "thornwallctl metrics prints the same figures" \
  bash -c "'$ctl' --socket '$socket' metrics | grep -qx 'thornwall_bans_total{origin=\"log\"} $bans'"
check "promtool finds nothing to say of the scrape" \
  bash -c "ip netns exec $fw_ns curl -s http://127.0.0.1:$metrics_port/metrics | promtool check metrics"
e2e_finish
