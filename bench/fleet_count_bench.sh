#!/usr/bin/env bash
# Failures counted across a fleet of real daemons through one Redis, under a sustained spray.
# HOSTS thornwalld (20) follow a sshd log each and share through one redis-server that this
# script starts on a unix socket in its scratch directory (save "", appendonly no; never the
# machine's service), entries signed with a key, count_failures = true, fleet_fail_limit = 5
# within 1 min. firewall = "ufw" through a stand-in sudo first on PATH that only answers as ufw
# does (no firewall is touched, so no namespace is needed). bench/fleet_count_gen.py writes RATE
# failed-password lines a second (10,000) over the hosts' logs for SECONDS (60): most addresses
# fail once on each of 4 hosts (counted, banned nowhere), one in 50 once on each of 5 (banned by
# the fleet). Each daemon's stderr goes through bench/stamp_lines.cpp. Figures:
#   decision lag: for each fleet-banned attacker, from the write of its last line to the last of
#   the hosts logging "banned ADDR" (the firewall's command done): median, p99, max, missing;
#   each daemon's CPU (utime + stime over the spray, as a share of one core), Redis's CPU and
#   memory (RSS, INFO used_memory), the failures stream's length at the end.
# Manual only: not in ctest or CI. Takes SECONDS plus about half a minute.
#
# Usage: bench/fleet_count_bench.sh [--no-build] [--hosts N] [--rate R] [--seconds S]
# THORNWALL_BENCH_BUILD names another build directory (default build-bench, Release);
# FLEET_KEEP=1 keeps the scratch directory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${THORNWALL_BENCH_BUILD:-$here/build-bench}
build_tools=1 hosts=20 rate=10000 seconds=60 limit=5 attack_every=50
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) build_tools=0 ;;
    --hosts) hosts=$2; shift ;;
    --rate) rate=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    *) echo "fleet_count_bench: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
for tool in redis-server redis-cli python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
if [ $build_tools = 1 ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTHORNWALL_BUILD_TESTS=OFF \
    -DTHORNWALL_BUILD_DAEMON=ON -DTHORNWALL_INSTALL=OFF >/dev/null
  cmake --build "$build" --target thornwalld thornwallctl -j 4 >/dev/null
fi
mkdir -p "$build/bench"
[ -x "$build/bench/thornwall_stamp_lines" ] ||
  "${CXX:-c++}" -O2 -std=c++17 -o "$build/bench/thornwall_stamp_lines" "$here/bench/stamp_lines.cpp"
daemon=$build/daemon/thornwalld
ctl_bin=$build/cli/thornwallctl
stamp=$build/bench/thornwall_stamp_lines

dir=$(mktemp -d /tmp/thornwall-fleet-count.XXXXXX)
pids=()
redis_pid=""
cleanup() {
  local status=$?
  trap - EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -z "$redis_pid" ] || kill "$redis_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ -z "${FLEET_KEEP:-}" ]; then rm -rf "$dir"; else echo "kept $dir"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

mkdir -p "$dir/redis" "$dir/bin"
cat >"$dir/redis/redis.conf" <<CONF
port 0
unixsocket $dir/redis/redis.sock
unixsocketperm 700
dir $dir/redis
save ""
appendonly no
daemonize no
logfile $dir/redis/redis.log
CONF
redis-server "$dir/redis/redis.conf" &
redis_pid=$!
rcli() { redis-cli -s "$dir/redis/redis.sock" "$@"; }
for _ in $(seq 100); do [ "$(rcli ping 2>/dev/null)" = PONG ] && break; sleep 0.05; done
[ "$(rcli ping 2>/dev/null)" = PONG ] || { echo "redis-server did not answer"; exit 1; }

# The stand-in sudo: answers ufw's verbs as ufw does, touches nothing.
cat >"$dir/bin/sudo" <<'SH'
#!/bin/sh
case "$2" in insert|prepend) echo "Rule inserted" ;; delete) echo "Rule deleted" ;; esac
exit 0
SH
chmod 0755 "$dir/bin/sudo"
head -c 32 /dev/urandom | base64 >"$dir/fleet.key"
chmod 0600 "$dir/fleet.key"

logs=()
for i in $(seq "$hosts"); do
  h=$dir/web$i
  mkdir -p "$h/state"
  touch "$h/sshd.log"
  logs+=("$h/sshd.log")
  cat >"$h/thornwall.toml" <<CONF
fail_limit = 3
ban_list = "$h/thornwall.db"
state_dir = "$h/state"
control_socket = "$h/control.sock"
[[watch]]
service = "sshd"
file = "$h/sshd.log"
[share]
redis = "$dir/redis/redis.sock"
host_name = "web$i"
key_file = "$dir/fleet.key"
max_received_per_minute = 1000000
count_failures = true
fleet_fail_limit = $limit
fleet_window_minutes = 1
fleet_ban_minutes = 60
CONF
  PATH=$dir/bin:$PATH "$daemon" --config "$h/thornwall.toml" </dev/null >/dev/null \
    2> >(exec "$stamp" >"$h/daemon.log") &
  pids+=($!)
done
for i in $(seq "$hosts"); do
  h=$dir/web$i
  for _ in $(seq 200); do
    "$ctl_bin" --socket "$h/control.sock" --json status 2>/dev/null | grep -q '"share_connected":true' && break
    sleep 0.05
  done
  "$ctl_bin" --socket "$h/control.sock" --json status 2>/dev/null | grep -q '"share_connected":true' ||
    { echo "web$i did not start and connect:"; cat "$h/daemon.log"; exit 1; }
done

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }
declare -A before
for pid in "${pids[@]}" "$redis_pid"; do before[$pid]=$(ticks "$pid"); done
t0=$EPOCHREALTIME
written=$(python3 "$here/bench/fleet_count_gen.py" "$(IFS=,; echo "${logs[*]}")" "$rate" "$seconds" \
  "$limit" "$attack_every" "$dir/attackers.txt")
t1=$EPOCHREALTIME
declare -A after
for pid in "${pids[@]}" "$redis_pid"; do after[$pid]=$(ticks "$pid"); done
stream_len=$(rcli xlen thornwall:failures)
attackers=$(wc -l <"$dir/attackers.txt")
# Until every host has banned every attacker, or 30 s.
for _ in $(seq 300); do
  done_all=1
  for i in $(seq "$hosts"); do
    [ "$(grep -c ' banned ' "$dir/web$i/daemon.log" || true)" -ge "$attackers" ] || { done_all=0; break; }
  done
  [ $done_all = 1 ] && break
  sleep 0.1
done
redis_rss=$(rss_kb "$redis_pid")
redis_used=$(rcli info memory | awk -F: '$1 == "used_memory" { print $2 }' | tr -d '\r')
hz=$(getconf CLK_TCK)
elapsed=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')

echo "fleet_count_bench: $hosts daemons, $written failures in $elapsed s ($(awk -v n="$written" -v s="$elapsed" 'BEGIN { printf "%.0f", n / s }')/s), $attackers attackers banned by the fleet"
echo "stream thornwall:failures at the end: $stream_len entries (trimmed to 1 min)"
echo "redis-server: CPU $(awk -v t=$((after[$redis_pid] - before[$redis_pid])) -v hz="$hz" -v s="$elapsed" 'BEGIN { printf "%.0f%%", 100 * t / hz / s }') of a core, RSS $((redis_rss / 1024)) MiB, used_memory $((redis_used / 1048576)) MiB"
cpus=()
for pid in "${pids[@]}"; do
  cpus+=("$(awk -v t=$((after[$pid] - before[$pid])) -v hz="$hz" -v s="$elapsed" 'BEGIN { printf "%.0f", 100 * t / hz / s }')")
done
echo "daemons' CPU (% of a core each): ${cpus[*]}"
rss=()
for pid in "${pids[@]}"; do rss+=("$(( $(rss_kb "$pid") / 1024 ))"); done
echo "daemons' RSS (MiB): ${rss[*]}"
python3 - "$dir" "$hosts" <<'PY'
import sys, re
d, hosts = sys.argv[1], int(sys.argv[2])
last = {}
for line in open(d + "/attackers.txt"):
    a, t = line.split()
    last[a] = float(t)
banned = {}
for i in range(1, hosts + 1):
    for line in open("%s/web%d/daemon.log" % (d, i)):
        m = re.match(r"([0-9.]+) banned (\S+) ", line)
        if m and m.group(2) in last:
            t = float(m.group(1))
            key = m.group(2)
            banned.setdefault(key, {}).setdefault(i, t)
lags, missing = [], 0
for a, t in last.items():
    got = banned.get(a, {})
    if len(got) < hosts:
        missing += 1
        continue
    lags.append((max(got.values()) - t) * 1000)
lags.sort()
def pct(p):
    return lags[min(len(lags) - 1, int(p * len(lags)))] if lags else float("nan")
print("decision lag, last failure to banned on all %d hosts: median %.1f ms, p99 %.1f ms, max %.1f ms "
      "(%d attackers; %d not banned everywhere)" % (hosts, pct(0.5), pct(0.99), lags[-1] if lags else 0,
                                                   len(lags), missing))
PY
