#!/usr/bin/env bash
# What serving metrics costs the daemon, measured side by side in one run:
#   - a scrape with 100,000 bans in force (three failed logins of each of 100,000 addresses
#     appended to the followed file): the daemon's own CPU time per GET /metrics (the run time
#     of all its threads, from
#     /proc/PID/task/*/schedstat, over a run of sequential scrapes, less what the same daemon
#     spends idle over as long), against the target of 10 ms; and the scrape's time as curl sees it;
#   - the follow latency (thornwall_follow_latency: from the append of the line that reaches the
#     limit to the daemon's "would ban") without scraping, then with a scraper asking GET /metrics
#     as fast as it can, in alternating rounds, each figure the median of its rounds' medians. A
#     scrape reads no ban (every figure is a count kept as it changes), so its cost does not
#     grow with the bans in force, and these runs hold only their attackers' bans.
# The daemon runs --dry-run (the recording firewall): no firewall command, no root needed. The
# machine is shared: figures move from run to run, and only the side-by-side comparison holds.
#
# Usage: bench/metrics_bench.sh [--attackers N] [--scrapes N] [--rounds N] [--no-build]
# Environment: THORNWALL_BENCH_BUILD (a Release build directory, default build-bench).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${THORNWALL_BENCH_BUILD:-$repo/build-bench}
attackers=300 scrapes=500 rounds=2 bans=100000 do_build=1
while [ $# -gt 0 ]; do
  case $1 in
    --attackers) attackers=$2; shift 2 ;;
    --scrapes) scrapes=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    *) echo "usage: $0 [--attackers N] [--scrapes N] [--rounds N] [--no-build]" >&2; exit 2 ;;
  esac
done
[ $do_build = 1 ] && cmake --build "$build" -j4 --target thornwalld thornwall_follow_latency >/dev/null
daemon=$build/daemon/thornwalld
follow=$build/bench/thornwall_follow_latency
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
scratch=$(mktemp -d /tmp/thornwall-metrics-bench.XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$scratch"' EXIT

# A free port on loopback.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Three failed logins of each of 100,000 addresses of 198.18.0.0/15, as sshd -E writes them.
failures() {
  python3 -c "
import sys
out = sys.stdout
for i in range($bans):
    a = '198.%d.%d.%d' % (18 + (i >> 16), (i >> 8) & 255, i & 255)
    for k in range(3):
        out.write('Failed password for root from %s port %d ssh2\\r\\n' % (a, 40000 + k))"
}

# --- a scrape's cost ---------------------------------------------------------------------------
d=$scratch/scrape
mkdir -p "$d/state" "$d/run"
failures >"$d/failures"
: >"$d/auth.log"
cat >"$d/thornwall.toml" <<CONF
ban_minutes = 600
fail_limit = 3
ban_list = "$d/thornwall.db"
state_dir = "$d/state"
control_socket = "$d/run/control.sock"
[[watch]]
service = "sshd"
file = "$d/auth.log"
[metrics]
listen = "127.0.0.1:$port"
CONF
"$daemon" --dry-run --config "$d/thornwall.toml" 2>"$d/daemon.log" &
pid=$!
pids+=($pid)
url=http://127.0.0.1:$port/metrics
in_force() { curl -s "$url" | awk '/^thornwall_bans_in_force/ { n += $2 } END { print n + 0 }'; }
for i in $(seq 100); do grep -q "running with" "$d/daemon.log" && break; sleep 0.1; done
cat "$d/failures" >>"$d/auth.log"
for i in $(seq 600); do
  [ "$(in_force 2>/dev/null)" = "$bans" ] && break
  sleep 0.1
done
[ "$(in_force)" = "$bans" ] || { echo "the daemon never held $bans bans; its log:" >&2; cat "$d/daemon.log" >&2; exit 1; }
# Nanoseconds all the daemon's threads have run.
ran() { cat /proc/$pid/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%d\n", n }'; }
t0=$(ran); s0=$(date +%s%N)
for i in $(seq "$scrapes"); do curl -s -o /dev/null -w '%{time_total}\n' "$url"; done >"$scratch/curl.times"
t1=$(ran); s1=$(date +%s%N)
sleep "$(awk -v ns=$((s1 - s0)) 'BEGIN { printf "%.3f", ns / 1e9 }')"  # idle, as long
t2=$(ran)
bytes=$(curl -s "$url" | wc -c)
per_scrape_us=$(awk -v busy=$((t1 - t0)) -v idle=$((t2 - t1)) -v n="$scrapes" 'BEGIN { printf "%.1f", (busy - idle) / n / 1000 }')
curl_ms=$(sort -n "$scratch/curl.times" | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] * 1000 }')
kill "$pid"; wait "$pid" 2>/dev/null || true

# --- the follow latency, without and with scraping --------------------------------------------
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
run_follow() {  # label scraping(0|1) round
  local f=$scratch/follow.$1.$3 p scraper=""
  mkdir -p "$f"
  p=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  if [ "$2" = 1 ]; then
    (while :; do curl -s -o /dev/null "http://127.0.0.1:$p/metrics" || sleep 0.05; done) &
    scraper=$!
    pids+=($scraper)
  fi
  "$follow" --daemon "$daemon" --dir "$f" --attackers "$attackers" \
    --config-tail "[metrics]
listen = \"127.0.0.1:$p\"" >"$f/figures"
  [ -n "$scraper" ] && kill "$scraper" 2>/dev/null
  awk '$1 == "median_us" { print $2 }' "$f/figures" >>"$scratch/$1.median"
  awk '$1 == "p99_us" { print $2 }' "$f/figures" >>"$scratch/$1.p99"
  rm -rf "$f"
}
for r in $(seq "$rounds"); do
  run_follow quiet 0 "$r"
  run_follow scraped 1 "$r"
done

printf "%-58s %12s %10s\n" "figure" "measured" "target"
printf '%-58s %9s us %10s\n' "daemon CPU per scrape, 100,000 bans in force ($scrapes scrapes)" "$per_scrape_us" "<= 10 ms"
printf '%-58s %9s ms\n' "a scrape as curl sees it (median)" "$curl_ms"
printf '%-58s %9s us\n' "follow latency, median, no scraping" "$(median <"$scratch/quiet.median")"
printf '%-58s %9s us\n' "follow latency, median, scraped without pause" "$(median <"$scratch/scraped.median")"
printf '%-58s %9s us\n' "follow latency, p99, no scraping" "$(median <"$scratch/quiet.p99")"
printf '%-58s %9s us\n' "follow latency, p99, scraped without pause" "$(median <"$scratch/scraped.p99")"
