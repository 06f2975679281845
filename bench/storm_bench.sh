#!/usr/bin/env bash
# A storm of attackers against the running daemon, in network namespaces of its own (see
# tests/e2e/lib.sh): thornwalld follows a file in the firewall host; 9,000 IPv4 and 1,000 IPv6
# attackers each reach the limit within a few seconds of appended lines. Measured, side by side
# in one run:
#   - nftables mode: time from the last line to every attacker in the kernel's sets, and, once
#     their bans run out together, time until the kernel holds none;
#   - ufw mode: bans landed per second in the first 30 s (ufw runs one command per change), and
#     the hours 10,000 would take at that rate;
#   - in both, while the storm is worked through: thornwallctl status's answer time (median, p99
#     of 50 calls) and the time until one fresh attacker's failure line is counted.
# With --before DIR, the ufw storm runs again with the thornwalld and thornwallctl built in DIR
# (an older checkout's Release tree), whose bans ran synchronously on the reading thread.
# Needs root. Usage: bench/storm_bench.sh [--attackers N] [--no-build] [--before DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${THORNWALL_BENCH_BUILD:-$here/build-bench}
attackers=10000
build_tools=1
before=""
while [ $# -gt 0 ]; do
  case $1 in
    --attackers) attackers=$2; shift ;;
    --no-build) build_tools=0 ;;
    --before) before=$2; shift ;;
    *) echo "storm_bench: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
if [ $build_tools = 1 ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTHORNWALL_BUILD_TESTS=OFF \
    -DTHORNWALL_BUILD_DAEMON=ON -DTHORNWALL_INSTALL=OFF >/dev/null
  cmake --build "$build" --target thornwalld thornwallctl -j "$(nproc)" >/dev/null
fi
daemon=$build/daemon/thornwalld
ctl_bin=$build/cli/thornwallctl
source "$here/tests/e2e/lib.sh"
e2e_setup
command -v nft >/dev/null || skip "nft is not installed"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
lines_for() {  # first count tries: that many failures of each attacker, as sshd -E writes them
  awk -v from="$1" -v n="$2" -v tries="$3" 'BEGIN {
    for (t = 0; t < tries; t++) for (i = from; i < from + n; i++) {
      if (i % 10 == 9) a = sprintf("2001:db8:%x::%x", 4096 + int(i / 1000), i % 1000 + 1)
      else a = sprintf("198.%d.%d.%d", 18 + int(i / 62500), int(i / 250) % 250, i % 250 + 1)
      printf "Failed password for root from %s port %d ssh2\r\n", a, 40000 + i % 20000
    } }'
}
set_size() {  # elements in both sets
  fw nft -j list table inet thornwall 2>/dev/null | python3 -c '
import json, sys
doc = json.load(sys.stdin)["nftables"]
print(sum(len(x["set"].get("elem", [])) for x in doc if "set" in x))' 2>/dev/null || echo 0
}

run_mode() {  # mode label thornwalld thornwallctl
  local mode=$1 label=$2 daemon=$3 ctl_bin=$4 work=$e2e_dir/$2
  mkdir -p "$work/state" "$work/bin"
  cat >"$work/bin/sudo" <<SUDO
#!/bin/sh
exec bash $e2e_here/guard.sh $fw_ns $e2e_dir/config /usr/bin/sudo "\$@"
SUDO
  chmod +x "$work/bin/sudo"
  : >"$work/auth.log"
  # An older daemon knows no firewall key: it has only ufw.
  [ "$label" = before ] || echo "firewall = \"$mode\"" >"$work/thornwall.toml"
  cat >>"$work/thornwall.toml" <<CONF
ban_minutes = 2
window_minutes = 10
fail_limit = 2
ban_list = "$work/thornwall.db"
state_dir = "$work/state"
control_socket = "$work/control.sock"
[[watch]]
service = "sshd"
file = "$work/auth.log"
CONF
  (exec env PATH="$work/bin:$PATH" ip netns exec "$fw_ns" bash "$e2e_here/guard.sh" "$fw_ns" \
    "$e2e_dir/config" "$daemon" --config "$work/thornwall.toml") 2>"$work/daemon.log" &
  local pid=$!
  e2e_pids+=("$pid")
  local waited=0
  until grep -q "running with" "$work/daemon.log"; do
    sleep 0.1; waited=$((waited + 1))
    [ $waited -lt 100 ] || { echo "storm_bench: $mode daemon did not start:"; cat "$work/daemon.log"; return 1; }
  done
  lines_for 0 "$attackers" 2 >"$work/lines"
  local t0 last
  t0=$(now_ms)
  cat "$work/lines" >>"$work/auth.log"
  last=$(now_ms)
  # Control and reading while the storm is worked through.
  # An older daemon answers behind each ufw command: a few calls show it, each bounded.
  local times=() calls=50
  [ "$label" = before ] && calls=4
  for _ in $(seq $calls); do
    local s
    s=$(date +%s%N)
    timeout 20 "$ctl_bin" --socket "$work/control.sock" status >/dev/null || true
    times+=($((($(date +%s%N) - s) / 1000)))
  done
  local fresh_at fresh_seen
  fresh_at=$(now_ms)
  printf 'Failed password for root from 203.0.113.250 port 40000 ssh2\r\n' >>"$work/auth.log"
  until grep -q "failure of 203.0.113.250" "$work/daemon.log"; do
    [ $(($(now_ms) - fresh_at)) -lt 60000 ] || break
    sleep 0.005
  done
  fresh_seen=$(now_ms)
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  status_median=$(echo "$sorted" | sed -n "$(((calls + 1) / 2))p")
  status_p99=$(echo "$sorted" | sed -n "${calls}p")
  if [ "$mode" = nftables ]; then
    until [ "$(set_size)" -ge "$attackers" ]; do
      [ $(($(now_ms) - last)) -lt 120000 ] || { echo "storm_bench: only $(set_size) in the sets"; break; }
      sleep 0.05
    done
    local landed lifted_from
    landed=$(now_ms)
    echo "| nftables: $attackers attackers, last line to all in the kernel's sets | $((landed - last)) ms | <= 2000 ms |"
    # The bans run out together; the daemon's sweep lifts them, the element timeouts too.
    lifted_from=$("$ctl_bin" --socket "$work/control.sock" --json list | python3 -c '
import json, sys
print(max(b["lifts_at"] for b in json.load(sys.stdin)["bans"]) * 1000)')
    until [ "$(set_size)" = 0 ]; do
      [ $(($(now_ms) - lifted_from)) -lt 120000 ] || { echo "storm_bench: $(set_size) still in the sets"; break; }
      sleep 0.05
    done
    echo "| nftables: $attackers bans lifted together, from their lift time to none in the kernel | $(( $(now_ms) - lifted_from )) ms | <= 2000 ms |"
  else
    sleep 30
    local banned
    banned=$(grep -c '^banned ' "$work/daemon.log" || true)
    echo "| $label: bans landed in the first 30 s of the storm | $banned ($(awk -v b="$banned" 'BEGIN { printf "%.1f", b / 30 }')/s; $attackers would take $(awk -v b="$banned" -v n="$attackers" 'BEGIN { if (b > 0) printf "%.1f h", n / (b / 30) / 3600; else print "-" }')) | |"
  fi
  echo "| $label: thornwallctl status during the storm, median / p99 | $((status_median / 1000)) / $((status_p99 / 1000)) ms | p99 <= 50 ms |"
  echo "| $label: a fresh attacker's line counted during the storm | $((fresh_seen - fresh_at)) ms | <= 100 ms |"
  echo "| $label: daemon's resident memory with the storm's bans | $(awk '$1 == "VmRSS:" { printf "%.1f MB", $2 / 1024 }' /proc/$(pgrep -f "$work/thornwall.toml" | tail -1)/status) | |"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

echo "| storm | figure | target |"
echo "|---|---|---|"
run_mode nftables nftables "$daemon" "$ctl_bin"
run_mode ufw ufw "$daemon" "$ctl_bin"
[ -z "$before" ] || run_mode ufw before "$before/daemon/thornwalld" "$before/cli/thornwallctl"
