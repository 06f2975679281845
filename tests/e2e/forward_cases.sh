#!/usr/bin/env bash
# Bans that keep an address from what the host forwards: a container's published port and a guest
# behind the host's DNAT, against the kernel's nftables, a real ufw and Debian's Docker Engine,
# all inside namespaces of this script's own:
#
#   attacker (netns $peer_ns) 192.0.2.2 --veth-- host (netns $fw_ns) 192.0.2.1, 198.51.100.1, 203.0.113.1
#   other peer (netns $other_ns) 198.51.100.2 --veth--'     |  dockerd, its docker0 172.31.77.1/24
#   guest (netns $guest_ns) 203.0.113.2 --veth--------------'  and a container 172.31.77.2
#
#   forward_cases.sh CASE THORNWALLD THORNWALLCTL
#
#   CASE  dnat-nftables      the guest's echo server on 203.0.113.2:9090 reached by DNAT from the
#                            host's port 9090 (the LXC or libvirt shape), nftables mode
#         dnat-early-drop    the same with early_drop = true
#         dnat-forward-off   the same with forward = false: the banned attacker still reaches the
#                            guest (what forward is for), though not the host itself
#         dnat-ufw           ufw mode with forward = true: the route rule and the end of the
#                            attacker's tracked connections keep it from the guest
#         docker-nftables    a container's echo server published with -p 8088:80 by a dockerd
#                            running in the host namespace; then dockerd restarted, which makes
#                            its chains anew
#         docker-ufw         ufw mode beside Docker: --check and the start warn that published
#                            ports bypass ufw, and they do: a ban with its route rule in ufw
#                            leaves the attacker reaching the container
#
# In each, the attacker fails three logins that thornwalld reads (lines of an sshd log it follows),
# is banned, and then gets no answer on a new connection nor on the session it held open, while
# the other peer still does. dockerd and its containerd run in the host namespace only, in a
# private mount namespace with their own data, exec root, socket and cgroup parent; the script
# removes the containers, stops dockerd and kills whatever is left in its cgroups on any exit.
#
# Exit status: 0 passed, 1 failed, 77 skipped (with the reason printed).
set -u
case_name=${1:-}
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/sshd_lib.sh"
daemon=$(realpath "${2:-}")
ctl=$(realpath "${3:-}")
[ -x "$daemon" ] && [ -x "$ctl" ] || { echo "usage: $0 CASE THORNWALLD THORNWALLCTL"; exit 2; }

other_addr=198.51.100.2
host_other=198.51.100.1
guest_addr=203.0.113.2
host_guest=203.0.113.1
guest_port=9090
docker_port=8088
bridge_net=172.31.77

case "$case_name" in
  dnat-nftables | dnat-early-drop | dnat-forward-off | docker-nftables) firewall=nftables ;;
  dnat-ufw | docker-ufw) firewall=ufw ;;
  *) echo "unknown case '$case_name'"; exit 2 ;;
esac
case "$case_name" in
  docker-*)
    for tool in /usr/sbin/dockerd /usr/bin/docker /usr/bin/containerd /usr/sbin/runc /bin/busybox; do
      [ -x "$tool" ] || skip "$tool is not installed (docker.io and busybox-static, scripts/deps.sh)"
    done
    ;;
esac
command -v nft >/dev/null || skip "nft is not installed (scripts/deps.sh installs it)"
command -v conntrack >/dev/null || skip "conntrack is not installed (scripts/deps.sh installs it)"

# lib.sh's two namespaces and ufw's configuration copy first; the rest is added below, and the
# trap takes it down before lib.sh's own cleanup.
e2e_setup
other_ns=${fw_ns%f}o
guest_ns=${fw_ns%f}g
[ "$(in_ns "$fw_ns" ip netns identify)" = "$fw_ns" ] || fail_setup "ip netns identify does not name $fw_ns"

docker_dir=
forward_cleanup() {
  local status=$?
  trap - EXIT
  stop_docker
  local ns pid
  for ns in ${made_other:+"$other_ns"} ${made_guest:+"$guest_ns"}; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" || { echo "FAIL cleanup: cannot remove namespace $ns"; status=1; }
  done
  (exit "$status")
  e2e_cleanup
}
trap forward_cleanup EXIT

ip netns add "$other_ns" || fail_setup "ip netns add $other_ns"
made_other=1
ip netns add "$guest_ns" || fail_setup "ip netns add $guest_ns"
made_guest=1
link() {  # namespace host-address far-address
  local far=$1 near_addr=$2 far_addr=$3 tag
  tag=${far: -1}
  ip link add "${fw_if}$tag" netns "$fw_ns" type veth peer name "${fw_if}${tag}x" netns "$far" &&
    in_ns "$fw_ns" ip addr add "$near_addr/24" dev "${fw_if}$tag" &&
    in_ns "$fw_ns" ip link set "${fw_if}$tag" up &&
    in_ns "$far" ip link set lo up &&
    in_ns "$far" ip addr add "$far_addr/24" dev "${fw_if}${tag}x" &&
    in_ns "$far" ip link set "${fw_if}${tag}x" up &&
    in_ns "$far" ip route add default via "$near_addr"
}
link "$other_ns" "$host_other" "$other_addr" || fail_setup "the other peer's link"
link "$guest_ns" "$host_guest" "$guest_addr" || fail_setup "the guest's link"
in_ns "$peer_ns" ip route add default via "$fw_addr4" || fail_setup "the attacker's route"
in_ns "$fw_ns" sysctl -qw net.ipv4.ip_forward=1 || fail_setup "forwarding in the host namespace"
# lib.sh's ufw is enabled in the host; it forwards what it is not told to deny, as an admin's
# router or container host does.
fw ufw default allow routed >/dev/null || fail_setup "ufw default allow routed"

# An echo server (python) in a namespace: "ping" comes back.
echo_server() {  # namespace port
  in_ns "$1" /usr/bin/python3 -c '
import socket, sys, threading
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("0.0.0.0", int(sys.argv[1])))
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
' "$2" >>"$e2e_dir/echo.log" 2>&1 &
  e2e_pids+=($!)
}

# A new connection from a namespace: exit 0 when "ping" comes back within 3 s.
answers() {  # namespace address port
  in_ns "$1" /usr/bin/python3 -c '
import socket, sys
try:
    with socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3) as c:
        c.settimeout(3)
        c.sendall(b"ping\n")
        got = b""
        while not got.endswith(b"\n"):
            piece = c.recv(100)
            if not piece:
                break
            got += piece
        sys.exit(0 if got == b"ping\n" else 1)
except OSError:
    sys.exit(1)
' "$2" "$3"
}
kept_out() { ! answers "$@"; }
with_log() { "$@" || { sed 's/^/     | /' "$daemon_log"; return 1; }; }  # the daemon's log when it fails

# The attacker's long-lived session, driven line by line: each "ping" is answered "answered" when
# its echo comes back within 3 s, "silent" when not.
open_session() {  # address port
  local opened= i
  for i in $(seq 50); do
    coproc session {
      in_ns "$peer_ns" /usr/bin/python3 -c '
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
' "$1" "$2" 2>/dev/null
    }
    read -r -t 10 opened <&"${session[0]}"
    [ "$opened" = open ] && return 0
    sleep 0.1  # the server is still starting
  done
  return 1
}
ask() {
  local reply=
  echo ping >&"${session[1]}"
  read -r -t 10 reply <&"${session[0]}"
  echo "$reply"
}

# dockerd in the host namespace. ip netns exec gives it a mount namespace whose /sys is the
# namespace's own, without the cgroup file systems: they are mounted there again as the machine
# has them (cgroup2, or each v1 hierarchy), and the containers' cgroups go under a parent of this
# case's own.
cgroup_parent=thornwall-e2e-$$
if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
  cgroup_mounts='mount -t cgroup2 none /sys/fs/cgroup || exit 4'
else
  cgroup_mounts='mount -t tmpfs cgroup /sys/fs/cgroup || exit 4'
  for c in $(ls /sys/fs/cgroup); do
    case "$c" in
      unified) cgroup_mounts+="; mkdir /sys/fs/cgroup/unified && mount -t cgroup2 none /sys/fs/cgroup/unified || exit 4" ;;
      systemd) cgroup_mounts+="; mkdir /sys/fs/cgroup/systemd && mount -t cgroup -o none,name=systemd cgroup /sys/fs/cgroup/systemd || exit 4" ;;
      *) [ -L "/sys/fs/cgroup/$c" ] ||
        cgroup_mounts+="; mkdir /sys/fs/cgroup/$c && mount -t cgroup -o $c cgroup /sys/fs/cgroup/$c || exit 4" ;;
    esac
  done
fi
start_docker() {
  in_ns "$fw_ns" unshare --mount --propagation private bash -c '
    [ "$(ip netns identify)" = "$1" ] || exit 3
    eval "$5"
    exec /usr/sbin/dockerd --data-root "$2/data" --exec-root "$2/exec" --pidfile "$2/dockerd.pid" \
      -H "unix://$2/docker.sock" --bip "$3.1/24" --userland-proxy=false --storage-driver vfs \
      --cgroup-parent "/$4" --exec-opt native.cgroupdriver=cgroupfs
  ' _ "$fw_ns" "$docker_dir" "$bridge_net" "$cgroup_parent" "$cgroup_mounts" >>"$docker_dir/dockerd.log" 2>&1 &
  docker_pid=$!
  within 60 0.2 docker version >/dev/null 2>&1
}
docker() { /usr/bin/docker -H "unix://$docker_dir/docker.sock" "$@"; }
stop_docker() {
  [ -n "$docker_dir" ] || return 0
  docker rm -f web >/dev/null 2>&1
  if [ -f "$docker_dir/dockerd.pid" ]; then
    kill -TERM "$(cat "$docker_dir/dockerd.pid")" 2>/dev/null
    within 20 0.2 eval '! kill -0 "$docker_pid" 2>/dev/null'
  fi
  kill -9 "$docker_pid" 2>/dev/null
  # What is left in the case's cgroups (a container whose shim was killed) goes too.
  local c pid
  for c in /sys/fs/cgroup/"$cgroup_parent" /sys/fs/cgroup/*/"$cgroup_parent"; do
    [ -d "$c" ] || continue
    for pid in $(cat "$c"/cgroup.procs "$c"/*/cgroup.procs 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  done
  for c in /sys/fs/cgroup/"$cgroup_parent" /sys/fs/cgroup/*/"$cgroup_parent"; do
    [ -d "$c" ] || continue
    within 5 0.1 eval 'rmdir "$c"/* 2>/dev/null; rmdir "$c" 2>/dev/null; [ ! -d "$c" ]'
  done
  wait "$docker_pid" 2>/dev/null
  # Its mounts lived in its own mount namespace, gone with it; nothing of it may be mounted here.
  if grep -qF "$docker_dir" /proc/self/mounts; then
    echo "FAIL cleanup: mounts of dockerd left behind"
    grep -F "$docker_dir" /proc/self/mounts
  fi
  rm -rf "$docker_dir"
  docker_dir=
}
web_ready() { answers "$other_ns" "$fw_addr4" "$docker_port"; }

# The service the attacker is kept from: the guest behind DNAT, or the container.
case "$case_name" in
  dnat-*)
    echo_server "$guest_ns" "$guest_port"
    # The host's DNAT, as LXC's or libvirt's port forwarding makes it.
    in_ns "$fw_ns" nft -f - <<EOF || fail_setup "the host's DNAT to the guest"
table ip guestnat {
  chain prerouting { type nat hook prerouting priority dstnat; policy accept;
    tcp dport $guest_port dnat to $guest_addr:$guest_port
  }
}
EOF
    target_port=$guest_port
    ;;
  docker-*)
    # The exec root holds containerd's socket: a short path, under the limit of a socket's name.
    docker_dir=$(mktemp -d /tmp/twd.XXXXXX)
    # A machine where dockerd cannot run at all (no overlay of mounts, cgroups or namespaces
    # it needs) skips, saying what dockerd said.
    start_docker || skip "dockerd did not answer within 60 s in $fw_ns: $(grep -v 'level=info' "$docker_dir/dockerd.log" | tail -1)"
    # An image from a local root file system: busybox and the links its applets need.
    mkdir -p "$docker_dir/rootfs/bin" && cp /bin/busybox "$docker_dir/rootfs/bin/" &&
      for applet in sh nc cat; do ln -s busybox "$docker_dir/rootfs/bin/$applet"; done &&
      tar -C "$docker_dir/rootfs" -c . | docker import - thornwall-e2e-box >/dev/null ||
      fail_setup "docker import of a busybox root file system"
    docker run -d --name web --restart always -p "$docker_port:80" thornwall-e2e-box \
      /bin/nc -ll -p 80 -e /bin/cat >/dev/null || fail_setup "docker run with -p $docker_port:80"
    within 20 0.2 web_ready || fail_setup "the published port does not answer the other peer"
    target_port=$docker_port
    ;;
esac
answers "$peer_ns" "$fw_addr4" "$target_port" || fail_setup "the attacker cannot reach port $target_port before any ban"
answers "$other_ns" "$fw_addr4" "$target_port" || fail_setup "the other peer cannot reach port $target_port"

# thornwalld follows a log of sshd's lines; the attacker's failures are written into it.
sshd_log=$e2e_dir/sshd.log
: >"$sshd_log"
config=("firewall = \"$firewall\"")
case "$case_name" in
  dnat-early-drop) config+=("early_drop = true") ;;
  dnat-forward-off) config+=("forward = false") ;;
  dnat-ufw | docker-ufw) config+=("forward = true") ;;
esac
start_daemon "${config[@]}" || fail_setup "thornwalld did not start"

if [ "$case_name" = docker-ufw ]; then
  check "the start warns that Docker's published ports bypass ufw" \
    logs 'warning: this host has a docker0 bridge and a DOCKER-USER chain: .*firewall = "nftables"'
  fw "$daemon" --check --config "$work/thornwall.toml" >"$e2e_dir/check.out" 2>&1
  check "thornwalld --check says so too" \
    grep -q '^note: this host has a docker0 bridge and a DOCKER-USER chain: .*firewall = "nftables"' "$e2e_dir/check.out"
  check "the start outside Docker's host says nothing of it" \
    eval '! ip netns exec "$other_ns" "$daemon" --check --config "$work/thornwall.toml" 2>&1 | grep -q docker0'
  # What the warning is about: ufw holds the ban and its route rule, and Docker's rules, read
  # first, let the attacker through all the same.
  for n in 1 2 3; do
    printf 'Failed password for root from %s port 4%d222 ssh2\r\n' "$peer_addr4" "$n" >>"$sshd_log"
  done
  check "three failures ban the attacker" within 20 0.1 eval 'ctl list | grep -qF "$peer_addr4"'
  check "the ban's route rule is in ufw" within 90 0.5 eval 'user_rules | grep -q "DENY FWD.*$peer_addr4"'
  check "the banned attacker still reaches the published port past ufw" answers "$peer_ns" "$fw_addr4" "$target_port"
  e2e_finish
fi

check "the attacker's session is open" open_session "$fw_addr4" "$target_port"
same "the session is answered before the ban" answered "$(ask)"
for n in 1 2 3; do
  printf 'Failed password for root from %s port 4%d222 ssh2\r\n' "$peer_addr4" "$n" >>"$sshd_log"
done
check "three failures ban the attacker" within 20 0.1 eval 'ctl list | grep -qF "$peer_addr4"'
if [ "$firewall" = nftables ]; then
  check "the ban is in the table" within 10 0.1 eval 'fw nft list set inet thornwall host4 | grep -qF "$peer_addr4"'
else
  # A ban in ufw mode is several commands (deny, route, conntrack); ufw's commands take its lock,
  # so on a machine where other cases run ufw too, each may wait many seconds.
  check "the ban's route rule is in ufw" with_log within 90 0.5 eval 'user_rules | grep -q "DENY FWD.*$peer_addr4"'
fi

if [ "$case_name" = dnat-forward-off ]; then
  check "forward = false: no forward chain" eval '! fw nft list chain inet thornwall forward >/dev/null 2>&1'
  check "forward = false: the host's own server keeps the banned attacker out" peer_blocked "$fw_addr4"
  check "forward = false: the banned attacker still reaches the guest" answers "$peer_ns" "$fw_addr4" "$target_port"
  check "forward = false: its session still answered" eval '[ "$(ask)" = answered ]'
  e2e_finish
fi

check "a new connection of the banned attacker gets no answer" kept_out "$peer_ns" "$fw_addr4" "$target_port"
same "its established session gets no answer" silent "$(ask)"
check "the other peer still reaches port $target_port" answers "$other_ns" "$fw_addr4" "$target_port"
if [ "$case_name" = dnat-early-drop ]; then
  check "early_drop: the prerouting chain holds the drops" eval "fw nft list chain inet thornwall prerouting >/dev/null"
fi

if [ "$case_name" = docker-nftables ]; then
  # A restart of Docker makes its chains anew (and a reload of nftables.service would flush them).
  kill -TERM "$(cat "$docker_dir/dockerd.pid")"
  within 30 0.2 eval '! kill -0 "$docker_pid" 2>/dev/null' || fail_setup "dockerd did not stop"
  wait "$docker_pid" 2>/dev/null
  start_docker || fail_setup "dockerd did not start again"
  check "after Docker's restart the container answers the other peer" within 30 0.2 web_ready
  check "after Docker's restart the banned attacker is still kept out" kept_out "$peer_ns" "$fw_addr4" "$target_port"
  check "and the table still has its forward chain" eval "fw nft list chain inet thornwall forward >/dev/null"
fi

same "thornwallctl unban answers success" 0 "$(ctl unban "$peer_addr4" >/dev/null; echo $?)"
check "after the unban the attacker reaches port $target_port again" \
  within 90 0.5 answers "$peer_ns" "$fw_addr4" "$target_port"
if [ "$firewall" = ufw ]; then
  check "the unban takes the route rule out" within 90 0.5 eval '! user_rules | grep -q "DENY FWD"'
fi
kill "$session_PID" 2>/dev/null
e2e_finish
