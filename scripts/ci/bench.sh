#!/usr/bin/env bash
# CI stage: builds the benchmark suite and runs every case once, for a moment, so that it keeps
# building and working (a case that fails or a table that lacks a figure fails the stage). The
# figures of such a short run mean nothing and no target is judged here; scripts/bench.sh makes
# the real run. It also builds the log generator and the bare matching loop that
# scripts/bench_peers.sh uses, and runs them once on a small log, and measures the running
# daemon the way bench/daemon_bench.sh does, on 50 attackers and 2,000 addresses. Not a test:
# nothing here is counted by ctest.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$here" -B "$here/build-bench" -DCMAKE_BUILD_TYPE=Release \
  -DTHORNWALL_BUILD_TESTS=OFF -DTHORNWALL_BUILD_BENCHMARKS=ON -DTHORNWALL_INSTALL=OFF >/dev/null
cmake --build "$here/build-bench" --target thornwall_bench thornwall_loggen thornwall_bare_scan \
  -j "$(nproc)"
export TMPDIR=$here/build-bench/tmp
mkdir -p "$TMPDIR"
# Every case once; the bound keeps a stuck case from holding up the whole CI run.
timeout 240 "$here/build-bench/bench/thornwall_bench" --benchmark_min_time=0

# The generator in each of its forms: it must write the lines asked for, the same bytes for the
# same seed, and lines in which the bare loop finds the attacking addresses.
tools=$here/build-bench/bench
log=$TMPDIR/loggen
broken() { echo "ci/bench: thornwall_loggen --form $form: $*" >&2; exit 1; }
for form in syslog precise bare; do
  "$tools/thornwall_loggen" --lines 5000 --attackers 300 --form "$form" -o "$log.1" 2>/dev/null
  "$tools/thornwall_loggen" --lines 5000 --attackers 300 --form "$form" -o "$log.2" 2>/dev/null
  cmp -s "$log.1" "$log.2" || broken "not the same bytes for the same seed"
  [ "$(wc -l <"$log.1")" = 5000 ] || broken "not 5000 lines"
  found=$("$tools/thornwall_bare_scan" "$log.1" | awk '$1 == "addresses" { print $2 }')
  [ "$found" -ge 300 ] || broken "the bare loop found only $found addresses"
done
rm -f "$log.1" "$log.2"

# The running daemon, briefly: every figure must come out; none is judged.
cmake --build "$here/build-bench" --target thornwalld thornwallctl thornwall_follow_latency \
  thornwall_loggen \
  -j "$(nproc)"
THORNWALL_BENCH_BUILD=$here/build-bench timeout 120 bash "$here/bench/daemon_bench.sh" \
  --no-build --no-targets --attackers 50 --addresses 2000 --backlog 20000
