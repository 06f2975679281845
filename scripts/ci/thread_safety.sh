#!/usr/bin/env bash
# CI stage: the whole tree built with clang, its lock rules checked (-Wthread-safety, see
# src/base/thread_annotations.hpp) and every warning an error. A member touched without the lock
# that guards it, or a function that needs a lock called without it, fails the build here.
# The tree is build-clang in the checkout; nothing is run.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
dir=build-clang
mkdir -p "$dir"
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-Werror \
  -DTHORNWALL_BUILD_TESTS=ON -DTHORNWALL_BUILD_BENCHMARKS=ON -DTHORNWALL_BUILD_DAEMON=ON \
  -DTHORNWALL_SANITIZER= -DTHORNWALL_INSTALL=OFF >"$dir/configure.log" 2>&1 ||
  { tail -n 40 "$dir/configure.log"; exit 1; }
if ! cmake --build "$dir" -j "$(nproc)" >"$dir/build.log" 2>&1; then
  grep -E 'error|warning' "$dir/build.log" | sort -u | head -n 60
  echo "thread-safety: the clang build failed" >&2
  exit 1
fi
echo "thread-safety: clang -Wthread-safety -Werror builds the whole tree clean"
