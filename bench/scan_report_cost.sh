#!/usr/bin/env bash
# What the scan's HTML report costs: thornwalld --scan of the benchmark log (1,000,000 lines of sshd
# sessions from 50,000 attackers, thornwall_loggen's defaults) with and without --html, in pairs
# run back to back (their order alternating), and the median of the pairs' ratios, and of the CPU
# time each pair's page took. On a shared machine read the ratio, not the times.
#
# usage: bench/scan_report_cost.sh THORNWALLD LOGGEN [ROUNDS]
set -euo pipefail

thornwalld=$1
loggen=$2
rounds=${3:-21}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d /tmp/scan-report-cost.XXXXXX)
trap 'rm -rf "$work"' EXIT
# shellcheck source=scan_config.sh
. "$here/scan_config.sh"
config=$(write_scan_config "$work")
"$loggen" --lines 1000000 --attackers 50000 -o "$work/bench.log" 2>/dev/null
cat "$work/bench.log" >/dev/null

# took ARGS...: the wall time and the CPU time (user and system) of one scan, in microseconds.
took() {
  local start end cpu
  TIMEFORMAT='%3U %3S'
  start=$(date +%s%N)
  cpu=$({ time "$thornwalld" --scan "$work/bench.log" --config "$config" --json "$@" >/dev/null; } 2>&1)
  end=$(date +%s%N)
  read -r user system <<<"$cpu"
  echo "$(((end - start) / 1000)) $(((10#${user/./} + 10#${system/./}) * 1000))"
}
without=() with=() ratios=() cpu_without=() cpu_with=() cpu_more=()
for ((i = 0; i < rounds; i++)); do
  if ((i % 2)); then
    read -r a ca < <(took); read -r b cb < <(took --html "$work/report.html")
  else
    read -r b cb < <(took --html "$work/report.html"); read -r a ca < <(took)
  fi
  without+=("$a") with+=("$b") ratios+=($((b * 1000 / a)))
  cpu_without+=("$ca") cpu_with+=("$cb") cpu_more+=($((cb - ca)))
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
ratio=$(median "${ratios[@]}")
printf 'scan %s us, with --html %s us (medians of %d); with/without, median of pairs: %d.%03d\n' \
  "$(median "${without[@]}")" "$(median "${with[@]}")" "$rounds" $((ratio / 1000)) $((ratio % 1000))
printf 'CPU time: scan %s us, with --html %s us; more with --html, median of pairs: %s us\n' \
  "$(median "${cpu_without[@]}")" "$(median "${cpu_with[@]}")" "$(median "${cpu_more[@]}")"
echo "report: $(stat -c %s "$work/report.html") bytes"
