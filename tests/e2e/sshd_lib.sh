# Sourced by the daemon's end-to-end scripts, after lib.sh. On top of lib.sh's test host it puts
#
#   a real OpenSSH server in the firewall host, on port $sshd_port (IPv4 and IPv6), with its own
#     configuration and host key, logging to $sshd_log (sshd -E: bare messages ending in \r\n);
#   a second address of the peer for each family ($other_addr4, $other_addr6), another attacker
#     (the peer's own connections keep their first address as source);
#   thornwalld following that log, its firewall commands behind the guard.
#
# sshd runs in a private mount namespace of its own in which /run is a fresh tmpfs (it wants
# /run/sshd, which this machine need not have) and /var/log/btmp is a scratch file: sshd appends a
# record per failed login there even from inside a network namespace, and the machine's own
# record of failed logins is not the test's to fill.

sshd_port=2222
other_addr4=192.0.2.9
other_addr6=2001:db8:7477::9

# Sets up the test host with sshd in it, or exits 77 saying why it cannot.
sshd_setup() {  # THORNWALLD THORNWALLCTL
  daemon=$(realpath "$1")
  ctl=$(realpath "$2")
  local tool
  for tool in /usr/sbin/sshd ssh ssh-keygen sshpass; do
    command -v "$tool" >/dev/null ||
      skip "$tool is not installed (openssh-server, openssh-client and sshpass)"
  done
  e2e_setup
  # Deprecated at once, so that the peer's own connections never pick it as their source.
  in_ns "$peer_ns" ip addr add "$other_addr4/24" dev "$peer_if" &&
    in_ns "$peer_ns" ip addr add "$other_addr6/64" dev "$peer_if" nodad preferred_lft 0 ||
    fail_setup "the peer's second addresses"
  start_sshd || fail_setup "sshd in the firewall host"
  peer_reaches_sshd "$fw_addr4" && peer_reaches_sshd "$fw_addr6" ||
    fail_setup "the peer cannot reach sshd"
}

start_sshd() {
  local d=$e2e_dir/sshd
  mkdir -p "$d" || return 1
  ssh-keygen -q -t ed25519 -N '' -C thornwall-e2e -f "$d/host_ed25519" || return 1
  # Password logins only, without PAM: its lines would go to syslog, not to the log followed
  # here, and each failed login would cost 3 s instead of 0.2 s.
  cat >"$d/sshd_config" <<EOF
Port $sshd_port
ListenAddress 0.0.0.0
ListenAddress ::
HostKey $d/host_ed25519
PidFile $d/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
LogLevel INFO
MaxAuthTries 6
MaxStartups 100
EOF
  : >"$d/btmp" && chown root:utmp "$d/btmp" && chmod 0660 "$d/btmp" || return 1
  sshd_log=$d/sshd.log
  local btmp_mount=":"
  [ -e /var/log/btmp ] && btmp_mount="mount --bind $d/btmp /var/log/btmp"
  in_ns "$fw_ns" unshare --mount --propagation private bash -c "
    mount -t tmpfs -o mode=0755 thornwall-e2e /run && mkdir -m 0755 /run/sshd &&
      $btmp_mount && /usr/sbin/sshd -t -f $d/sshd_config &&
      exec /usr/sbin/sshd -D -f $d/sshd_config -E $sshd_log" \
    >"$d/stderr" 2>&1 &
  e2e_pids+=($!)
  sshd_pid=$!
  local i
  for i in $(seq 100); do
    ssh_banner "$fw_ns" 127.0.0.1 1 && ssh_banner "$fw_ns" ::1 1 && return 0
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$d/stderr" "$sshd_log" 2>/dev/null
  return 1
}

# Exit 0 when a new TCP connection to sshd brings its "SSH-2.0-" banner within the bound.
ssh_banner() {  # namespace address seconds
  in_ns "$1" /usr/bin/python3 -c '
import socket, sys
address, port, bound = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
try:
    with socket.create_connection((address, port), timeout=bound) as c:
        c.settimeout(bound)
        sys.exit(0 if c.recv(8) == b"SSH-2.0-" else 1)
except OSError:
    sys.exit(1)' "$2" "$sshd_port" "$3"
}
peer_reaches_sshd() { ssh_banner "$peer_ns" "$1" 5; }
# The same from one of the peer's addresses in particular.
banner_from() {  # source-address address seconds
  in_ns "$peer_ns" /usr/bin/python3 -c '
import socket, sys
source, address, port, bound = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
try:
    with socket.create_connection((address, port), timeout=bound, source_address=(source, 0)) as c:
        c.settimeout(bound)
        sys.exit(0 if c.recv(8) == b"SSH-2.0-" else 1)
except OSError:
    sys.exit(1)' "$1" "$2" "$sshd_port" "$3"
}
# Seconds from a ban's start to its lift, as thornwallctl list --json gives them.
ban_length() {  # address-or-prefix
  ctl --json list | /usr/bin/python3 -c '
import json, sys
for b in json.load(sys.stdin)["bans"]:
    if b["address"] == sys.argv[1]:
        print(b["lifts_at"] - b["banned_at"])' "$1"
}
# A deny rule drops the packets: no answer within the bound.
peer_kept_from_sshd() { ! ssh_banner "$peer_ns" "$1" 3; }

# The peer's closing lines from one source address so far: one per finished login attempt.
closed_sessions() {  # source-address
  local addr=${1//./\\.}
  tr -d '\r' <"$sshd_log" |
    grep -cE "^Connection closed by (invalid|authenticating) user .* $addr port [0-9]+ \[preauth\]$"
}

# One failed password login from the peer, as an attacker makes it; returns once sshd has
# logged the whole session (its closing line), so that the log holds it before anything is
# judged. Fails when the attempt did not reach sshd's password check.
failed_login() {  # from-address to-address user
  local from=$1 to=$2 user=$3 before
  before=$(closed_sessions "$from")
  # ssh asks once and gives up: "Permission denied", whatever sshpass's status then is.
  in_ns "$peer_ns" timeout 20 sshpass -p wrong ssh -F /dev/null -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o GlobalKnownHostsFile=/dev/null -o LogLevel=ERROR \
    -o PreferredAuthentications=password -o PubkeyAuthentication=no \
    -o NumberOfPasswordPrompts=1 -o ConnectTimeout=5 -b "$from" -p "$sshd_port" \
    -l "$user" "$to" true >"$e2e_dir/ssh.out" 2>&1
  grep -q 'Permission denied' "$e2e_dir/ssh.out" || { cat "$e2e_dir/ssh.out"; return 1; }
  local i
  for i in $(seq 100); do
    [ "$(closed_sessions "$from")" -gt "$before" ] && return 0
    sleep 0.05
  done
  return 1
}
failed_logins() {  # count from-address to-address user
  local n
  for n in $(seq "$1"); do
    failed_login "$2" "$3" "$4" && continue
    echo "     failed login $n of $1 from $2 did not happen"
    return 1
  done
}

# The daemon's work directory ($work, with $db, $socket, $daemon_log) and the sudo its firewall
# commands run through ($work/bin/sudo, logging each to $sudo_log).
daemon_work() {
  work=$e2e_dir/work
  mkdir -p "$work/bin" "$work/state" || return 1
  db=$work/thornwall.db
  socket=$work/control.sock
  daemon_log=$work/daemon.log
  sudo_log=$work/sudo.log
  : >"$sudo_log"
  cat >"$work/bin/sudo" <<EOF
#!/bin/sh
echo "\$*" >>$sudo_log
exec bash $e2e_here/guard.sh $fw_ns $e2e_dir/config /usr/bin/sudo "\$@"
EOF
  chmod +x "$work/bin/sudo"
}

# thornwalld, in the firewall host behind the guard. Its firewall commands reach the real sudo
# only through bin/sudo, which logs them and runs them behind the guard once more.
start_daemon() {  # extra-configuration-line... [-- daemon-option...]
  daemon_work || return 1
  local options=()
  {
    echo "ban_minutes = 1"
    echo "window_minutes = 10"
    echo "fail_limit = 3"
    echo "ban_list = \"$db\""
    echo "state_dir = \"$work/state\""
    echo "control_socket = \"$socket\""
    while [ $# -gt 0 ] && [ "$1" != -- ]; do echo "$1"; shift; done
    echo "[[watch]]"
    echo "service = \"sshd\""
    echo "file = \"$sshd_log\""
    echo "line_end = \"crlf\""  # sshd -E: a user name's raw line feeds end no message
  } >"$work/thornwall.toml"
  [ "${1:-}" = -- ] && shift && options=("$@")
  launch_daemon "$sshd_log" poke_sshd_log "${options[@]}"
}

# sshd appends too, so the line ends as sshd's do and no line is torn.
poke_sshd_log() { printf 'thornwall-e2e: waiting for thornwalld to read this log\r\n' >>"$sshd_log"; }

# Starts thornwalld on $work/thornwall.toml in the firewall host, its firewall commands behind
# the guard, and waits until it has read a line: a first start begins at the end of a file, so a
# line written before the file is open would never be read. Until it says it has read one, poke
# adds a line that no pattern knows. ready: what its log says once the source is open.
launch_daemon() {  # ready poke [daemon-option...]
  local ready=$1 poke=$2 i
  shift 2
  (cd "$work" && exec env PATH="$work/bin:$PATH" ip netns exec "$fw_ns" bash "$e2e_here/guard.sh" \
    "$fw_ns" "$e2e_dir/config" "$daemon" "$@" --config "$work/thornwall.toml") \
    2>"$daemon_log" &
  daemon_pid=$!
  e2e_pids+=($daemon_pid)
  for i in $(seq 100); do
    if grep -qF "$ready" "$daemon_log"; then
      [ "$(lines_read 2>/dev/null)" -gt 0 ] 2>/dev/null && return 0
      "$poke"
    fi
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "     thornwalld did not come up; its log:"
  sed 's/^/     | /' "$daemon_log"
  return 1
}

# The lines the daemon says it has read from all its sources.
lines_read() {
  ctl --json status | /usr/bin/python3 -c '
import json, sys
doc = json.load(sys.stdin)
print(doc.get("status", doc)["lines"])'
}

ctl() { "$ctl" --socket "$socket" "$@"; }

# SIGTERM, then a bounded wait: exit 0 once the daemon stopped with status 0 within the bound.
stop_daemon() {
  kill -TERM "$daemon_pid" 2>/dev/null || return 1
  local i
  for i in $(seq 50); do
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$daemon_pid" 2>/dev/null && return 1
  wait "$daemon_pid"
}

# Polls with a bound: exit 0 as soon as the command succeeds.
within() {  # seconds interval command...
  local deadline=$((SECONDS + $1)) interval=$2
  shift 2
  while :; do
    "$@" && return 0
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep "$interval"
  done
}

family_of() { [[ $1 == *:* ]] && echo 6 || echo 4; }
has_deny_rule() { deny_rules "$(family_of "$1")" | grep -qxF "$1"; }
no_deny_rule() { ! has_deny_rule "$1"; }
# The first rule of the address's family is the deny rule for it.
rule_on_top() {  # address
  local first
  first=$(user_rules | cut -d'|' -f2 |
    if [ "$(family_of "$1")" = 6 ]; then grep -F '(v6)'; else grep -vF '(v6)'; fi | head -n1)
  [[ $first == *"DENY IN"* ]] && [ "$(awk '{print $NF}' <<<"$first")" = "$1" ]
}
# How many records of the address the ban list file holds.
listed() { if [ -f "$db" ]; then sed 's/-[0-9]*$//' "$db" | grep -cxF "$1"; else echo 0; fi; }
said() { grep -cE "$1" "$daemon_log"; }  # lines of the daemon's log that match the pattern
logs() { grep -qE "$1" "$daemon_log"; }
