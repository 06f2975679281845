#!/usr/bin/env bash
# thornwalld against a real OpenSSH server and a real ufw, judged as an admin would judge it: a
# client in the peer's namespace fails to log in with a wrong password, and the verdict is what
# "ufw status numbered" lists, whether the peer's new connections get through, the ban list file
# and the daemon's own log.
#
#   sshd_cases.sh CASE THORNWALLD THORNWALLCTL
#
# Each case builds its own namespaces, sshd and daemon (lib.sh, sshd_lib.sh) and removes them.
set -u
case_name=$1
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/sshd_lib.sh"

sshd_setup "$2" "$3"

# A ban of the peer's address of one family lands on its third failed login (not before, though
# each login writes several lines), holds the peer out, and is lifted by the sweep once due.
ban_lands_and_lifts() {  # peer-address other-address server-address user
  local peer=$1 other=$2 to=$3 user=$4
  start_daemon || fail_setup "thornwalld did not start"
  failed_logins 2 "$peer" "$to" "$user" || fail_setup "the peer's first two failed logins"
  # The other address's ban shows that the daemon has read the peer's lines, which came first.
  failed_logins 3 "$other" "$to" "$user" || fail_setup "the other address's failed logins"
  check "three failed logins of another address ban it" within 20 0.2 has_deny_rule "$other"
  check "two failed logins do not ban the peer" no_deny_rule "$peer"
  check "the peer still reaches sshd" peer_reaches_sshd "$to"

  failed_logins 1 "$peer" "$to" "$user" || fail_setup "the peer's third failed login"
  check "the third failed login bans the peer" within 20 0.2 has_deny_rule "$peer"
  check "its deny rule is the first of its family" rule_on_top "$peer"
  check "the peer's new connections to sshd are dropped" peer_kept_from_sshd "$to"
  check "the peer's new connections to the other server are dropped" peer_blocked "$to"
  check "sshd still answers from inside the host" ssh_banner "$fw_ns" "$to" 5
  same "the ban list file holds one record of the peer" 1 "$(listed "$peer")"
  # The session's lines after the counted one arrive while the ban is in force.
  same "the daemon logs one ban of the peer" 1 "$(said "banned $peer( |\$)")"

  # ban_minutes = 1 and a sweep a minute: due within two minutes of the ban.
  check "the sweep lifts the peer's ban" within 150 1 no_deny_rule "$peer"
  check "the peer reaches sshd again" peer_reaches_sshd "$to"
  check "the peer reaches the other server again" peer_connects "$to"
  same "the ban list file holds no record of the peer" 0 "$(listed "$peer")"
  same "the daemon logs the lift" 1 "$(said "lifted $peer( |\$)")"
  check "thornwalld stops on SIGTERM with status 0" stop_daemon
}

# An SSH session the peer opened before its ban gets no answer once the ban has landed.
held_session_ends() {  # firewall-line-for-the-configuration
  start_daemon "$1" || fail_setup "thornwalld did not start"
  coproc held { in_ns "$peer_ns" /usr/bin/python3 "$e2e_here/held_session.py" "$fw_addr4" "$sshd_port" 2; }
  local said=""
  read -r -t 10 said <&"${held[0]}" || true
  same "the peer holds a session to sshd" connected "$said"
  same "thornwallctl ban answers success" 0 "$(ctl ban "$peer_addr4" >/dev/null; echo $?)"
  check "the ban lands" within 10 0.05 eval 'grep -q "^banned $peer_addr4 " "$daemon_log"'
  echo go >&"${held[1]}"
  said=""
  read -r -t 10 said <&"${held[0]}" || true
  same "the held session gets no answer after the ban" silent "$said"
  check "the peer's new connections to sshd are dropped" peer_kept_from_sshd "$fw_addr4"
  same "thornwallctl unban answers success" 0 "$(ctl unban "$peer_addr4" >/dev/null; echo $?)"
  check "the peer reaches sshd again" within 10 0.2 peer_reaches_sshd "$fw_addr4"
  check "thornwalld stops on SIGTERM with status 0" stop_daemon
}

# Elements of the daemon's own table, as nft lists them.
nft_elements() {  # set
  fw nft -j list set inet thornwall "$1" 2>/dev/null | /usr/bin/python3 -c '
import json, sys
def text(e):
    if isinstance(e, dict) and "elem" in e:
        return text(e["elem"]["val"])
    if isinstance(e, dict) and "prefix" in e:
        return "%s/%s" % (e["prefix"]["addr"], e["prefix"]["len"])
    return str(e)
for item in json.load(sys.stdin)["nftables"]:
    for e in item.get("set", {}).get("elem", []):
        print(text(e))'
}
in_set() { nft_elements "$1" | grep -qxF "$2"; }
not_in_set() { ! in_set "$1" "$2"; }

# An IPv6 attacker holds its /64: one attacker, banned whole; its second ban lasts twice the
# first.
prefix_and_repeat() {  # firewall-line banned-check lifted-check
  local prefix=2001:db8:7477::/64 banned=$2 lifted=$3
  start_daemon "$1" 'ipv6_prefix = 64' 'ban_growth = 2' || fail_setup "thornwalld did not start"
  # Where the drop covers established connections, the third session may be cut before its end.
  failed_logins 2 "$peer_addr6" "$fw_addr6" root || fail_setup "the peer's IPv6 logins"
  failed_login "$peer_addr6" "$fw_addr6" root || true
  check "three failed logins ban the peer's /64" within 20 0.2 $banned "$prefix"
  check "another address of that /64, which never failed, is kept out" \
    eval '! banner_from "$other_addr6" "$fw_addr6" 3'
  check "the peer's IPv4 connections still get through" peer_reaches_sshd "$fw_addr4"
  local first second
  first=$(ban_length "$prefix")
  same "unban of an address inside the prefix names the prefix" "$prefix" \
    "$(ctl --json unban "$other_addr6" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["address"])')"
  check "the prefix's ban is gone" within 10 0.1 $lifted "$prefix"
  check "the other address reaches sshd again" banner_from "$other_addr6" "$fw_addr6" 5
  failed_logins 2 "$peer_addr6" "$fw_addr6" root || fail_setup "the peer's second round"
  failed_login "$peer_addr6" "$fw_addr6" root || true
  check "the second round bans the /64 again" within 20 0.2 $banned "$prefix"
  second=$(ban_length "$prefix")
  check "the repeat offender's second ban outlasts its first ($first s, then $second s)" \
    test "${second:-0}" -gt "${first:-0}"
  check "thornwalld stops on SIGTERM with status 0" stop_daemon
}

case "$case_name" in
  held-session-ufw)
    held_session_ends 'firewall = "ufw"'
    ;;

  held-session-nftables)
    held_session_ends 'firewall = "nftables"'
    ;;

  nftables)
    start_daemon 'firewall = "nftables"' || fail_setup "thornwalld did not start"
    # The drop covers established connections: the third session may be cut before its end.
    failed_logins 2 "$peer_addr4" "$fw_addr4" nosuchuser || fail_setup "the peer's IPv4 logins"
    failed_login "$peer_addr4" "$fw_addr4" nosuchuser || true
    failed_logins 2 "$peer_addr6" "$fw_addr6" root || fail_setup "the peer's IPv6 logins"
    failed_login "$peer_addr6" "$fw_addr6" root || true
    check "the IPv4 ban is an element of host4" within 20 0.2 in_set host4 "$peer_addr4"
    check "the IPv6 ban is an element of host6" within 20 0.2 in_set host6 "$peer_addr6"
    check "ufw lists no rule for these bans" no_deny_rule "$peer_addr4"
    check "the peer's new connections to sshd are dropped" peer_kept_from_sshd "$fw_addr4"
    check "the peer's new IPv6 connections are dropped too" peer_kept_from_sshd "$fw_addr6"
    check "thornwallctl list shows the bans" eval 'ctl list | grep -qF "$peer_addr4"'
    fw ufw reload >/dev/null 2>&1
    check "ufw reload leaves the bans in force" in_set host4 "$peer_addr4"
    check "the peer is still kept out after ufw reload" peer_kept_from_sshd "$fw_addr4"
    # A reload of nftables.service under the running daemon: its table is back within a second.
    fw nft flush ruleset
    check "the running daemon puts its table back after nft flush ruleset" within 10 0.1 in_set host4 "$peer_addr4"
    check "and the IPv6 ban with it" in_set host6 "$peer_addr6"
    check "the peer is kept out again" peer_kept_from_sshd "$fw_addr4"
    check "the log says what was found and put back" \
      grep -qF "nftables: the firewall changed under thornwalld (table inet thornwall was gone); put back the table" "$daemon_log"
    check "thornwallctl status says when and why" eval 'ctl status | grep -q "^firewall restored .*table inet thornwall was gone"'
    check "thornwallctl list marks no ban as missing" eval '! ctl list | grep -q "NOT IN THE FIREWALL"'
    check "thornwalld stops on SIGTERM with status 0" stop_daemon
    check "the table stays when the daemon stops" in_set host4 "$peer_addr4"
    fw nft flush ruleset
    check "nft flush ruleset empties the kernel's sets" not_in_set host4 "$peer_addr4"
    start_daemon 'firewall = "nftables"' || fail_setup "thornwalld did not start again"
    check "a restart puts the bans back after nft flush ruleset" within 10 0.1 in_set host4 "$peer_addr4"
    check "and the IPv6 one" in_set host6 "$peer_addr6"
    check "the peer is kept out again" peer_kept_from_sshd "$fw_addr4"
    same "thornwallctl unban answers success" 0 "$(ctl unban "$peer_addr4" >/dev/null; echo $?)"
    check "the lift takes the element out" within 10 0.1 not_in_set host4 "$peer_addr4"
    check "the peer reaches sshd again" peer_reaches_sshd "$fw_addr4"
    check "thornwalld stops on SIGTERM with status 0" stop_daemon
    # Someone else's table of the same name is refused, never overwritten.
    fw nft flush ruleset
    fw nft add table inet thornwall
    fw nft add chain inet thornwall input '{ type filter hook input priority 0; policy drop; }'
    check "--check refuses a table inet thornwall of another shape" \
      eval '! fw "$daemon" --check --config "$work/thornwall.toml" 2>&1 | grep -q "configuration is sound"'
    fw "$daemon" --check --config "$work/thornwall.toml" >"$e2e_dir/check.out" 2>&1
    check "--check says why" grep -q "shape" "$e2e_dir/check.out"
    check "the other table is left as it was" eval 'fw nft list chain inet thornwall input | grep -q "policy drop"'
    ;;

  ipv4-ban-lifts)
    ban_lands_and_lifts "$peer_addr4" "$other_addr4" "$fw_addr4" nosuchuser
    check "the peer's IPv6 connections were never dropped" peer_reaches_sshd "$fw_addr6"
    ;;

  ipv6-ban-lifts)
    # A known user this time (sshd refuses root's password but logs it as any failed password).
    ban_lands_and_lifts "$peer_addr6" "$other_addr6" "$fw_addr6" root
    check "the peer's IPv4 connections were never dropped" peer_reaches_sshd "$fw_addr4"
    ;;

  whitelisted-peer)
    start_daemon "whitelist = [\"$peer_addr4\", \"2001:db8:7477::/64\"]" ||
      fail_setup "thornwalld did not start"
    failed_logins 5 "$peer_addr4" "$fw_addr4" nosuchuser || fail_setup "the peer's IPv4 logins"
    failed_logins 5 "$peer_addr6" "$fw_addr6" root || fail_setup "the peer's IPv6 logins"
    # Next to the whitelisted address, not in the list: its ban shows the peer's lines were read.
    failed_logins 3 "$other_addr4" "$fw_addr4" nosuchuser || fail_setup "the other address's logins"
    check "three failed logins of a neighbouring address ban it" \
      within 20 0.2 has_deny_rule "$other_addr4"
    same "five failed logins of the whitelisted peer over each family make no rule" "|" \
      "$(deny_rules 4 | grep -vxF "$other_addr4")|$(deny_rules 6)"
    same "the daemon logs no ban of the peer" 0 "$(said "ban.* ($peer_addr4|$peer_addr6)( |\$)")"
    same "the ban list file holds no record of the peer" "0 0" \
      "$(listed "$peer_addr4") $(listed "$peer_addr6")"
    check "the peer reaches sshd over IPv4" peer_reaches_sshd "$fw_addr4"
    check "the peer reaches sshd over IPv6" peer_reaches_sshd "$fw_addr6"
    check "thornwalld stops on SIGTERM with status 0" stop_daemon
    ;;

  dry-run)
    start_daemon -- --dry-run || fail_setup "thornwalld --dry-run did not start"
    failed_logins 3 "$peer_addr4" "$fw_addr4" nosuchuser || fail_setup "the peer's logins"
    check "the dry run logs that it would ban the peer" \
      within 20 0.2 logs "would ban $peer_addr4( |\$)"
    same "it logs that once" 1 "$(said "would ban $peer_addr4( |\$)")"
    check "its list shows the peer" eval 'ctl list | grep -qF "$peer_addr4"'
    same "no rule is made" "" "$(user_rules)"
    same "no firewall command runs" "" "$(cat "$sudo_log")"
    check "no ban list file is written" test ! -e "$db"
    same "the daemon logs no real ban" 0 "$(said "(^|: )banned ")"
    check "the peer reaches sshd" peer_reaches_sshd "$fw_addr4"
    check "thornwalld stops on SIGTERM with status 0" stop_daemon
    ;;

  prefix-and-repeat)
    prefix_and_repeat 'firewall = "ufw"' has_deny_rule no_deny_rule
    ;;

  prefix-and-repeat-nftables)
    prefix_and_repeat 'firewall = "nftables"' "in_set ban6" "not_in_set ban6"
    ;;

  unban)
    start_daemon || fail_setup "thornwalld did not start"
    failed_logins 3 "$peer_addr4" "$fw_addr4" nosuchuser || fail_setup "the peer's IPv4 logins"
    failed_logins 3 "$peer_addr6" "$fw_addr6" root || fail_setup "the peer's IPv6 logins"
    check "the peer is banned over IPv4" within 20 0.2 has_deny_rule "$peer_addr4"
    check "the peer is banned over IPv6" within 20 0.2 has_deny_rule "$peer_addr6"
    check "the peer's new connections to sshd are dropped" peer_kept_from_sshd "$fw_addr4"
    same "thornwallctl unban answers success" 0 "$(ctl unban "$peer_addr4" >/dev/null; echo $?)"
    check "the IPv4 rule is gone soon after thornwallctl returns" within 10 0.1 no_deny_rule "$peer_addr4"
    check "the peer reaches sshd again over IPv4" peer_reaches_sshd "$fw_addr4"
    check "the peer reaches the other server again over IPv4" peer_connects "$fw_addr4"
    check "the IPv6 ban is untouched" has_deny_rule "$peer_addr6"
    # The address as an admin may type it, not in sshd's spelling.
    same "thornwallctl unban of another spelling of the IPv6 address answers success" 0 \
      "$(ctl unban 2001:DB8:7477:0:0::2 >/dev/null; echo $?)"
    check "the IPv6 rule is gone" within 10 0.1 no_deny_rule "$peer_addr6"
    check "the peer reaches sshd again over IPv6" peer_reaches_sshd "$fw_addr6"
    same "the ban list file holds no record of the peer" "0 0" \
      "$(listed "$peer_addr4") $(listed "$peer_addr6")"
    check "thornwallctl list no longer shows the peer" \
      eval '! ctl list | grep -qE "$peer_addr4|$peer_addr6"'
    same "a second unban is refused with status 1" 1 \
      "$(ctl unban "$peer_addr4" >/dev/null 2>&1; echo $?)"
    check "thornwalld stops on SIGTERM with status 0" stop_daemon
    ;;

  *)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
e2e_finish
