#!/usr/bin/env bash
# A switch of firewall (firewall = "ufw" to "nftables", or back) with bans in force, against a
# real ufw and the kernel's nftables in the firewall host, by a reload or across a restart:
#
#   switch_cases.sh CASE THORNWALLD THORNWALLCTL
#
#   CASE: FROM-to-TO-HOW (ufw-to-nftables-reload, nftables-to-ufw-restart, ...), or one whose
#         old firewall is out of reach at the restart: ufw-unreachable (sudo refuses every ufw
#         command), nftables-unreachable (the table is in a shape the daemon refuses to touch),
#         nftables-table-gone (an admin deleted the table: it holds nothing to remove)
#
# After the switch the old firewall holds none of the bans, the new one holds each with its time
# left, the log names both moves, and a later unban and expiry take them out of the new one. The
# daemon watches a plain file: the bans are an admin's (thornwallctl ban). Each case builds its
# own namespaces (lib.sh) and daemon (sshd_lib.sh, without its sshd) and removes them.
set -u
case_name=$1
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/sshd_lib.sh"

daemon=$(realpath "$2")
ctl=$(realpath "$3")
command -v nft >/dev/null || skip "nft is not installed (scripts/deps.sh installs it)"
e2e_setup
sshd_log=$e2e_dir/watched.log  # what the daemon follows; nothing in it ever counts
: >"$sshd_log"

# The restart of a case whose sudo is broken gets a stand-in that refuses as a missing ufw does.
eval "setup_daemon_work() $(declare -f daemon_work | tail -n +2)"
daemon_work() {
  setup_daemon_work || return 1
  [ -z "${sudo_broken:-}" ] && return 0
  printf '#!/bin/sh\necho "$*" >>%s\necho "sudo: ufw: command not found" >&2\nexit 1\n' \
    "$sudo_log" >"$work/bin/sudo"
}

# Elements of the daemon's own table with their seconds left, as "ADDRESS SECONDS".
nft_timed() {  # set
  fw nft -j list set inet thornwall "$1" 2>/dev/null | /usr/bin/python3 -c '
import json, sys
for item in json.load(sys.stdin)["nftables"]:
    for e in item.get("set", {}).get("elem", []):
        if isinstance(e, dict) and "elem" in e:
            print(e["elem"]["val"], e["elem"].get("expires", "none"))
        else:
            print(e, "none")'
}
set_of() { [ "$(family_of "$1")" = 6 ] && echo host6 || echo host4; }
in_nftables() { nft_timed "$(set_of "$1")" | grep -q "^$1 "; }
holds() {  # firewall address
  if [ "$1" = nftables ]; then in_nftables "$2"; else has_deny_rule "$2"; fi
}
holds_not() { ! holds "$@"; }

# Seconds until the daemon lifts the address's ban, as thornwallctl list --json gives it.
lifts_at() {
  ctl --json list | /usr/bin/python3 -c '
import json, sys
for b in json.load(sys.stdin)["bans"]:
    if b["address"] == sys.argv[1]:
        print(b["lifts_at"])' "$1"
}
# The element's timeout is the ban's time left, give or take the seconds the checks take.
time_left_kept() {  # address
  local expires left
  expires=$(nft_timed "$(set_of "$1")" | awk -v a="$1" '$1 == a {print $2}')
  left=$(($(lifts_at "$1") - $(date +%s)))
  [ -n "$expires" ] && [ "$expires" != none ] && [ $((expires - left)) -ge -3 ] &&
    [ $((expires - left)) -le 3 ] || { echo "     element: ${expires:-none} s, ban: $left s left"; return 1; }
}

reload_with() {  # firewall
  sed -i "s/^firewall = .*/firewall = \"$1\"/" "$work/thornwall.toml"
  local before
  before=$(said '^reloaded$')
  kill -HUP "$daemon_pid"
  within 20 0.1 eval '[ "$(said "^reloaded\$")" -gt "$before" ]'
}

# The bans, the switch, and what each firewall holds after it.
switch_over() {  # from to reload|restart
  local from=$1 to=$2 how=$3 a=$peer_addr4 b=$peer_addr6
  start_daemon "firewall = \"$from\"" || fail_setup "thornwalld did not start with $from"
  same "thornwallctl ban $a answers success" 0 "$(ctl ban "$a" >/dev/null; echo $?)"
  same "thornwallctl ban $b answers success" 0 "$(ctl ban "$b" >/dev/null; echo $?)"
  check "$from holds the ban of $a" within 20 0.1 holds "$from" "$a"
  check "$from holds the ban of $b" within 20 0.1 holds "$from" "$b"
  check "the peer is kept out" peer_blocked "$fw_addr4"
  local a_lifts b_lifts
  a_lifts=$(lifts_at "$a")
  b_lifts=$(lifts_at "$b")

  if [ "$how" = reload ]; then
    check "a reload with firewall = \"$to\" succeeds" reload_with "$to"
  else
    check "thornwalld stops on SIGTERM with status 0" stop_daemon
    start_daemon "firewall = \"$to\"" || fail_setup "thornwalld did not start with $to"
  fi
  check "the handover is done" within 30 0.1 logs "^firewall: moved out of $from: "
  check "the log names the switch" logs "^firewall: $from before, $to now: moving 2 bans in force from $from to $to\$"
  check "the log names the move into $to" logs "^firewall: moved into $to: 2 of 2 bans applied\$"
  check "the log names the move out of $from" logs "^firewall: moved out of $from: 2 of 2 bans removed\$"
  same "the state records $to alone" "$to" "$(cat "$work/state/firewall")"
  check "$from holds no ban of $a" holds_not "$from" "$a"
  check "$from holds no ban of $b" holds_not "$from" "$b"
  check "$to holds the ban of $a" holds "$to" "$a"
  check "$to holds the ban of $b" holds "$to" "$b"
  same "the daemon keeps the ban's end" "$a_lifts $b_lifts" "$(lifts_at "$a") $(lifts_at "$b")"
  if [ "$to" = nftables ]; then
    check "$a's element lasts the ban's time left" time_left_kept "$a"
    check "$b's element lasts the ban's time left" time_left_kept "$b"
  fi
  check "the peer is still kept out" peer_blocked "$fw_addr4"

  same "thornwallctl unban $a answers success" 0 "$(ctl unban "$a" >/dev/null; echo $?)"
  check "the unban takes $a out of $to" within 10 0.1 holds_not "$to" "$a"
  check "and $from holds none of it" holds_not "$from" "$a"
  check "the peer reaches the server again over IPv4" peer_connects "$fw_addr4"
  # ban_minutes = 1 and a sweep a minute: due within two minutes of the ban.
  check "the sweep takes $b out of $to once due" within 150 1 holds_not "$to" "$b"
  check "and $from holds none of it" holds_not "$from" "$b"
  check "the peer reaches the server again over IPv6" peer_connects "$fw_addr6"
  check "thornwalld stops on SIGTERM with status 0" stop_daemon
}

case "$case_name" in
  ufw-to-nftables-reload) switch_over ufw nftables reload ;;
  nftables-to-ufw-reload) switch_over nftables ufw reload ;;
  ufw-to-nftables-restart) switch_over ufw nftables restart ;;
  nftables-to-ufw-restart) switch_over nftables ufw restart ;;

  ufw-unreachable)
    start_daemon 'firewall = "ufw"' || fail_setup "thornwalld did not start with ufw"
    same "thornwallctl ban answers success" 0 "$(ctl ban "$peer_addr4" >/dev/null; echo $?)"
    check "ufw holds the ban" within 20 0.1 has_deny_rule "$peer_addr4"
    check "thornwalld stops on SIGTERM with status 0" stop_daemon
    sudo_broken=1
    start_daemon 'firewall = "nftables"' || fail_setup "thornwalld did not start with nftables"
    check "the handover is done" within 30 0.1 logs "^firewall: moved out of ufw: "
    check "nftables holds the ban" in_nftables "$peer_addr4"
    check "the log says which ban stays in ufw, and why" \
      logs "^firewall: cannot remove $peer_addr4 from ufw \(no answer\); its deny rule stays in ufw until removed by hand"
    same "the state records nftables alone" nftables "$(cat "$work/state/firewall")"
    check "the daemon answers" eval 'ctl list | grep -qF "$peer_addr4"'
    same "thornwallctl unban answers success" 0 "$(ctl unban "$peer_addr4" >/dev/null; echo $?)"
    check "the unban takes it out of nftables" within 10 0.1 eval '! in_nftables "$peer_addr4"'
    check "thornwalld stops on SIGTERM with status 0" stop_daemon
    unset sudo_broken
    fw ufw delete deny from "$peer_addr4" to any >/dev/null
    ;;

  nftables-unreachable | nftables-table-gone)
    start_daemon 'firewall = "nftables"' || fail_setup "thornwalld did not start with nftables"
    same "thornwallctl ban answers success" 0 "$(ctl ban "$peer_addr4" >/dev/null; echo $?)"
    check "nftables holds the ban" within 20 0.1 in_nftables "$peer_addr4"
    check "thornwalld stops on SIGTERM with status 0" stop_daemon
    if [ "$case_name" = nftables-unreachable ]; then
      fw nft add chain inet thornwall someone_elses || fail_setup "a chain of someone else's"
    else
      fw nft delete table inet thornwall || fail_setup "nft delete table inet thornwall"
    fi
    start_daemon 'firewall = "ufw"' || fail_setup "thornwalld did not start with ufw"
    check "the handover is done" within 30 0.1 logs "^firewall: moved out of nftables: "
    check "ufw holds the ban" has_deny_rule "$peer_addr4"
    if [ "$case_name" = nftables-unreachable ]; then
      check "the log says nftables is out of reach, and why" \
        logs "^firewall: cannot reach nftables to remove the bans it holds: table inet thornwall exists in a shape"
      check "the log says which ban stays there, and until when" \
        logs "^firewall: cannot remove $peer_addr4 from nftables \(out of reach\); its element stays in table inet thornwall until the timeout runs out"
      check "the table is left as it was" in_nftables "$peer_addr4"
    else
      check "a table that is gone held the ban no longer" logs "^firewall: moved out of nftables: 1 of 1 ban removed\$"
      check "and is not made again" eval '! fw nft list table inet thornwall >/dev/null 2>&1'
    fi
    same "the state records ufw alone" ufw "$(cat "$work/state/firewall")"
    same "thornwallctl unban answers success" 0 "$(ctl unban "$peer_addr4" >/dev/null; echo $?)"
    check "the unban takes it out of ufw" within 10 0.1 no_deny_rule "$peer_addr4"
    check "thornwalld stops on SIGTERM with status 0" stop_daemon
    ;;

  *)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
e2e_finish
