#!/usr/bin/env bash
# Runs the executable's whole fixed run (about 100 s) in a fresh directory with a stand-in sudo
# first on PATH, and checks what a user would see.
#   old-bans: a ban list holding bans recorded before the start; the run lifts every one of
#             them (one delete command each, in list order), leaves the file empty, exits 0.
#   no-file:  no ban list; the run exits 0 after about 100 s, runs no command, creates no file.
set -u
binary=$1
case_name=$2

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"
cat >"$dir/bin/sudo" <<'SUDO'
#!/bin/sh
printf '%s\n' "$*" >> "$(dirname "$0")/../commands"
[ "$2" = delete ] && printf 'Rule deleted\n'
exit 0
SUDO
chmod +x "$dir/bin/sudo"
: >"$dir/commands"

now=$(date +%s)
if [ "$case_name" = old-bans ]; then
  printf '203.0.113.7-%s\n2001:db8::5-%s\n198.51.100.0/24-%s\n' \
    $((now - 3600)) $((now - 120)) $((now - 61)) >"$dir/thornwall.db"
fi

start=$(date +%s)
(cd "$dir" && PATH="$dir/bin:$PATH" "$binary") >"$dir/stdout" 2>"$dir/stderr"
status=$?
elapsed=$(($(date +%s) - start))

fail=0
check() {  # description, then a test expression
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fail=1; fi
}
check "exits 0 (got $status)" [ "$status" -eq 0 ]
check "stops after about 100 s (took $elapsed s)" [ "$elapsed" -ge 100 -a "$elapsed" -le 110 ]
check "prints nothing on standard output" [ ! -s "$dir/stdout" ]
if [ "$case_name" = old-bans ]; then
  expected=$'ufw delete deny from 203.0.113.7 to any\nufw delete deny from 2001:db8::5 to any\nufw delete deny from 198.51.100.0/24 to any'
  check "runs one delete per ban, in list order" [ "$(cat "$dir/commands")" = "$expected" ]
  check "leaves the ban list file empty" [ -f "$dir/thornwall.db" -a ! -s "$dir/thornwall.db" ]
else
  check "runs no command" [ ! -s "$dir/commands" ]
  check "creates no file" [ ! -e "$dir/thornwall.db" ]
fi
check "leaves no temporary file" [ -z "$(ls "$dir" | grep -v -x -e bin -e commands -e stdout -e stderr -e thornwall.db)" ]
[ "$fail" -eq 0 ] || { echo "--- stderr"; cat "$dir/stderr"; }
exit $fail
