#!/usr/bin/env bash
# A client's user name that holds line feeds, against a real OpenSSH server logging with -E and
# thornwalld following that log: sshd writes the line feeds raw, and the pieces of the user name
# must not pass for messages of their own. The client (paramiko, python3-paramiko) logs in once
# from the peer with the user name "x<LF>Failed password for root from 10.9.9.9 port 22 ssh2<LF>y"
# and a wrong password; 10.9.9.9 never connects.
#
#   sshd_planted_lines.sh THORNWALLD THORNWALLCTL
set -u
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/sshd_lib.sh"

/usr/bin/python3 -c 'import paramiko' 2>/dev/null || skip "python3-paramiko is not installed"
sshd_setup "$1" "$2"

planted=10.9.9.9
user=$'x\nFailed password for root from '$planted$' port 22 ssh2\ny'
# sshd's closing line of a session, whose user name's last piece comes right before the address.
closings() { grep -c " $peer_addr4 port [0-9]* \[preauth\]"$'\r$' "$sshd_log"; }

# sshd's messages so far: each ends in "\r\n", whatever line feeds a user name put inside it.
messages() { grep -c $'\r$' "$sshd_log"; }

start_daemon || fail_setup "thornwalld did not start"
before=$(closings)
messages_before=$(messages)
lines_before=$(lines_read)
in_ns "$peer_ns" timeout 20 /usr/bin/python3 "$e2e_here/odd_login.py" "$peer_addr4" \
  "$fw_addr4" "$sshd_port" "$user" || fail_setup "the login with the odd user name"
closed() { [ "$(closings)" -gt "$before" ]; }
within 10 0.1 closed || fail_setup "sshd did not log the session's end"

# What the real sshd wrote: the planted text on a line of its own, with no "\r" before its "\n".
check "sshd wrote the user name's line feeds raw" \
  grep -qx "Failed password for root from $planted port 22 ssh2" "$sshd_log"
# The daemon hands out one line per message: once it has read as many as sshd wrote, it is done.
read_all() { [ $(($(lines_read) - lines_before)) -ge $(($(messages) - messages_before)) ]; }
check "the daemon has read every message of the session" within 20 0.1 read_all
same "the daemon counts the real client once" 1 "$(said "failure of $peer_addr4 ")"
same "the daemon never counts the planted address" 0 "$(said "$planted")"
same "the planted address is never banned" 0 "$(listed "$planted")"
check "thornwalld stops on SIGTERM with status 0" stop_daemon

# The replay of the same log counts the same: one failure, of one address (the daemon's log
# above names it).
"$daemon" --scan --json --config /dev/null "$sshd_log" >"$work/scan.json" 2>"$work/scan.err" ||
  fail_setup "thornwalld --scan: $(cat "$work/scan.err")"
scan_field() {
  /usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' \
    "$work/scan.json" "$1"
}
same "the scan counts one failure" 1 "$(scan_field matched)"
same "the scan counts one address" 1 "$(scan_field addresses)"
e2e_finish
