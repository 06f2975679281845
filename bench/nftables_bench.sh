#!/usr/bin/env bash
# The nftables backend's batch cost: one apply() of COUNT IPv4 + COUNT IPv6 bans, one of COUNT
# lifts, and the same lifts again when none is present, in a network namespace of its own
# (never the machine's). Needs root.
#   bench/nftables_bench.sh BUILD/tests/daemon/sinks/sinks_driver [COUNT (10000)]
set -euo pipefail
driver=$1 count=${2:-10000}
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (network namespaces)"; exit 77; }
ns=twbench$$
ip netns add "$ns"
trap 'ip netns del "$ns"' EXIT
[ "$(ip netns exec "$ns" ip netns identify)" = "$ns" ] || { echo "not in $ns"; exit 1; }
ip netns exec "$ns" "$driver" bench "$count"
