#!/usr/bin/env bash
# CI stage: builds the benchmark suite and runs every case once, for a moment, so that it keeps
# building and working (a case that fails or a table that lacks a figure fails the stage). The
# figures of such a short run mean nothing and no target is judged here; scripts/bench.sh makes
# the real run. Not a test: nothing here is counted by ctest.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$here" -B "$here/build-bench" -DCMAKE_BUILD_TYPE=Release \
  -DTHORNWALL_BUILD_TESTS=OFF -DTHORNWALL_BUILD_BENCHMARKS=ON -DTHORNWALL_INSTALL=OFF >/dev/null
cmake --build "$here/build-bench" --target thornwall_bench -j "$(nproc)"
export TMPDIR=$here/build-bench/tmp
mkdir -p "$TMPDIR"
# Every case once; the bound keeps a stuck case from holding up the whole CI run.
timeout 240 "$here/build-bench/bench/thornwall_bench" --benchmark_min_time=0
