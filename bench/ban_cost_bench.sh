#!/usr/bin/env bash
# What one more ban costs the running daemon with many in force, and what the bans in force cost
# in memory, in network namespaces of its own (see tests/e2e/lib.sh): thornwalld follows a file
# with firewall = "nftables" and fail_limit = 2, starting with N bans in force (1,000, 10,000,
# 100,000, and none for the memory's floor) from a ban list file it merges at start. Measured for
# each N:
#   - one more ban: two failure lines of a fresh address appended, until the daemon logs "banned
#     ADDR" (its firewall batch done, its ban list file written): the daemon's CPU time (every
#     thread's, from /proc/PID/task/*/schedstat) per ban over 20 bans one after the other, and
#     the median wall time;
#   - a batch of 100: the lines of 100 such addresses appended at once, until all 100 are logged; CPU time and
#     wall time per batch, medians of 3;
#   - resident memory once the N bans are in the kernel's sets, and its growth over none per ban.
# With --before DIR, the same runs first with the thornwalld and thornwallctl built in DIR (an
# older checkout's tree), side by side in one run. Needs root.
# Usage: bench/ban_cost_bench.sh [--no-build] [--before DIR] [--sizes "1000 10000 100000"]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${THORNWALL_BENCH_BUILD:-$here/build-bench}
build_tools=1
before=""
sizes="1000 10000 100000"
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) build_tools=0 ;;
    --before) before=$2; shift ;;
    --sizes) sizes=$2; shift ;;
    *) echo "ban_cost_bench: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
if [ $build_tools = 1 ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTHORNWALL_BUILD_TESTS=OFF \
    -DTHORNWALL_BUILD_DAEMON=ON -DTHORNWALL_INSTALL=OFF >/dev/null
  cmake --build "$build" --target thornwalld thornwallctl -j 4 >/dev/null
fi
source "$here/tests/e2e/lib.sh"
e2e_setup
command -v nft >/dev/null || skip "nft is not installed"

now_ns() { date +%s%N; }
cpu_ns() {  # every thread's time on a CPU so far
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d", s }'
}
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
banned_count() { grep -c '^banned ' "$1" || true; }
wait_banned() {  # log count: until count bans are logged (60 s at most)
  local until=$(($(date +%s) + 60))
  while [ "$(banned_count "$1")" -lt "$2" ]; do
    [ "$(date +%s)" -lt $until ] || { echo "ban_cost_bench: only $(banned_count "$1") of $2 bans logged" >&2; return 1; }
    sleep 0.001
  done
}
# The two lines that ban a fresh attacker, as sshd -E writes them: the n-th address of
# 172.16.0.0/12 (n from 1).
attack_line() {
  local a
  a=$(printf '172.%d.%d.%d' $((16 + $1 / 65536)) $(($1 / 256 % 256)) $(($1 % 256)))
  printf 'Failed password for root from %s port 40000 ssh2\r\nFailed password for root from %s port 40001 ssh2\r\n' "$a" "$a"
}

declare -A fig
run_size() {  # label thornwalld thornwallctl N
  local label=$1 daemon=$2 ctl_bin=$3 n=$4 work=$e2e_dir/$1-$4
  mkdir -p "$work/state"
  : >"$work/auth.log"
  cat >"$work/thornwall.toml" <<CONF
firewall = "nftables"
ban_minutes = 120
window_minutes = 10
fail_limit = 2
ban_list = "$work/thornwall.db"
state_dir = "$work/state"
control_socket = "$work/control.sock"
[[watch]]
service = "sshd"
file = "$work/auth.log"
CONF
  awk -v n="$n" -v t="$(date +%s)" 'BEGIN {
    for (i = 0; i < n; i++) printf "10.%d.%d.%d-%d\n", int(i / 65536), int(i / 256) % 256, i % 256, t }' \
    >"$work/thornwall.db"
  fw nft delete table inet thornwall 2>/dev/null || true
  (exec ip netns exec "$fw_ns" bash "$e2e_here/guard.sh" "$fw_ns" "$e2e_dir/config" "$daemon" \
    --config "$work/thornwall.toml") 2>"$work/daemon.log" &
  local wrapper=$!
  e2e_pids+=("$wrapper")
  local waited=0 pid=""
  until grep -q "running with" "$work/daemon.log"; do
    sleep 0.1; waited=$((waited + 1))
    [ $waited -lt 300 ] || { echo "ban_cost_bench: $label daemon did not start:"; cat "$work/daemon.log"; return 1; }
  done
  for p in $(pgrep -f "$work/thornwall.toml"); do
    [ "$(cat /proc/$p/comm 2>/dev/null)" = thornwalld ] && pid=$p
  done
  # Settled: the firewall holds the N bans, nothing queued.
  waited=0
  until "$ctl_bin" --socket "$work/control.sock" --json status 2>/dev/null | python3 -c '
import json, sys
s = json.load(sys.stdin).get("status", {})
sys.exit(0 if s.get("bans", -1) >= '"$n"' and s.get("queued", 1) == 0 else 1)' 2>/dev/null; do
    sleep 0.1; waited=$((waited + 1))
    [ $waited -lt 600 ] || { echo "ban_cost_bench: $label never held its $n bans"; return 1; }
  done
  sleep 1
  fig[$label,$n,rss]=$(rss_kb "$pid")
  local c0 c1 t0 t1 walls=() i k=1 seen=0
  c0=$(cpu_ns "$pid")
  for i in $(seq 20); do
    t0=$(now_ns)
    attack_line $k >>"$work/auth.log"
    k=$((k + 1)); seen=$((seen + 1))
    wait_banned "$work/daemon.log" $seen
    t1=$(now_ns)
    walls+=($(((t1 - t0) / 1000)))
  done
  c1=$(cpu_ns "$pid")
  fig[$label,$n,one_cpu]=$(((c1 - c0) / 20 / 1000))
  fig[$label,$n,one_wall]=$(printf '%s\n' "${walls[@]}" | median)
  local cpus=() bwalls=() r
  for r in 1 2 3; do
    : >"$work/batch"
    for i in $(seq 100); do attack_line $k >>"$work/batch"; k=$((k + 1)); done
    seen=$((seen + 100))
    c0=$(cpu_ns "$pid"); t0=$(now_ns)
    cat "$work/batch" >>"$work/auth.log"
    wait_banned "$work/daemon.log" $seen
    t1=$(now_ns); c1=$(cpu_ns "$pid")
    cpus+=($(((c1 - c0) / 1000))); bwalls+=($(((t1 - t0) / 1000)))
  done
  fig[$label,$n,batch_cpu]=$(printf '%s\n' "${cpus[@]}" | median)
  fig[$label,$n,batch_wall]=$(printf '%s\n' "${bwalls[@]}" | median)
  kill "$pid" 2>/dev/null || true
  while [ -d "/proc/$pid" ]; do sleep 0.05; done
  wait "$wrapper" 2>/dev/null || true
  # Stopped: nothing of it left for the cleanup to end (a kill that fails would end the cleanup).
  local kept=() p
  for p in "${e2e_pids[@]}"; do [ "$p" = "$wrapper" ] || kept+=("$p"); done
  e2e_pids=("${kept[@]}")
  # A clean stop leaves the file current: every ban of the run in it.
  fig[$label,$n,listed]=$(wc -l <"$work/thornwall.db")
  fig[$label,$n,expected]=$((n + seen))
}

labels=()
[ -z "$before" ] || labels+=(before)
labels+=(after)
declare -A daemon_of ctl_of
daemon_of[before]=$before/daemon/thornwalld; ctl_of[before]=$before/cli/thornwallctl
daemon_of[after]=$build/daemon/thornwalld; ctl_of[after]=$build/cli/thornwallctl
for n in 0 $sizes; do
  for l in "${labels[@]}"; do
    echo "ban_cost_bench: $l with $n in force" >&2
    run_size "$l" "${daemon_of[$l]}" "${ctl_of[$l]}" "$n"
  done
done

ms() { awk -v u="$1" 'BEGIN { printf "%.2f ms", u / 1000 }'; }
echo "| bans in force | build | one more ban: CPU | wall (median) | batch of 100: CPU | wall | per ban in the batch: CPU | resident memory | over none, per ban | ban list lines after stop / expected |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for n in 0 $sizes; do
  for l in "${labels[@]}"; do
    per=""
    [ "$n" = 0 ] || per=$(awk -v a="${fig[$l,$n,rss]}" -v b="${fig[$l,0,rss]}" -v n="$n" 'BEGIN { printf "%.0f B", (a - b) * 1024 / n }')
    echo "| $n | $l | $(ms "${fig[$l,$n,one_cpu]}") | $(ms "${fig[$l,$n,one_wall]}") | $(ms "${fig[$l,$n,batch_cpu]}") | $(ms "${fig[$l,$n,batch_wall]}") | $(ms $((fig[$l,$n,batch_cpu] / 100))) | $(awk -v k="${fig[$l,$n,rss]}" 'BEGIN { printf "%.1f MB", k / 1024 }') | $per | ${fig[$l,$n,listed]} / ${fig[$l,$n,expected]} |"
  done
done
exit 0
