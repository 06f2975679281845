#!/usr/bin/env bash
# The nftables-mode systemd unit as systemd reads it: systemd-analyze verify, with the daemon's
# path pointed at the binary just built, must pass without a word; the unit grants CAP_NET_ADMIN
# and nothing more, runs the daemon's --check first, and systemd-analyze security rates its
# exposure at most 2.5 (it can be that confined because it needs no sudo). With a third
# argument, the metrics socket unit that hands it its listening socket verifies too.
set -euo pipefail
unit=$1 daemon=$2
limit=2.5
command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze is not installed"; exit 77; }
scratch=$(mktemp -d /tmp/thornwall-unit.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
name=$(basename "$unit")
sed "s|/usr/sbin/thornwalld|$daemon|g" "$unit" >"$scratch/$name"
if ! out=$(systemd-analyze verify "$scratch/$name" 2>&1) || [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify: $out"
  exit 1
fi
for line in '^ExecStartPre=.* --check' '^User=thornwall$' '^AmbientCapabilities=CAP_NET_ADMIN$' \
  '^CapabilityBoundingSet=CAP_NET_ADMIN$' '^NoNewPrivileges=yes$' '^SupplementaryGroups=systemd-journal adm$' \
  '^StateDirectory=thornwall$' '^RuntimeDirectory=thornwall$'; do
  grep -q "$line" "$unit" || { echo "FAIL: no line matching $line"; exit 1; }
done
rating=$(systemd-analyze security --offline=true "$scratch/$name" 2>&1 |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ -n "$rating" ] || { echo "FAIL: systemd-analyze security gave no rating"; exit 1; }
if awk -v r="$rating" -v l="$limit" 'BEGIN { exit !(r > l) }'; then
  echo "FAIL: exposure $rating, above $limit"
  systemd-analyze security --offline=true "$scratch/$name" 2>&1 | grep '✗' || true
  exit 1
fi
# The metrics socket, beside it: systemd binds it and hands it to this unit, which so keeps its
# rating (the socket is not the service's to make).
socket_unit=${3:-}
if [ -n "$socket_unit" ]; then
  cp "$socket_unit" "$scratch/"
  if ! out=$(systemd-analyze verify "$scratch/$(basename "$socket_unit")" 2>&1) || [ -n "$out" ]; then
    echo "FAIL: systemd-analyze verify $(basename "$socket_unit"): $out"
    exit 1
  fi
  for line in '^FileDescriptorName=metrics$' "^Service=$name\$" '^ListenStream=127\.0\.0\.1:'; do
    grep -q "$line" "$socket_unit" || { echo "FAIL: $(basename "$socket_unit"): no line matching $line"; exit 1; }
  done
  grep -q '^RestrictAddressFamilies=AF_UNIX AF_NETLINK$' "$unit" ||
    { echo "FAIL: the unit makes sockets of its own for metrics"; exit 1; }
fi
echo "unit verified, exposure $rating (at most $limit)"
