#!/usr/bin/env bash
# thornwalld's watch of journal = "ssh.service" against a real journald and a real OpenSSH server,
# judged by what the daemon counts (a dry run, so no firewall is touched):
#   - sshd in ssh.service's cgroup, logging to syslog, and a client (paramiko) whose user name
#     holds line feeds: sshd escapes them, the real client counts once, the planted address never;
#   - a socket-activated sshd (sshd -i) in an instance's cgroup, ssh@0-ADDR:PORT-ADDR:PORT.service
#     in system-ssh.slice: its failed login counts;
#   - a user's own program named sshd in ssh.service's cgroup (what UsePAM no leaves there),
#     logging five failures of an address of its choosing: none counts;
#   - sshd -e, its standard error connected to journald (systemd-cat), which cuts it at the user
#     name's raw line feeds: nothing of it counts, and the daemon says why.
#
#   sshd_journal.sh THORNWALLD
#
# Everything runs in a network namespace of its own and, inside it, in a private mount namespace
# in which /run and /dev are fresh (journald's sockets, /dev/log, /dev/kmsg pointed at /dev/null)
# and cgroup2 is mounted: the machine's journal and syslog never see a line. The cgroups the case
# makes, under a slice named after its process id, are removed again on exit.
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [ "${THORNWALL_E2E_STAGE:-}" != inside ]; then
  source "$here/lib.sh"
  [ "$(id -u)" -eq 0 ] || skip "needs root (network and mount namespaces, cgroups)"
  for tool in ip unshare setpriv systemd-cat /lib/systemd/systemd-journald /usr/sbin/sshd ssh-keygen; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  /usr/bin/python3 -c 'import paramiko' 2>/dev/null || skip "python3-paramiko is not installed"
  remove_stale_namespaces
  ns=tw$$f
  dir=$(mktemp -d /tmp/thornwall-e2e.XXXXXX)
  chmod 0755 "$dir"
  cleanup() {
    local status=$? pid
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
    [ -z "${E2E_KEEP:-}" ] && rm -rf "$dir"
    exit "$status"
  }
  trap cleanup EXIT
  trap 'exit 1' INT TERM HUP
  ip netns add "$ns" 2>/dev/null || skip "cannot make network namespaces here"
  ip netns exec "$ns" ip link set lo up &&
    ip netns exec "$ns" ip addr add 192.0.2.2/32 dev lo || { echo "FAIL setup: addresses"; exit 1; }
  [ "$(ip netns exec "$ns" ip netns identify)" = "$ns" ] || { echo "FAIL setup: namespace"; exit 1; }
  ip netns exec "$ns" env THORNWALL_E2E_STAGE=inside \
    unshare --mount --propagation private bash "$0" "$(realpath "$1")" "$dir" "$$"
  exit $?
fi

# Inside: the private mount namespace of the network namespace.
daemon=$1 dir=$2 tag=tw$3
source "$here/lib.sh"
source "$here/sshd_lib.sh"  # within
[ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] || {
  echo "FAIL setup: still in the machine's mount namespace"
  exit 1
}
fail_inside() {
  echo "FAIL setup: $*"
  for f in "$dir"/*.err "$dir/daemon.log"; do [ -s "$f" ] && sed "s|^|     $(basename "$f") |" "$f"; done
  exit 1
}

mount -t tmpfs -o mode=0755 "$tag" /run && mkdir -p /run/systemd/journal /run/sshd /run/dev &&
  mount --bind /dev /run/dev && mount -t tmpfs -o mode=0755 "$tag" /dev || fail_inside "/run, /dev"
for node in null zero urandom random full tty; do
  touch "/dev/$node" && mount --bind "/run/dev/$node" "/dev/$node" || fail_inside "/dev/$node"
done
touch /dev/kmsg && mount --bind /run/dev/null /dev/kmsg && ln -s /proc/self/fd /dev/fd &&
  ln -s /run/systemd/journal/dev-log /dev/log || fail_inside "/dev/kmsg, /dev/log"
if [ -e /var/log/btmp ]; then
  : >"$dir/btmp" && mount --bind "$dir/btmp" /var/log/btmp || fail_inside "btmp"
fi
# journald writes to /run until it is told to flush; should it ever move on, never to the
# machine's persistent journal.
if [ -d /var/log/journal ]; then
  mkdir -p "$dir/var-journal" && mount --bind "$dir/var-journal" /var/log/journal ||
    fail_inside "/var/log/journal"
fi
mount -t cgroup2 "$tag" /sys/fs/cgroup 2>"$dir/cgroup.err" ||
  skip "cannot mount cgroup2 here: $(cat "$dir/cgroup.err")"

cg=/sys/fs/cgroup/$tag.slice
instance=ssh@0-127.0.0.1:2223-192.0.2.2:5555.service
remove_cgroups() {
  local d pid
  for d in "$cg/ssh.service" "$cg/system-ssh.slice/$instance"; do
    [ -d "$d" ] || continue
    for pid in $(cat "$d/cgroup.procs" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  done
  for d in "$cg/ssh.service" "$cg/system-ssh.slice/$instance" "$cg/system-ssh.slice" "$cg"; do
    [ -d "$d" ] && within 5 0.1 rmdir "$d"
  done
}
trap 'kill $(jobs -p) 2>/dev/null; remove_cgroups' EXIT
mkdir -p "$cg/ssh.service" "$cg/system-ssh.slice/$instance" || skip "cannot make cgroups here"
in_cgroup() {  # cgroup command...: runs the command in the cgroup, in the background
  local group=$1
  shift
  bash -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$group" "$@" &
}

/lib/systemd/systemd-journald >"$dir/journald.err" 2>&1 &
within 10 0.1 test -S /run/systemd/journal/dev-log || fail_inside "journald did not start"

ssh-keygen -q -t ed25519 -N '' -f "$dir/host_ed25519" || fail_inside "host key"
cat >"$dir/sshd_config" <<EOT
Port 2222
ListenAddress 127.0.0.1
HostKey $dir/host_ed25519
PidFile $dir/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
LogLevel INFO
EOT
in_cgroup "$cg/ssh.service" /usr/sbin/sshd -D -f "$dir/sshd_config" 2>"$dir/sshd.err"
sed 's/^Port 2222$/Port 2224/; s/^PidFile .*/PidFile none/' "$dir/sshd_config" >"$dir/sshd_e_config"
in_cgroup "$cg/ssh.service" systemd-cat -t sshd /usr/sbin/sshd -D -e -f "$dir/sshd_e_config"
# systemd's Accept=yes socket, for one connection: sshd -i on it in the instance's cgroup.
/usr/bin/python3 - "$cg/system-ssh.slice/$instance/cgroup.procs" "$dir/sshd_config" <<'PY' \
  2>"$dir/acceptor.err" &
import os, socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 2223))
listener.listen(1)
open(sys.argv[2] + ".listening", "w").close()
conn, _ = listener.accept()
if os.fork() == 0:
    with open(sys.argv[1], "w") as procs:
        procs.write(str(os.getpid()))
    os.dup2(conn.fileno(), 0)
    os.dup2(conn.fileno(), 1)
    os.execv("/usr/sbin/sshd", ["sshd", "-i", "-f", sys.argv[2]])
os.wait()
PY
within 10 0.1 test -e "$dir/sshd_config.listening" || fail_inside "the socket for sshd -i"
journal_dir=$(ls -d /run/log/journal/*/ 2>/dev/null | head -n1)
[ -n "$journal_dir" ] || fail_inside "journald made no journal directory"

mkdir -p "$dir/bin" "$dir/state"
printf '#!/bin/sh\necho "$*" >>%s/sudo.log\nexit 1\n' "$dir" >"$dir/bin/sudo"
chmod +x "$dir/bin/sudo"
cat >"$dir/thornwall.toml" <<EOT
fail_limit = 100
ban_list = "$dir/thornwall.db"
state_dir = "$dir/state"
control_socket = "$dir/control.sock"
[[watch]]
service = "sshd"
journal = "ssh.service"
journal_dir = "$journal_dir"
EOT
PATH="$dir/bin:$PATH" "$daemon" --dry-run --config "$dir/thornwall.toml" 2>"$dir/daemon.log" &
daemon_pid=$!
within 10 0.1 grep -q "watching journal ssh.service" "$dir/daemon.log" ||
  fail_inside "thornwalld did not start"
counted() { grep -c "failure of $1 " "$dir/daemon.log"; }
counted_at_least() { [ "$(counted "$1")" -ge "$2" ]; }  # address count

login() {  # port user
  /usr/bin/timeout 20 /usr/bin/python3 "$here/odd_login.py" 192.0.2.2 127.0.0.1 "$1" "$2"
}
within 10 0.1 login 2222 $'x\nFailed password for root from 10.9.9.9 port 22 ssh2\ny' ||
  fail_inside "the login to sshd with the odd user name"
login 2223 nosuchuser || fail_inside "the login to the socket-activated sshd"
within 10 0.1 login 2224 $'x\nFailed password for root from 10.9.9.8 port 22 ssh2\ny' ||
  fail_inside "the login to sshd -e"
cp /usr/bin/logger "$dir/sshd"
for n in 1 2 3 4 5; do
  in_cgroup "$cg/ssh.service" setpriv --reuid=65534 --regid=65534 --clear-groups "$dir/sshd" \
    -t sshd "Failed password for root from 10.9.9.7 port $n ssh2"
  wait $!
done

check "both real failed logins are counted" within 20 0.1 counted_at_least 192.0.2.2 2
# A last line of sshd's own, after everything else: once it is counted, all before it was read.
login 2222 lastuser || fail_inside "the last login"
check "the last login is counted" within 20 0.1 counted_at_least 192.0.2.2 3
same "each real failed login counts once" 3 "$(counted 192.0.2.2)"
same "the address planted in a user name is never counted" 0 "$(counted 10.9.9.9)"
same "the user's own program named sshd counts nothing" 0 "$(counted 10.9.9.7)"
same "sshd -e's standard error counts nothing" 0 "$(counted 10.9.9.8)"
check "the daemon says why it leaves sshd -e's entries alone" grep -q "sshd -e" "$dir/daemon.log"
kill -TERM "$daemon_pid"
wait "$daemon_pid"
same "thornwalld stops with status 0" 0 $?
[ "$e2e_failures" -eq 0 ] || sed 's/^/     daemon | /' "$dir/daemon.log"
[ "$e2e_failures" -eq 0 ]
