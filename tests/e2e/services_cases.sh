#!/usr/bin/env bash
# thornwalld against the real servers of its built-in services and a real ufw: nginx, Apache,
# Postfix (with Dovecot's SASL) and Dovecot run in the firewall host's namespace
# (services_lib.sh), a client in the peer's namespace fails to log in until the limit, and the
# verdict is the deny rule "ufw status numbered" lists, the peer held out, and the daemon's log.
#
#   services_cases.sh nginx|apache|postfix|postfix-journal|dovecot|dovecot-journal|dovecot-log_path
#     THORNWALLD THORNWALLCTL
#
# The journal cases read journal files that the servers' syslog sink writes with
# systemd-journal-remote (services_lib.sh), as journald keeps Debian's units' lines.
set -u
case_name=$1
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/sshd_lib.sh"
source "$(dirname "$0")/services_lib.sh"

daemon=$(realpath "$2")
ctl=$(realpath "$3")
for tool in /usr/sbin/nginx /usr/sbin/apache2 /usr/sbin/dovecot /usr/lib/postfix/sbin/master htpasswd; do
  [ -x "$(command -v "$tool")" ] ||
    skip "$tool is not installed (nginx, apache2, apache2-utils, dovecot-imapd, dovecot-pop3d, postfix)"
done
e2e_setup

# thornwalld following one source for one service, ready once it has read a line of the source
# (sshd_lib.sh's launch_daemon); the line that no pattern knows goes into the file, or into the
# journal through the server's sink.
start_watching() {  # service file | service journal UNIT SINK-SOCKET
  daemon_work || return 1
  cat >"$work/thornwall.toml" <<CONF
ban_minutes = 5
window_minutes = 10
fail_limit = 3
ban_list = "$db"
state_dir = "$work/state"
control_socket = "$socket"
[[watch]]
service = "$1"
CONF
  local name="file $2" target=$2
  if [ "$2" = journal ]; then
    name="journal $3"
    target=${4:-}
    printf 'journal = "%s"\njournal_dir = "%s"\n' "$3" "$journal_dir" >>"$work/thornwall.toml"
    poke() {
      /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.sendto(b"<30>Dec 25 00:00:00 thornwall-e2e: waiting for thornwalld to read this journal", sys.argv[1])' "$target"
    }
  else
    printf 'file = "%s"\n' "$2" >>"$work/thornwall.toml"
    poke() { echo "thornwall-e2e: waiting for thornwalld to read this log" >>"$target"; }
  fi
  launch_daemon "watching $name" poke
}

fails() {  # proto port tries-per-connection connections
  local n
  for n in $(seq "$4"); do
    in_ns "$peer_ns" /usr/bin/python3 "$e2e_here/login_client.py" "$1" "$fw_addr4" "$2" \
      nosuch wrong "$3" || return 1
  done
}
# New connections from the peer to the port get no answer within the bound.
peer_port_blocked() {  # port
  ! in_ns "$peer_ns" /usr/bin/python3 -c '
import socket, sys
try:
    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3).close()
except OSError:
    sys.exit(1)' "$fw_addr4" "$1"
}

ban_after_three() {  # service proto port tries-per-connection source...
  # Not "port": lib.sh's checks of the other server read that one.
  local service=$1 proto=$2 service_port=$3 per=$4
  shift 4
  start_watching "$service" "$@" || fail_setup "thornwalld did not start"
  # The right password gets in, and counts nothing.
  in_ns "$peer_ns" /usr/bin/python3 "$e2e_here/login_client.py" "$proto" "$fw_addr4" \
    "$service_port" alice secret 1
  same "alice logs in with the right password" 1 "$?"
  # A user name that plants another address in the server's line, over IPv6 so that the
  # IPv4 counts below stay the peer's own; servers that refuse such a name outright are fine too.
  local planted='x", client: 192.0.2.77, server: y rip=192.0.2.77, [client 192.0.2.77:5] [192.0.2.77]'
  in_ns "$peer_ns" /usr/bin/python3 "$e2e_here/login_client.py" "$proto" "$fw_addr6" \
    "$service_port" "$planted" wrong "$per" >/dev/null 2>&1 || true
  fails "$proto" "$service_port" "$per" 2 || fail_setup "the peer's first two failed logins"
  check "the daemon counts the first two failed logins" \
    within 20 0.2 eval '[ "$(said "failure of $peer_addr4 ")" -ge 2 ]'
  check "two failed logins leave the peer unbanned" no_deny_rule "$peer_addr4"
  fails "$proto" "$service_port" "$per" 1 || fail_setup "the peer's third failed login"
  check "the third failed login bans the peer" within 30 0.2 has_deny_rule "$peer_addr4"
  check "its deny rule is the first of its family" rule_on_top "$peer_addr4"
  check "the peer's new connections to $service are dropped" peer_port_blocked "$service_port"
  check "the peer's new connections to the other server are dropped" peer_blocked "$fw_addr4"
  same "the daemon counted three failures of the peer" 3 \
    "$(said "failure of $peer_addr4 \\(${service%%-*}-")"
  same "the daemon logs one ban of the peer" 1 "$(said "banned $peer_addr4( |\$)")"
  same "the address a user name planted was never counted" 0 "$(said "192\.0\.2\.77")"
  check "nor banned" no_deny_rule 192.0.2.77
  check "the peer's IPv6 connections were never dropped" peer_connects "$fw_addr6"
  check "thornwalld stops on SIGTERM with status 0" stop_daemon
}

case "$case_name" in
  nginx)
    start_nginx || fail_setup "nginx in the firewall host"
    ban_after_three nginx-auth http "$nginx_port" 1 "$nginx_log"
    ;;
  apache)
    start_apache || fail_setup "apache2 in the firewall host"
    ban_after_three apache-auth http "$apache_port" 1 "$apache_log"
    ;;
  postfix)
    start_dovecot || fail_setup "dovecot (Postfix's SASL) in the firewall host"
    start_postfix || fail_setup "postfix in the firewall host"
    ban_after_three postfix-sasl smtp "$smtp_port" 1 "$postfix_log"
    ;;
  postfix-journal)
    journal_dir=$e2e_dir/journal
    mkdir -p "$journal_dir"
    start_dovecot || fail_setup "dovecot (Postfix's SASL) in the firewall host"
    start_postfix syslog || fail_setup "postfix in the firewall host"
    ban_after_three postfix-sasl smtp "$smtp_port" 1 journal postfix@-.service "$e2e_dir/postfix.sock"
    ;;
  dovecot)
    start_dovecot || fail_setup "dovecot in the firewall host"
    ban_after_three dovecot imap "$imap_port" 1 "$dovecot_file"
    ;;
  dovecot-log_path)
    # Dovecot's own file: no host, no "dovecot:" tag, its default log_timestamp.
    start_dovecot "log_path = $e2e_dir/dovecot-own.log" || fail_setup "dovecot in the firewall host"
    ban_after_three dovecot imap "$imap_port" 1 "$e2e_dir/dovecot-own.log"
    ;;
  dovecot-journal)
    journal_dir=$e2e_dir/journal
    mkdir -p "$journal_dir"
    start_dovecot || fail_setup "dovecot in the firewall host"
    ban_after_three dovecot pop3 "$pop3_port" 1 journal dovecot.service "$e2e_dir/dovecot.sock"
    ;;
  *)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
e2e_finish
