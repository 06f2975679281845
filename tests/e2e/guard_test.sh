#!/usr/bin/env bash
# The guard in front of every firewall command: it must refuse, running nothing, anywhere but in
# the network namespace it is told of, and there it must show the command the test's copies of
# the configuration, never the machine's own. The command run here is "touch", never a firewall.
set -u
guard=$(dirname "$0")/guard.sh

dir=$(mktemp -d /tmp/thornwall-guard.XXXXXX)
ns=tw$$g
made_ns=
cleanup() {
  [ -n "$made_ns" ] && ip netns del "$ns"
  rm -rf "$dir"
}
trap cleanup EXIT

# A prepared configuration copy, as lib.sh makes it, so that refusals below come from the
# namespace check alone.
config=$dir/config
mkdir -p "$config/ufw"
echo "guard-test-$$" >"$config/marker"
cp "$config/marker" "$config/ufw/.thornwall-e2e"
: >"$config/sysctl-empty"
echo "IPT_SYSCTL=$config/sysctl-empty" >"$config/default-ufw"

failures=0
refuses() {  # description netns-to-run-in|- wanted-netns config
  local what=$1 run_in=$2 want=$3 conf=$4 status
  rm -f "$dir/ran"
  if [ "$run_in" = - ]; then
    bash "$guard" "$want" "$conf" touch "$dir/ran" 2>"$dir/err"
  else
    ip netns exec "$run_in" bash "$guard" "$want" "$conf" touch "$dir/ran" 2>"$dir/err"
  fi
  status=$?
  if [ "$status" -eq 3 ] && [ ! -e "$dir/ran" ] && grep -q refusing "$dir/err"; then
    echo "ok   refuses $what ($(cat "$dir/err"))"
  else
    echo "FAIL does not refuse $what (status $status)"
    failures=$((failures + 1))
  fi
}

refuses "in the machine's own network namespace" - "$ns" "$config"
refuses "without a namespace name" - "" "$config"
if [ "$(id -u)" -ne 0 ]; then
  [ "$failures" -eq 0 ] || exit 1
  echo "skipped: the checks inside a network namespace need root"
  exit 77
fi
if ! ip netns add "$ns" 2>"$dir/err"; then
  [ "$failures" -eq 0 ] || exit 1
  echo "skipped: cannot make a network namespace here: $(cat "$dir/err")"
  exit 77
fi
made_ns=1
refuses "in the machine's namespace when told of an existing one" - "$ns" "$config"
refuses "in another namespace than the one it is told of" "$ns" "${ns}x" "$config"
mkdir "$dir/unprepared"
refuses "with a configuration copy that was not prepared" "$ns" "$ns" "$dir/unprepared"

# In the right namespace it runs the command, which sees the copies.
rm -f "$dir/ran"
seen=$(ip netns exec "$ns" bash "$guard" "$ns" "$config" \
  sh -c "touch '$dir/ran'; cat /etc/ufw/.thornwall-e2e; grep IPT_SYSCTL /etc/default/ufw" 2>"$dir/err")
if [ -e "$dir/ran" ] && [ "$seen" = "$(cat "$config/marker")"$'\n'"IPT_SYSCTL=$config/sysctl-empty" ]; then
  echo "ok   runs the command in its namespace, over the copies"
else
  echo "FAIL in its namespace: ran=$([ -e "$dir/ran" ] && echo yes || echo no) saw: $seen $(cat "$dir/err")"
  failures=$((failures + 1))
fi
if [ -e /etc/ufw/.thornwall-e2e ] || grep -q "IPT_SYSCTL=$config" /etc/default/ufw 2>/dev/null ||
  grep -q ' /etc/ufw \| /etc/default/ufw ' /proc/self/mountinfo; then
  echo "FAIL the bind mounts are visible outside the guard"
  failures=$((failures + 1))
else
  echo "ok   the machine's /etc/ufw and /etc/default/ufw are untouched"
fi
[ "$failures" -eq 0 ]
