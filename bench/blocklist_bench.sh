#!/usr/bin/env bash
# Blocklists in the kernel: a list of COUNT entries loaded, a refresh changing 1% of it, and
# single-address bans beside it, in a network namespace of its own (never the machine's). Needs
# root.
#   bench/blocklist_bench.sh BUILD/bench/thornwall_blocklist_bench [COUNT (1000000)] [BANS (500)]
set -euo pipefail
bench=$1 count=${2:-1000000} bans=${3:-500}
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (network namespaces)"; exit 77; }
ns=twblbench$$
ip netns add "$ns"
trap 'ip netns del "$ns"' EXIT
[ "$(ip netns exec "$ns" ip netns identify)" = "$ns" ] || { echo "not in $ns"; exit 1; }
# THORNWALL_BENCH_MONITOR=1: with nft monitor listening for nftables' events meanwhile.
if [ "${THORNWALL_BENCH_MONITOR:-}" = 1 ]; then
  ip netns exec "$ns" nft monitor >/dev/null 2>&1 &
  monitor=$!
  trap 'kill $monitor 2>/dev/null; ip netns del "$ns"' EXIT
  sleep 0.5
  echo "nft monitor listening"
fi
ip netns exec "$ns" "$bench" "$count" "$bans"
