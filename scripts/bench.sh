#!/usr/bin/env bash
# Measures what the engine costs its host: builds the benchmark suite in Release (build-bench/),
# runs every case beside its floor (seven short repetitions in random order, medians reported, as
# the machines are shared and noisy) and ends with the summary table: each case, its floor, the
# ratio, and the targets met or missed. Takes about three minutes. Arguments go to the benchmark
# binary, e.g. --benchmark_filter=ban. The ban list files live under build-bench/tmp, on the disk
# that holds the checkout, unless TMPDIR says otherwise (on a tmpfs every fsync is free and the
# ban figures mean nothing).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/deps.sh"
cmake -S "$here" -B "$here/build-bench" -DCMAKE_BUILD_TYPE=Release \
  -DTHORNWALL_BUILD_TESTS=OFF -DTHORNWALL_BUILD_BENCHMARKS=ON -DTHORNWALL_INSTALL=OFF >/dev/null
cmake --build "$here/build-bench" --target thornwall_bench -j "$(nproc)"
export TMPDIR=${TMPDIR:-$here/build-bench/tmp}
mkdir -p "$TMPDIR"
exec "$here/build-bench/bench/thornwall_bench" --benchmark_min_time=0.2 --benchmark_repetitions=7 \
  --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true "$@"
