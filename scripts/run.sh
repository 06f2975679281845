#!/usr/bin/env bash
# The main job, for a newcomer: builds thornwalld and runs it as a dry run on a scratch
# configuration (packaging/demo/) whose watched file is fed, while the daemon runs, with the
# lines of a realistic sshd log (packaging/demo/sshd.log), stamped with the current time. Watch it
# count failures and announce the bans it would make as they happen; it stops by itself after
# about half a minute. Needs no root: a dry run runs no firewall command and writes no ban list.
# The build tree is build-run/, the main job's own.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/trees.sh"
bash "$here/scripts/deps.sh"
configure_run_tree "$here" "$here/build-run" >/dev/null
cmake --build "$here/build-run" --target thornwalld thornwallctl thornwall_run -j "$(nproc)"

daemon="$here/build-run/daemon/thornwalld"
ctl="$here/build-run/cli/thornwallctl"
demo=$(mktemp -d /tmp/thornwall-demo.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$demo"
}
trap cleanup EXIT
mkdir -m 0755 "$demo/run"
sed "s|@DIR@|$demo|g" "$here/packaging/demo/thornwall.toml" >"$demo/thornwall.toml"
: >"$demo/auth.log"

echo "== thornwalld --check"
"$daemon" --check --config "$demo/thornwall.toml"
echo
echo "== thornwalld --dry-run (its log below; fed lines are shown with '>')"
"$daemon" --dry-run --config "$demo/thornwall.toml" 2> >(sed -u 's/^/thornwalld: /' >&2) &
pid=$!
for _ in $(seq 100); do
  [ -S "$demo/run/control.sock" ] && break
  sleep 0.1
done
[ -S "$demo/run/control.sock" ] || { echo "run: thornwalld did not start" >&2; exit 1; }

while IFS= read -r line; do
  stamped="$(LC_ALL=C date '+%b %e %H:%M:%S') $line"
  echo "> $stamped"
  echo "$stamped" >>"$demo/auth.log"
  sleep 0.5
done <"$here/packaging/demo/sshd.log"
sleep 1

echo
echo "== thornwallctl status"
"$ctl" --socket "$demo/run/control.sock" status
echo
echo "== thornwallctl list (a dry run's bans are marked: nothing reached the firewall)"
"$ctl" --socket "$demo/run/control.sock" list
echo
kill -TERM "$pid"
wait "$pid" || true
pid=
echo "== done; $(test -e "$demo/thornwall.db" && echo "a ban list was written (it must not be!)" || echo "no ban list was written")"
