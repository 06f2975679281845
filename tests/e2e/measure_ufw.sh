#!/usr/bin/env bash
# Measures, in a test host of its own (lib.sh), how long the engine's firewall commands take
# with 0, 10, 100 and 1,000 deny rules already in the list (FAMILY=6: IPv6 rules). Not a test: it prints a table of
# median wall times (milliseconds) over a few rounds. Run as root: bash tests/e2e/measure_ufw.sh
#
# The existing rules are written into the copy of user.rules (as ufw itself writes them) and
# loaded with "ufw reload"; adding 1,000 rules one command at a time would take many minutes.
set -u
rounds=${ROUNDS:-5}
family=${FAMILY:-4}  # the family of the existing rules: 4 or 6

if [ "${1:-}" = --inner ]; then
  # Runs inside the guard, in the firewall host: one line of medians for the current rule list.
  existing=$2
  ms() { echo $((($(date +%s%N) - $1) / 1000000)); }
  median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  cd "$tmp" || exit 1
  # As the engine bans: insert at position 1, and prepend when ufw refuses that position
  # (the first rule of a family), which it does printing nothing on standard output.
  ban() {  # address expected-output
    local out
    out=$(sudo ufw insert 1 deny from "$1" to any 2>/dev/null)
    [ -z "$out" ] && { out=$(sudo ufw prepend deny from "$1" to any); echo 2 >>commands; }
    [ "$out" = "$2" ] || [ "$out" = "${2/inserted/added}" ] || echo "unexpected: $out" >&2
  }
  for r in $(seq "$rounds"); do
    t=$(date +%s%N); ban 203.0.113.$r "Rule inserted"; ms "$t" >>ban4
    t=$(date +%s%N); sudo ufw delete deny from 203.0.113.$r to any >/dev/null; ms "$t" >>unban4
    t=$(date +%s%N); ban 2001:db8::$r "Rule inserted (v6)"; ms "$t" >>ban6
    t=$(date +%s%N); sudo ufw delete deny from 2001:db8::$r to any >/dev/null; ms "$t" >>unban6
    t=$(date +%s%N); sudo ufw status numbered >/dev/null; ms "$t" >>status
    t=$(date +%s%N); sudo ufw insert 1 deny from 198.51.100.1 to 198.51.100.1 port 99999 2>/dev/null; ms "$t" >>refused
  done
  printf '%8s %10s %10s %10s %10s %10s %10s %10s\n' "$existing" "$(median <ban4)" "$(median <unban4)" \
    "$(median <ban6)" "$(median <unban6)" "$(median <status)" "$(median <refused)" \
    "$(($(cat commands 2>/dev/null | wc -l) / rounds))"
  exit 0
fi

source "$(dirname "$0")/lib.sh"
e2e_setup
if [ "$family" = 6 ]; then
  rules=$e2e_dir/config/ufw/user6.rules any=::/0 chain=ufw6-user-input
  existing_address() { printf '2001:db8:ffff::%x' $(($1 + 1)); }
else
  rules=$e2e_dir/config/ufw/user.rules any=0.0.0.0/0 chain=ufw-user-input
  existing_address() { echo "10.0.$(($1 / 250)).$(($1 % 250 + 1))"; }
fi

printf 'the engine'"'"'s firewall steps through sudo with IPv%s rules in the list: median of %s rounds,\nmilliseconds (prepends: commands of that kind per round)\n' "$family" "$rounds"
printf '%8s %10s %10s %10s %10s %10s %10s %10s\n' existing "ban v4" "unban v4" "ban v6" \
  "unban v6" status refused prepends
for n in 0 10 100 1000; do
  if [ "$n" -gt 0 ]; then
    # Deny rules up to n in all, in ufw's own format, above the end marker.
    cp "$rules" "$e2e_dir/rules.orig"
    have=$(grep -c '^### tuple ### deny ' "$rules")
    for ((i = have; i < n; i++)); do
      a=$(existing_address "$i")
      printf '### tuple ### deny any any %s any %s in\n-A %s -s %s -j DROP\n\n' "$any" "$a" "$chain" "$a"
    done >"$e2e_dir/more"
    awk -v more="$e2e_dir/more" '
      /^### END RULES ###/ { while ((getline line < more) > 0) print line; print; next }
      { print }' "$e2e_dir/rules.orig" >"$rules"
    t=$(date +%s%N)
    fw ufw reload >/dev/null || { echo "ufw reload failed"; exit 1; }
    reload_ms=$((($(date +%s%N) - t) / 1000000))
    got=$(user_rules | grep -c 'DENY IN')
    [ "$got" -eq "$n" ] || { echo "expected $n rules, ufw lists $got"; exit 1; }
  fi
  fw bash "$0" --inner "$n"
  [ "$n" -gt 0 ] && echo "         (ufw reload with $n rules: $reload_ms ms)"
done
