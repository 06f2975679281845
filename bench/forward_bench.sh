#!/usr/bin/env bash
# The cost of the nftables table's chains on forwarded traffic: packets per second that a router
# namespace forwards from a UDP flood to a sink namespace, with COUNT bans in force (none of them
# the sender's), for each shape of the table side by side, rounds interleaved:
#
#   sender 10.66.1.2 --veth-- router 10.66.1.1 | 10.66.2.1 --veth-- sink 10.66.2.2
#
#   none        no table of thornwall's (the router's own cost)
#   input       forward = false: chain input alone, which forwarded packets never pass
#   forward     the default: chain forward too, one lookup per set for each forwarded packet
#   early_drop  chain prerouting too: each packet looked up before connection tracking as well
#
# Then a flood from a banned address (10.0.0.7, one of the bans), once dropped by chain forward,
# once by chain prerouting (early_drop): the packets per second the sender gets out while the
# router drops them all, since veth hands each packet to the router on the sender's own CPU.
# The router tracks connections and has a DNAT rule, as a container host does.
# Only inside namespaces of its own (never the machine's). Needs root.
#   bench/forward_bench.sh SINKS_DRIVER UDP_FLOOD [COUNT (10000)] [SECONDS (3)] [ROUNDS (3)]
#   (SINKS_DRIVER: BUILD/tests/daemon/sinks/sinks_driver; UDP_FLOOD: BUILD/bench/thornwall_udp_flood)
set -euo pipefail
driver=$(realpath "$1") flood=$(realpath "$2") count=${3:-10000} seconds=${4:-3} rounds=${5:-3}
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (network namespaces)"; exit 77; }
tag=twfb$$
sender=${tag}s router=${tag}r sink=${tag}k
cleanup() {
  local ns
  for ns in "$sender" "$router" "$sink"; do ip netns del "$ns" 2>/dev/null || true; done
}
trap cleanup EXIT
for ns in "$sender" "$router" "$sink"; do
  ip netns add "$ns"
  [ "$(ip netns exec "$ns" ip netns identify)" = "$ns" ] || { echo "not in $ns"; exit 1; }
  ip -n "$ns" link set lo up
done
ip link add "${tag}a" netns "$sender" type veth peer name "${tag}b" netns "$router"
ip link add "${tag}c" netns "$router" type veth peer name "${tag}d" netns "$sink"
ip -n "$sender" addr add 10.66.1.2/24 dev "${tag}a"
ip -n "$router" addr add 10.66.1.1/24 dev "${tag}b"
ip -n "$router" addr add 10.66.2.1/24 dev "${tag}c"
ip -n "$sink" addr add 10.66.2.2/24 dev "${tag}d"
for pair in "$sender ${tag}a" "$router ${tag}b" "$router ${tag}c" "$sink ${tag}d"; do
  set -- $pair
  ip -n "$1" link set "$2" up
done
ip -n "$sender" route add default via 10.66.1.1
ip -n "$sink" route add default via 10.66.2.1
ip netns exec "$router" sysctl -qw net.ipv4.ip_forward=1
# The router tracks connections and has a DNAT, as a container host does (Docker's nat table);
# without them the kernel would not track a packet at all, and early_drop would save nothing.
ip netns exec "$router" nft -f - <<'EOF'
table ip hostnat {
  chain prerouting { type nat hook prerouting priority dstnat; policy accept;
    tcp dport 9999 dnat to 10.66.2.2:80
  }
  chain postrouting { type nat hook postrouting priority srcnat; policy accept; }
}
EOF
# The sink takes the datagrams without an answer (no port unreachable back through the router).
ip netns exec "$sink" nft add table ip sink
ip netns exec "$sink" nft add chain ip sink input '{ type filter hook input priority 0; policy drop; }'

shape() {  # none|input|forward|early_drop
  ip netns exec "$router" nft delete table inet thornwall 2>/dev/null || true
  [ "$1" = none ] && return 0
  ip netns exec "$router" "$driver" fill "$count" "$1" >/dev/null
}
# Forwarded packets per second the sink receives, and what the sender got out.
run() {
  local before after sent
  before=$(ip netns exec "$sink" cat "/sys/class/net/${tag}d/statistics/rx_packets")
  sent=$(ip netns exec "$sender" "$flood" 10.66.2.2 9 "$seconds")
  after=$(ip netns exec "$sink" cat "/sys/class/net/${tag}d/statistics/rx_packets")
  echo "$(((after - before) / seconds)) $((sent / seconds))"
}

declare -A got
shapes=(none input forward early_drop)
for round in $(seq "$rounds"); do
  for s in "${shapes[@]}"; do
    shape "$s"
    got[$s]+="$(run) "
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo "forwarded UDP, ${seconds} s per run, $rounds rounds interleaved, $count IPv4 bans in force (none the sender's)"
printf '%-12s %14s %14s\n' shape "received pps" "sent pps"
for s in "${shapes[@]}"; do
  read -r -a values <<<"${got[$s]}"
  recv=$(for ((i = 0; i < ${#values[@]}; i += 2)); do echo "${values[i]}"; done | median)
  sent=$(for ((i = 1; i < ${#values[@]}; i += 2)); do echo "${values[i]}"; done | median)
  printf '%-12s %14s %14s\n' "$s" "$recv" "$sent"
done

# A banned sender: its packets all dropped, by chain forward or by chain prerouting.
ip -n "$sender" addr add 10.0.0.7/32 dev "${tag}a"
ip -n "$sender" route replace default via 10.66.1.1 src 10.0.0.7
ip -n "$router" route add 10.0.0.7/32 via 10.66.1.2
declare -A dropped
for round in $(seq "$rounds"); do
  for s in forward early_drop; do
    shape "$s"
    dropped[$s]+="$(run) "
  done
done
echo "a flood from a banned address (all dropped): packets per second the sender gets out"
printf '%-12s %14s %14s\n' "dropped in" "received pps" "sent pps"
for s in forward early_drop; do
  read -r -a values <<<"${dropped[$s]}"
  recv=$(for ((i = 0; i < ${#values[@]}; i += 2)); do echo "${values[i]}"; done | median)
  sent=$(for ((i = 1; i < ${#values[@]}; i += 2)); do echo "${values[i]}"; done | median)
  printf '%-12s %14s %14s\n' "$([ "$s" = forward ] && echo forward || echo prerouting)" "$recv" "$sent"
done
