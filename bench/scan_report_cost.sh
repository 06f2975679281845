#!/usr/bin/env bash
# What the scan's HTML report costs: thornwalld --scan of the benchmark log (1,000,000 lines of sshd
# sessions from 50,000 attackers, thornwall_loggen's defaults) with and without --html, in pairs
# run back to back (their order alternating), and the median of the pairs' ratios. On a shared
# machine read the ratio, not the times.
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

# took ARGS...: the wall time of one scan, in microseconds.
took() {
  local start end
  start=$(date +%s%N)
  "$thornwalld" --scan "$work/bench.log" --config "$config" --json "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}
without=() with=() ratios=()
for ((i = 0; i < rounds; i++)); do
  if ((i % 2)); then
    a=$(took); b=$(took --html "$work/report.html")
  else
    b=$(took --html "$work/report.html"); a=$(took)
  fi
  without+=("$a") with+=("$b") ratios+=($((b * 1000 / a)))
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
ratio=$(median "${ratios[@]}")
printf 'scan %s us, with --html %s us (medians of %d); with/without, median of pairs: %d.%03d\n' \
  "$(median "${without[@]}")" "$(median "${with[@]}")" "$rounds" $((ratio / 1000)) $((ratio % 1000))
echo "report: $(stat -c %s "$work/report.html") bytes"
