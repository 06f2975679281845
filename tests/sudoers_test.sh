#!/usr/bin/env bash
# Checks the sudoers drop-in as a deployer would: visudo accepts it, and sudo allows exactly the
# engine's three ufw command shapes and the daemon's conntrack one for the named user. sudo reads
# a private sudoers file that is bind-mounted over /etc/sudoers in a mount namespace of this
# script's own; the machine's sudo configuration is never touched. Exits 77 (skipped) without root, visudo or unshare.
set -u
drop_in=$1

command -v visudo >/dev/null || { echo "skipped: visudo not installed"; exit 77; }
visudo -c -f "$drop_in" || { echo "FAIL: visudo rejects $drop_in"; exit 1; }
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "skipped: sudo -l checks need root and unshare"
  exit 77
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
{
  echo 'root ALL=(ALL:ALL) ALL'
  sed 's/^User_Alias THORNWALL_USERS = .*/User_Alias THORNWALL_USERS = nobody/' "$drop_in"
} >"$dir/sudoers"
chmod 0440 "$dir/sudoers"

# Case table: expected answer, the program (in /usr/sbin), then its arguments.
cat >"$dir/cases" <<'CASES'
yes ufw insert 1 deny from 1.2.3.4 to any
yes ufw insert 1 deny from 203.0.113.0/24 to any
yes ufw prepend deny from 2001:db8::1 to any
yes ufw delete deny from 1.2.3.4 to any
yes ufw delete deny from fd00:a:b::7/64 to any
no ufw insert 1 deny from 1.2.3.4 to any port 22
no ufw insert 1 deny from 1.2.3.4 to 10.0.0.1
no ufw insert 1 allow from 1.2.3.4 to any
no ufw insert 2 deny from 1.2.3.4 to any
no ufw delete deny from 1.2.3.4 to any to any
no ufw delete 1
no ufw disable
no ufw reset
no ufw --force reset
no ufw status
no ufw insert 1 deny from 1.2.3.4;id to any
no ufw insert 1 deny from x.y to any
no ufw insert 1 deny from 1111111111111111111111111111111111111111111111111.1 to any
yes ufw route insert 1 deny from 1.2.3.4
yes ufw route prepend deny from 2001:db8::1
yes ufw route delete deny from 203.0.113.0/24
no ufw route insert 1 allow from 1.2.3.4
no ufw route insert 1 deny from 1.2.3.4 to 10.0.0.1
no ufw route delete 1
no ufw route insert 1 deny from 1.2.3.4;id
no ufw route allow in on eth0
yes conntrack -D -s 192.0.2.7
yes conntrack -D -s 2001:db8::/64
no conntrack -D -s 192.0.2.7 -p tcp
no conntrack -F
no conntrack -D
no conntrack -L
no conntrack -D -d 192.0.2.7
no conntrack -D -s 1.2.3.4;id
no conntrack -U -s 192.0.2.7 --mark 1
CASES

unshare -m bash -c '
  mount --bind "$1/sudoers" /etc/sudoers || exit 2
  bad=0
  while read -r want program args; do
    if sudo -n -l -U nobody /usr/sbin/$program $args >/dev/null 2>&1; then got=yes; else got=no; fi
    if [ "$got" = "$want" ]; then echo "ok   $want: $program $args"; else echo "FAIL want $want: $program $args"; bad=1; fi
  done <"$1/cases"
  # sudo -l as the user with no command lists the rules; nothing outside ufw and conntrack is allowed.
  sudo -n -l -U nobody /bin/sh >/dev/null 2>&1 && { echo "FAIL: /bin/sh allowed"; bad=1; }
  exit $bad
' _ "$dir"
