#!/usr/bin/env bash
# The systemd unit as systemd reads it: systemd-analyze verify, with the daemon's path pointed at
# the binary just built, must pass without a word (it only warns about an unknown or misspelt
# key). And what lets the daemon work at all: sudo must be able to gain root.
set -euo pipefail
unit=$1 daemon=$2
command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze is not installed"; exit 77; }
scratch=$(mktemp -d /tmp/thornwall-unit.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
sed "s|/usr/sbin/thornwalld|$daemon|g" "$unit" >"$scratch/thornwalld.service"
if ! out=$(systemd-analyze verify "$scratch/thornwalld.service" 2>&1) || [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify: $out"
  exit 1
fi
grep -q '^ExecStartPre=.* --check' "$unit" || { echo "FAIL: no ExecStartPre with --check"; exit 1; }
if grep -qE '^(NoNewPrivileges=yes|CapabilityBoundingSet=|RestrictSUIDSGID=yes)' "$unit"; then
  echo "FAIL: the unit keeps sudo from gaining root"
  exit 1
fi
echo "unit verified"
