#!/usr/bin/env bash
# Whether `thornwalld --scan` stays flat over the number of attackers: the same million lines
# from 1,000, 10,000, 50,000 and 100,000 attacking addresses, in both of thornwall_loggen's
# shapes, each scanned (on every core) and counted by `grep -c` (whose work does not depend on
# the attackers: the noise of this machine) in several rounds, the eight files in a new random
# order each round, so that a machine that slows for a while slows every file alike. Prints each
# file's fastest and median wall time and, per tool and shape, their spread over the attackers
# ((slowest - fastest) / fastest).
#
# Usage: bench/scan_flat.sh [--rounds N] [--no-build]
#   --rounds N   rounds (9)
#   --no-build   use the programs already built in the build directory
# Environment: THORNWALL_BENCH_BUILD (build directory, default build-bench).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${THORNWALL_BENCH_BUILD:-$here/build-bench}
rounds=9
build_tools=1
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift ;;
    --no-build) build_tools=0 ;;
    *) echo "scan_flat: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

if [ $build_tools = 1 ]; then
  { cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTHORNWALL_BUILD_TESTS=OFF \
      -DTHORNWALL_BUILD_BENCHMARKS=ON -DTHORNWALL_BUILD_DAEMON=ON -DTHORNWALL_INSTALL=OFF &&
    cmake --build "$build" --target thornwalld thornwall_loggen -j "$(nproc)"; } >/dev/null
fi
thornwalld=$build/daemon/thornwalld
loggen=$build/bench/thornwall_loggen

work=$build/scan-flat
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
# shellcheck source=scan_config.sh
. "$here/bench/scan_config.sh"
scan_config=$(write_scan_config "$work")
for a in 1000 10000 50000 100000; do
  # The one-line shape's attackers are a IPv4 addresses and one in 25 more IPv6 ones.
  "$loggen" --one-line --lines 1000000 --attackers $((a + a / 25)) --ipv6 0.03847 \
    -o "$work/one-line-$a.log" 2>/dev/null
  "$loggen" --lines 1000000 --attackers "$a" -o "$work/sessions-$a.log" 2>/dev/null
done

ms() {  # the wall milliseconds of a command, its output into a file (grep stops early on /dev/null)
  local t0
  t0=$(date +%s%N)
  "$@" >"$work/out" 2>&1
  echo $((($(date +%s%N) - t0) / 1000000))
}
: >"$work/times"
for _ in $(seq "$rounds"); do
  for f in $(ls "$work"/*.log | shuf); do
    name=$(basename "$f" .log)  # SHAPE-ATTACKERS
    at="${name%-*} ${name##*-}"
    echo "scan $at $(ms "$thornwalld" --scan "$f" --config "$scan_config" --json)" >>"$work/times"
    echo "grep $at $(ms env LC_ALL=C grep -c -F ' port ' "$f")" >>"$work/times"
  done
done

echo "| tool | shape | attackers | fastest ms | median ms |"
echo "|---|---|---:|---:|---:|"
sort -k1,1 -k2,2 -k3n -k4n "$work/times" | awk '
  function row() {
    if (n == 0) return
    median = t[int((n + 1) / 2)]
    printf "| %s | %s | %d | %d | %d |\n", tool, shape, attackers, t[1], median
    group = tool " " shape
    if (!(group in low) || median < low[group]) low[group] = median
    if (!(group in high) || median > high[group]) high[group] = median
    if (!(group in lowf) || t[1] < lowf[group]) lowf[group] = t[1]
    if (!(group in highf) || t[1] > highf[group]) highf[group] = t[1]
    n = 0
  }
  $1 != tool || $2 != shape || $3 != attackers { row(); tool = $1; shape = $2; attackers = $3 }
  { t[++n] = $4 }
  END {
    row()
    for (group in low) {
      printf "spread over the attackers, %s: medians %.0f%%, fastest runs %.0f%%\n", group,
             100 * (high[group] - low[group]) / low[group],
             100 * (highf[group] - lowf[group]) / lowf[group]
    }
  }'
