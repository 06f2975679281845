#!/usr/bin/env bash
# Measures what thornwall costs its host: builds the benchmark suite in Release (build-bench/),
# runs every case beside its floor (seven short repetitions in random order, medians reported, as
# the machines are shared and noisy) and ends with the summary table: each case, its floor, the
# ratio, and the targets met or missed. Takes about three minutes. Then, when run as root or with
# --peers, scripts/bench_peers.sh measures a whole log's scan beside grep, a bare matching loop
# and the established daemons' parsers (installing those as root; about two minutes more);
# --no-peers leaves that out. Last, bench/daemon_bench.sh measures the running daemon (follow
# latency, memory and ingest per tracked attacker; under a minute, no root needed);
# --no-daemon leaves that out. Other arguments go to the benchmark binary, e.g.
# --benchmark_filter=ban. The ban list files live under build-bench/tmp, on the disk that holds
# the checkout, unless TMPDIR says otherwise (on a tmpfs every fsync is free and the ban figures
# mean nothing). THORNWALL_BENCH_BUILD names another build directory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${THORNWALL_BENCH_BUILD:-$here/build-bench}
peers=auto
daemon=yes
args=()
for a in "$@"; do
  case $a in
    --peers) peers=yes ;;
    --no-peers) peers=no ;;
    --no-daemon) daemon=no ;;
    *) args+=("$a") ;;
  esac
done
if [ $peers = auto ]; then
  peers=no
  [ "$(id -u)" -eq 0 ] && peers=yes
fi

bash "$here/scripts/deps.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DTHORNWALL_BUILD_TESTS=OFF -DTHORNWALL_BUILD_BENCHMARKS=ON -DTHORNWALL_INSTALL=OFF >/dev/null
cmake --build "$build" --target thornwall_bench -j "$(nproc)"
status=0
(
  export TMPDIR=${TMPDIR:-$build/tmp}
  mkdir -p "$TMPDIR"
  exec "$build/bench/thornwall_bench" --benchmark_min_time=0.2 --benchmark_repetitions=7 \
    --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true \
    "${args[@]}"
) || status=$?
if [ $peers = yes ]; then
  THORNWALL_BENCH_BUILD=$build bash "$here/scripts/bench_peers.sh" || status=$?
fi
if [ $daemon = yes ]; then
  THORNWALL_BENCH_BUILD=$build bash "$here/bench/daemon_bench.sh" || status=$?
fi
exit $status
