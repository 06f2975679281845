#!/usr/bin/env bash
# What ships for Prometheus and Grafana: the alert rules pass promtool check rules and fire as
# tests/metrics_rules_test.yml says; the dashboard is JSON; and every thornwall_ metric the two
# name is one docs/metrics.md lists, so neither asks for a series the daemon never serves.
set -euo pipefail
repo=$1
promtool=/usr/bin/promtool
[ -x "$promtool" ] || { echo "skipped: promtool is not installed (the prometheus package)"; exit 77; }
rules=$repo/packaging/thornwall.rules.yml dashboard=$repo/packaging/thornwall-dashboard.json
scratch=$(mktemp -d /tmp/thornwall-metrics-files.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
if ! out=$("$promtool" check rules "$rules" 2>&1); then
  echo "FAIL: promtool check rules: $out"
  exit 1
fi
sed "s|RULES|$rules|" "$repo/tests/metrics_rules_test.yml" >"$scratch/test.yml"
if ! out=$("$promtool" test rules "$scratch/test.yml" 2>&1); then
  echo "FAIL: promtool test rules: $out"
  exit 1
fi
python3 -m json.tool "$dashboard" >/dev/null || { echo "FAIL: the dashboard is not JSON"; exit 1; }
failed=0
# A histogram's series end in _bucket, _count or _sum; the documents name the histogram.
for name in $(grep -ohE 'thornwall_[a-z_]+' "$rules" "$dashboard" | sed -E 's/_(bucket|count|sum)$//' | sort -u); do
  grep -qE "^\| \`$name\`" "$repo/docs/metrics.md" || { echo "FAIL: $name is not in docs/metrics.md"; failed=1; }
done
[ $failed = 0 ] && echo "rules and dashboard checked"
exit $failed
