#!/usr/bin/env bash
# Bans against a real ufw, judged as a user would judge them: by the rules "ufw status numbered"
# lists, by whether the peer's new connections reach the server, and by the ban list file.
#
#   cases.sh CASE E2E_DRIVER THORNWALL_EXECUTABLE
#
# Each case builds its own pair of network namespaces (lib.sh) and removes them at the end.
set -u
case_name=$1
driver=$(realpath "$2")
executable=$(realpath "$3")
source "$(dirname "$0")/lib.sh"

e2e_setup
work=$e2e_dir/work
mkdir "$work"
db=$work/thornwall.db

# The engine's process, in the firewall host behind the guard: prints the driver's lines.
engine() {  # driver steps...
  (cd "$work" && fw "$driver" "$db" "$@") 2>"$e2e_dir/engine.err"
  local status=$?
  [ -s "$e2e_dir/engine.err" ] && sed 's/^/     engine stderr: /' "$e2e_dir/engine.err" >&2
  return $status
}
file_addresses() { [ -f "$db" ] && sed 's/-[0-9]*$//' "$db"; }
all_deny_rules() { deny_rules 4; deny_rules 6; }
lines() { printf '%s\n' "$@"; }
# The source address of the first rule of one family, whatever its action.
first_rule() {  # 4|6
  user_rules | cut -d'|' -f2 | if [ "$1" = 6 ]; then grep -F '(v6)'; else grep -vF '(v6)'; fi |
    head -n1 | awk '{print $NF}'
}
# The ban list file and the firewall hold the same addresses (order aside).
agree() { [ "$(file_addresses | sort)" = "$(all_deny_rules | sort)" ]; }

case "$case_name" in
  first-ban-ipv4)
    # The road of a real failure report: the third failure bans, on an empty rule list.
    same "the engine counts three failures" "$(lines "fail $peer_addr4 true" "fail $peer_addr4 true" \
      "fail $peer_addr4 true" "bans $peer_addr4")" \
      "$(engine fail:$peer_addr4 fail:$peer_addr4 fail:$peer_addr4 bans)"
    same "one IPv4 deny rule for the peer" "$peer_addr4" "$(deny_rules 4)"
    same "no IPv6 rule" "" "$(deny_rules 6)"
    same "the ban list file records it" "$peer_addr4" "$(file_addresses)"
    check "the peer's new IPv4 connections fail" peer_blocked "$fw_addr4"
    check "the server still answers from inside" server_answers_inside "$fw_addr4"
    check "the peer's IPv6 connections (not banned) still reach the server" peer_connects "$fw_addr6"
    ;;

  ipv6-ban-with-ipv4-rules)
    same "two IPv4 bans first" "$(lines "ban 203.0.113.7 true" "ban 198.51.100.0/24 true")" \
      "$(engine ban:203.0.113.7 ban:198.51.100.0/24)"
    same "IPv4 rules exist, no IPv6 rule yet" "198.51.100.0/24 203.0.113.7 |" \
      "$(deny_rules 4 | tr '\n' ' ')|$(deny_rules 6)"
    same "three failures of the peer's IPv6 address ban it" \
      "$(lines "fail $peer_addr6 true" "fail $peer_addr6 true" "fail $peer_addr6 true" \
        "bans 203.0.113.7 198.51.100.0/24 $peer_addr6")" \
      "$(engine fail:$peer_addr6 fail:$peer_addr6 fail:$peer_addr6 bans)"
    same "the IPv6 deny rule is in the firewall" "$peer_addr6" "$(deny_rules 6)"
    same "the IPv4 rules are untouched" "198.51.100.0/24 203.0.113.7 " "$(deny_rules 4 | tr '\n' ' ')"
    check "the ban list file and the firewall agree" agree
    check "the peer's new IPv6 connections fail" peer_blocked "$fw_addr6"
    check "the server still answers IPv6 from inside" server_answers_inside "$fw_addr6"
    check "the peer's IPv4 connections (not banned) still reach the server" peer_connects "$fw_addr4"
    ;;

  new-rule-on-top)
    # An allow rule for the server's port stands in the list first: a ban that landed below it
    # would keep nobody out.
    fw ufw allow $port/tcp >/dev/null
    check "the peer reaches the server through the allow rule" peer_connects "$fw_addr4"
    expect4=() expect6=()
    # Bans of an hour: on a machine whose ufw commands queue behind other cases', the six take
    # longer than the driver's one-minute bans last, and the first would be lifted as expired.
    for address in 203.0.113.7 2001:db8::5 198.51.100.0/24 2001:db8:1::/48 "$peer_addr4" "$peer_addr6"; do
      same "ban $address is confirmed" "ban $address true" "$(engine --ban-minutes 60 ban:$address)"
      if [[ $address == *:* ]]; then expect6=("$address" "${expect6[@]}"); else expect4=("$address" "${expect4[@]}"); fi
      same "after ban $address: IPv4 deny rules, newest first" "$(lines "${expect4[@]}")" "$(deny_rules 4)"
      same "after ban $address: IPv6 deny rules, newest first" "$(lines "${expect6[@]}")" "$(deny_rules 6)"
      family=4
      [[ $address == *:* ]] && family=6
      same "after ban $address: it is the first rule of its family" "$address" "$(first_rule $family)"
    done
    same "the allow rules are last in their families" "$(lines "$port/tcp ALLOW IN Anywhere" "$port/tcp (v6) ALLOW IN Anywhere (v6)")" \
      "$(user_rules | cut -d'|' -f2 | grep ALLOW)"
    check "the banned peer's new IPv4 connections fail despite the allow rule" peer_blocked "$fw_addr4"
    check "the banned peer's new IPv6 connections fail despite the allow rule" peer_blocked "$fw_addr6"
    check "the ban list file and the firewall agree" agree
    ;;

  whitelist)
    same "whitelisted addresses are not counted; another address is banned" \
      "$(lines "white $peer_addr4" "white $peer_addr6" \
        "fail $peer_addr4 false" "fail $peer_addr4 false" "fail $peer_addr4 false" \
        "fail $peer_addr6 false" "fail $peer_addr6 false" "fail $peer_addr6 false" \
        "ban $peer_addr4 false" \
        "fail 203.0.113.7 true" "fail 203.0.113.7 true" "fail 203.0.113.7 true" "bans 203.0.113.7")" \
      "$(engine white:$peer_addr4 white:$peer_addr6 fail:$peer_addr4 fail:$peer_addr4 fail:$peer_addr4 \
        fail:$peer_addr6 fail:$peer_addr6 fail:$peer_addr6 ban:$peer_addr4 \
        fail:203.0.113.7 fail:203.0.113.7 fail:203.0.113.7 bans)"
    same "only the other address has a rule" "203.0.113.7|" "$(deny_rules 4)|$(deny_rules 6)"
    same "the ban list file holds only the other address" "203.0.113.7" "$(file_addresses)"
    check "the whitelisted peer still reaches the server over IPv4" peer_connects "$fw_addr4"
    check "the whitelisted peer still reaches the server over IPv6" peer_connects "$fw_addr6"
    ;;

  sweep-lifts-expired)
    same "three bans" \
      "$(lines "ban $peer_addr4 true" "ban 203.0.113.9 true" "ban $peer_addr6 true" \
        "bans $peer_addr4 203.0.113.9 $peer_addr6")" \
      "$(engine ban:$peer_addr4 ban:203.0.113.9 ban:$peer_addr6 bans)"
    check "the peer is kept out over IPv4" peer_blocked "$fw_addr4"
    check "the peer is kept out over IPv6" peer_blocked "$fw_addr6"
    # The next run reads the bans back; aging two of them past the ban duration stands in for
    # the time that would have passed.
    same "a sweep lifts the two expired bans only" "$(lines "age 0:61" "age 2:3600" sweep "bans 203.0.113.9")" \
      "$(engine age:0:61 age:2:3600 sweep bans)"
    same "the expired bans' rules are deleted, the fresh one stays" "203.0.113.9|" \
      "$(deny_rules 4)|$(deny_rules 6)"
    same "the ban list file holds the fresh ban only" "203.0.113.9" "$(file_addresses)"
    check "the ban list file and the firewall agree" agree
    check "the peer connects again over IPv4" peer_connects "$fw_addr4"
    check "the peer connects again over IPv6" peer_connects "$fw_addr6"
    ;;

  restart-keeps-bans)
    same "first run: the peer is banned over IPv4 and IPv6" \
      "$(lines "fail $peer_addr4 true" "fail $peer_addr4 true" "fail $peer_addr4 true" "ban $peer_addr6 true")" \
      "$(engine fail:$peer_addr4 fail:$peer_addr4 fail:$peer_addr4 ban:$peer_addr6)"
    before=$(cat "$db")
    same "after the first run the bans are in the firewall" "$peer_addr4|$peer_addr6" "$(deny_rules 4)|$(deny_rules 6)"
    same "after the first run the bans are in the file" "$(lines "$peer_addr4" "$peer_addr6")" "$(file_addresses)"
    check "the peer is kept out while no engine runs" peer_blocked "$fw_addr4"
    same "second run: the bans are read back and not yet due" "$(lines sweep "bans $peer_addr4 $peer_addr6")" \
      "$(engine sweep bans)"
    same "after the second run the file is unchanged" "$before" "$(cat "$db")"
    same "after the second run the rules stay" "$peer_addr4|$peer_addr6" "$(deny_rules 4)|$(deny_rules 6)"
    check "the peer is still kept out over IPv4" peer_blocked "$fw_addr4"
    check "the peer is still kept out over IPv6" peer_blocked "$fw_addr6"
    same "third run: once due, the sweep lifts both" "$(lines "age 60" sweep "bans")" "$(engine age:60 sweep bans)"
    same "no rule is left" "|" "$(deny_rules 4)|$(deny_rules 6)"
    check "the ban list file is empty" [ -f "$db" -a ! -s "$db" ]
    check "the peer connects again over IPv4" peer_connects "$fw_addr4"
    check "the peer connects again over IPv6" peer_connects "$fw_addr6"
    ;;

  other-answers)
    # Answers other than the confirmations, from states an administrator can bring about.
    fw ufw allow from 203.0.113.30 >/dev/null
    same "an address with an allow rule of its own: ufw skips the deny rule, the ban is reported failed" \
      "ban 203.0.113.30 false" "$(engine ban:203.0.113.30)"
    same "no deny rule stands for it" "" "$(deny_rules 4)"
    same "yet the ban is recorded, to be lifted in due course" "203.0.113.30" "$(file_addresses)"
    same "its lifting" "$(lines "age 60" sweep bans)" "$(engine age:60 sweep bans)"
    same "leaves the administrator's allow rule alone" "Anywhere ALLOW IN 203.0.113.30" \
      "$(user_rules | cut -d'|' -f2)"
    fw ufw delete allow from 203.0.113.30 >/dev/null

    same "a ban whose rule an administrator then deletes by hand" "ban 198.51.100.7 true" \
      "$(engine ban:198.51.100.7)"
    fw ufw delete deny from 198.51.100.7 >/dev/null
    same "is still taken off the ban list when due" "$(lines "age 60" sweep bans)" \
      "$(engine age:60 sweep bans)"
    check "the ban list file and the firewall agree (both empty)" [ -f "$db" -a ! -s "$db" -a -z "$(user_rules)" ]

    fw ufw disable >/dev/null
    same "a ban while the firewall is disabled keeps nobody out, and is reported failed" \
      "ban $peer_addr4 false" "$(engine ban:$peer_addr4)"
    check "the peer still reaches the server" peer_connects "$fw_addr4"
    fw ufw --force enable >/dev/null
    check "once the firewall is enabled again, the recorded ban is in force" peer_blocked "$fw_addr4"
    check "the ban list file and the firewall agree" agree
    fw ufw disable >/dev/null
    same "a ban lifted while the firewall is disabled" "$(lines "age 60" sweep bans)" "$(engine age:60 sweep bans)"
    fw ufw --force enable >/dev/null
    same "leaves no rule behind when the firewall is enabled again" "" "$(user_rules)"
    check "the peer connects again" peer_connects "$fw_addr4"
    ;;

  fixed-run)
    same "bans recorded before the start" \
      "$(lines "ban $peer_addr4 true" "ban $peer_addr6 true" "ban 198.51.100.0/24 true")" \
      "$(engine ban:$peer_addr4 ban:$peer_addr6 ban:198.51.100.0/24)"
    same "their rules are in the firewall" "198.51.100.0/24 $peer_addr4 |$peer_addr6" \
      "$(deny_rules 4 | tr '\n' ' ')|$(deny_rules 6)"
    check "the peer is kept out" peer_blocked "$fw_addr4"
    (cd "$work" && fw "$executable") >"$e2e_dir/run.out" 2>"$e2e_dir/run.err"
    status=$?
    same "the executable's fixed run exits 0" 0 "$status"
    same "it prints nothing on standard output" "" "$(cat "$e2e_dir/run.out")"
    same "ufw complains of nothing on standard error" "" "$(cat "$e2e_dir/run.err")"
    same "every rule is lifted from the real firewall" "|" "$(deny_rules 4)|$(deny_rules 6)"
    check "the ban list file is empty" [ -f "$db" -a ! -s "$db" ]
    check "the peer connects again over IPv4" peer_connects "$fw_addr4"
    check "the peer connects again over IPv6" peer_connects "$fw_addr6"
    ;;

  *)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
e2e_finish
