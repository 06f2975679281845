#!/usr/bin/env bash
# The firewall sinks against the real kernel, in network namespaces of this script's own (a
# firewall host and a peer on a veth pair, addresses as tests/e2e/lib.sh lays them out):
#
#   netns_test.sh nftables DRIVER TEST_BINARY   the nftables backend's cases (nftables_test.cpp),
#                                               run inside the firewall host
#   netns_test.sh teardown DRIVER               ufw mode: a deny rule leaves an established
#                                               session alone; drop_connections ends it
#
# Exit status: 0 passed, 1 failed, 77 skipped (with the reason printed).
set -u
mode=${1:-} driver=${2:-} test_binary=${3:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../e2e/lib.sh"

# The two namespaces and their veth pair, without ufw (the nftables cases make their own rules).
namespaces_only() {
  [ "$(id -u)" -eq 0 ] || skip "nftables tests need root (network namespaces, nftables)"
  local tool
  for tool in ip nft setpriv; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps.sh installs it)"
  done
  e2e_namespaces thornwall-sinks
}

case "$mode" in
  nftables)
    [ -x "$driver" ] && [ -x "$test_binary" ] || { echo "usage: $0 nftables DRIVER TEST_BINARY"; exit 2; }
    namespaces_only
    [ "$(in_ns "$fw_ns" ip netns identify)" = "$fw_ns" ] || fail_setup "ip netns identify does not name $fw_ns"
    # The probe runs as nobody too, who may not reach the build tree (a checkout under /root).
    chmod 0755 "$e2e_dir" && cp "$driver" "$e2e_dir/sinks_driver" && chmod 0755 "$e2e_dir/sinks_driver" ||
      fail_setup "a copy of $driver that nobody may run"
    in_ns "$fw_ns" env THORNWALL_NETNS="$fw_ns" THORNWALL_PEER_NETNS="$peer_ns" SINKS_DRIVER="$e2e_dir/sinks_driver" \
      FW_ADDR4="$fw_addr4" FW_ADDR6="$fw_addr6" PEER_ADDR4="$peer_addr4" PEER_ADDR6="$peer_addr6" \
      "$test_binary"
    exit $?
    ;;
  teardown)
    [ -x "$driver" ] || { echo "usage: $0 teardown DRIVER"; exit 2; }
    command -v conntrack >/dev/null || skip "conntrack is not installed (scripts/deps.sh installs it)"
    e2e_setup
    ;;
  *)
    echo "usage: $0 nftables|teardown DRIVER [TEST_BINARY]"
    exit 2
    ;;
esac

# ufw mode. An echo server beside the greeting one, and per family one long-lived session from
# the peer, driven line by line: "ping" is sent, and the session answers "answered" when the echo
# comes back within 3 s, "silent" when it does not.
echo_port=8081
in_ns "$fw_ns" /usr/bin/python3 -c '
import socket, sys, threading
server = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
server.bind(("::", int(sys.argv[1])))
server.listen(16)
def echo(connection):
    with connection:
        while True:
            data = connection.recv(100)
            if not data:
                return
            connection.sendall(data)
while True:
    threading.Thread(target=echo, args=(server.accept()[0],), daemon=True).start()
' "$echo_port" >"$e2e_dir/echo.log" 2>&1 &
e2e_pids+=($!)

session_script='
import socket, sys
connection = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
print("open", flush=True)
for line in sys.stdin:
    connection.settimeout(3)
    try:
        connection.sendall(b"ping\n")
        print("answered" if connection.recv(100) == b"ping\n" else "silent", flush=True)
    except OSError:
        print("silent", flush=True)
'

ask() {  # the session's answer to one ping
  local reply=
  echo ping >&"${session[1]}"
  read -r -t 10 reply <&"${session[0]}"
  echo "$reply"
}

for family in 4 6; do
  eval "fw_addr=\$fw_addr$family peer_addr=\$peer_addr$family"
  opened=
  for i in $(seq 50); do
    coproc session { in_ns "$peer_ns" /usr/bin/python3 -c "$session_script" "$fw_addr" "$echo_port" 2>/dev/null; }
    read -r -t 10 opened <&"${session[0]}"
    [ "$opened" = open ] && break
    sleep 0.1  # the echo server is still starting: try again
  done
  same "IPv$family: the peer's session is open" open "$opened"
  same "IPv$family: the session is answered before any ban" answered "$(ask)"

  fw ufw prepend deny from "$peer_addr" to any >"$e2e_dir/deny.out" 2>&1 || cat "$e2e_dir/deny.out"
  check "IPv$family: a new connection is refused after the deny" peer_blocked "$fw_addr"
  same "IPv$family: ufw alone leaves the established session answered" answered "$(ask)"

  out=$(fw "$driver" teardown "$peer_addr" 2>&1)
  same "IPv$family: drop_connections succeeds" ok "$out"
  same "IPv$family: the session gets no answer after the teardown" silent "$(ask)"
  out=$(fw "$driver" teardown "$peer_addr" 2>&1)
  same "IPv$family: drop_connections with nothing left to drop" ok "$out"

  kill "$session_PID" 2>/dev/null
  wait "$session_PID" 2>/dev/null
  fw ufw delete deny from "$peer_addr" to any >/dev/null 2>&1
done
out=$(fw "$driver" teardown "1.2.3.4;id" 2>&1)
check "an address that is not one never reaches conntrack" grep -q 'not an address' <<<"$out"
e2e_finish
