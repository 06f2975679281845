#!/usr/bin/env bash
# Runs kernel_test (the block table against the real kernel) inside a network namespace of this
# script's own, never the machine's. Exit status: 0 passed, 1 failed, 77 skipped (with the reason).
set -u
test_binary=$1
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (network namespaces, nftables)"; exit 77; }
command -v nft >/dev/null || { echo "skipped: nft is not installed (scripts/deps.sh installs it)"; exit 77; }
ns=twblock$$
ip netns add "$ns" 2>/dev/null || { echo "skipped: cannot make network namespaces here"; exit 77; }
trap 'ip netns del "$ns"' EXIT
[ "$(ip netns exec "$ns" ip netns identify)" = "$ns" ] || { echo "not in $ns"; exit 1; }
ip netns exec "$ns" env THORNWALL_NETNS="$ns" "$test_binary"
