#!/usr/bin/env bash
# What a scan costs in CPU, beside the matching floor: the CPU seconds (every thread's, user and
# kernel) of thornwall_bare_scan (find the address, count it) and of `thornwalld --scan` on one
# thread and on every core, on 1,000,000 lines of both of thornwall_loggen's shapes. With
# THORNWALLD_BASELINE naming another thornwalld (a build before a change), it is measured too,
# in the same rounds. Each round runs every command once, in a new random order; the figures
# are the medians of the rounds, as lines per CPU second and as a share of the bare loop's.
#
# Usage: bench/scan_cpu.sh [--rounds N] [--no-build]
#   --rounds N   rounds (9)
#   --no-build   use the programs already built in the build directory
# Environment: THORNWALL_BENCH_BUILD (build directory, default build-bench), THORNWALLD_BASELINE.
# Needs perf (linux-perf) for the CPU figures.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${THORNWALL_BENCH_BUILD:-$here/build-bench}
rounds=9
build_tools=1
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift ;;
    --no-build) build_tools=0 ;;
    *) echo "scan_cpu: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
command -v perf >/dev/null || { echo "scan_cpu: needs perf (linux-perf)" >&2; exit 2; }
if [ $build_tools = 1 ]; then
  { cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTHORNWALL_BUILD_TESTS=OFF \
      -DTHORNWALL_BUILD_BENCHMARKS=ON -DTHORNWALL_BUILD_DAEMON=ON -DTHORNWALL_INSTALL=OFF &&
    cmake --build "$build" --target thornwalld thornwall_loggen thornwall_bare_scan \
      -j "$(nproc)"; } >/dev/null
fi
thornwalld=$build/daemon/thornwalld
baseline=${THORNWALLD_BASELINE:-}
work=$(mktemp -d /tmp/thornwall-scan-cpu.XXXXXX)
trap 'rm -rf "$work"' EXIT
# shellcheck source=scan_config.sh
. "$here/bench/scan_config.sh"
config=$(write_scan_config "$work")
"$build/bench/thornwall_loggen" --one-line --lines 1000000 --attackers 52000 --ipv6 0.03847 \
  -o "$work/one-line.log" 2>/dev/null
"$build/bench/thornwall_loggen" --lines 1000000 --attackers 50000 -o "$work/sessions.log" \
  2>/dev/null

cpu_ms() {  # the task-clock (ms, all threads) and wall ms of a command
  perf stat -x, -e task-clock,duration_time "$@" 2>&1 >/dev/null |
    awk -F, '$3 ~ /task-clock/ { c = $1 } $3 ~ /duration_time/ { w = $1 / 1e6 }
             END { printf "%.1f %.1f\n", c, w }'
}
tools=(bare new-1 new)
[ -n "$baseline" ] && tools+=(before-1 before)
run() {  # TOOL FILE
  case $1 in
    bare) cpu_ms "$build/bench/thornwall_bare_scan" "$2" ;;
    new-1) cpu_ms "$thornwalld" --scan "$2" --config "$config" --json --threads 1 ;;
    new) cpu_ms "$thornwalld" --scan "$2" --config "$config" --json ;;
    before-1) cpu_ms "$baseline" --scan "$2" --config "$config" --json --threads 1 ;;
    before) cpu_ms "$baseline" --scan "$2" --config "$config" --json ;;
  esac
}
: >"$work/times"
for _ in $(seq "$rounds"); do
  for job in $(for s in one-line sessions; do for t in "${tools[@]}"; do echo "$s:$t"; done; done |
               shuf); do
    echo "${job%%:*} ${job##*:} $(run "${job##*:}" "$work/${job%%:*}.log")" >>"$work/times"
  done
done

echo "| shape | command | CPU ms | wall ms | lines per CPU second | ÷ bare loop | CPU ÷ one thread's |"
echo "|---|---|---:|---:|---:|---:|---:|"
for s in one-line sessions; do
  for t in "${tools[@]}"; do
    awk -v s="$s" -v t="$t" '$1 == s && $2 == t { print $3, $4 }' "$work/times" | sort -n |
      awk '{ c[NR] = $1; w[NR] = $2 } END { m = int((NR + 1) / 2); print c[m], w[m] }' \
      >"$work/$s.$t"
  done
  for t in "${tools[@]}"; do
    read -r c w <"$work/$s.$t"
    read -r bare_c _ <"$work/$s.bare"
    one=""
    case $t in
      new) read -r one _ <"$work/$s.new-1" ;;
      before) read -r one _ <"$work/$s.before-1" ;;
    esac
    name=$t
    case $t in
      bare) name="bare C++ loop" ;;
      new-1) name="thornwalld --scan --threads 1" ;;
      new) name="thornwalld --scan (every core)" ;;
      before-1) name="before: thornwalld --scan --threads 1" ;;
      before) name="before: thornwalld --scan (every core)" ;;
    esac
    awk -v s="$s" -v n="$name" -v c="$c" -v w="$w" -v b="$bare_c" -v o="$one" 'BEGIN {
      printf "| %s | %s | %.0f | %.0f | %.2f M | %.2fx | %s |\n", s, n, c, w, 1000 / c, b / c,
        o == "" ? "" : sprintf("%.2fx", c / o) }'
  done
done
