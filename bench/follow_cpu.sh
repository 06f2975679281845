#!/usr/bin/env bash
# What following a log costs the host: the CPU seconds thornwalld --dry-run spends on a followed
# file's lines, appended at a steady rate or all at once, and its CPU while idle. The lines are a
# host's mix: thornwall_loggen's other programs' lines (cron, systemd, the kernel, sudo) and, one
# line in five, sshd's sessions, each line with the time it is appended at. Each daemon given is
# measured in turn in the same run, on the same lines, so that a build before a change and one
# after stand side by side; with --peers, fail2ban and sshguard (Debian's packages, when
# installed) follow the same lines in the same run. The peers are measured for their reading
# alone: fail2ban's sshd jail (backend auto: pyinotify where installed) bans with its "dummy"
# action and sshguard's blocker hands its bans to sshg-fw-null, so that neither touches a
# firewall (and none of this needs a network namespace); thornwalld runs --dry-run, its bans
# recorded, not applied. Each peer's CPU is its whole process tree's (a cgroup of its own).
#
# Usage: bench/follow_cpu.sh [--lines N] [--rate R] [--idle S] [--peers] THORNWALLD...
#   --lines N   lines appended (1000000)
#   --rate R    lines per second of the steady append (20000)
#   --idle S    seconds of idle measured (60)
#   --peers     fail2ban and sshguard too
# Needs thornwallctl beside each thornwalld and thornwall_loggen in THORNWALL_BENCH_BUILD
# (default build-bench). The CPU figures are the daemon's own (utime + stime of every thread,
# from /proc; the idle one from perf stat when perf is there).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${THORNWALL_BENCH_BUILD:-$here/build-bench}
lines=1000000
rate=20000
idle=60
peers=0
daemons=()
while [ $# -gt 0 ]; do
  case $1 in
    --lines) lines=$2; shift ;;
    --rate) rate=$2; shift ;;
    --idle) idle=$2; shift ;;
    --peers) peers=1 ;;
    *) daemons+=("$1") ;;
  esac
  shift
done
[ ${#daemons[@]} -gt 0 ] || { echo "follow_cpu: name at least one thornwalld" >&2; exit 2; }
loggen=$build/bench/thornwall_loggen
work=$(mktemp -d /tmp/thornwall-follow-cpu.XXXXXX)
daemon_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The mix: eight other programs' lines, then two of sshd's sessions, over and over.
"$loggen" --one-line --lines 1000000 --attackers 52000 --ipv6 0.03847 -o "$work/one.log" 2>/dev/null
"$loggen" --lines 1000000 --attackers 50000 -o "$work/sessions.log" 2>/dev/null
awk -v total="$lines" 'NR == FNR { if ($5 !~ /^sshd/) other[n++] = $0; next } { s[m++] = $0 }
  END { k = 0; j = 0
    for (i = 0; i < total / 10; i++) {
      for (r = 0; r < 8; r++) print other[(k++) % n]
      for (r = 0; r < 2; r++) print s[(j++) % m] } }' "$work/one.log" "$work/sessions.log" \
  >"$work/mix.log"
rm -f "$work/one.log" "$work/sessions.log"
total=$(wc -l <"$work/mix.log")
# The lines appended at once, with the time of this run (its one second) in place of the
# generator's: as a host's backlog of a moment ago reads.
stamp=$(LC_ALL=C date '+%b %e %H:%M:%S')
awk -v stamp="$stamp" '{ print stamp substr($0, 16) }' "$work/mix.log" >"$work/now.log"

ticks=$(getconf CLK_TCK)
cpu_s() {  # the daemon's CPU seconds so far, every thread's, those ended included
  awk -v t="$ticks" '{ print ($14 + $15) / t }' "/proc/$daemon_pid/stat"
}
start_daemon() {  # DIR THORNWALLD
  local dir=$1 bin=$2
  mkdir -p "$dir/state" "$dir/run"
  : >"$dir/auth.log"
  cat >"$dir/thornwall.toml" <<EOF
ban_minutes = 60
window_minutes = 10
fail_limit = 5
ban_list = "$dir/thornwall.db"
state_dir = "$dir/state"
whitelist = ["127.0.0.1", "::1"]
control_socket = "$dir/run/control.sock"

[[watch]]
service = "sshd"
file = "$dir/auth.log"
EOF
  "$bin" --dry-run --config "$dir/thornwall.toml" >/dev/null 2>&1 &
  daemon_pid=$!
  local tries=0
  until "$(dirname "$bin")/../cli/thornwallctl" --socket "$dir/run/control.sock" status \
      >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ $tries -lt 1000 ] || { echo "follow_cpu: $bin does not answer" >&2; exit 1; }
    sleep 0.01
  done
  sleep 0.2  # its first pump opens the file at its end
}
lines_read() {  # DIR THORNWALLD
  "$(dirname "$2")/../cli/thornwallctl" --socket "$1/run/control.sock" --json status 2>/dev/null |
    grep -o '"lines": *[0-9]*' | head -n 1 | grep -o '[0-9]*$'
}
wait_read() {  # DIR THORNWALLD: until every line appended is read
  local n=0
  until [ "$(lines_read "$1" "$2")" = "$total" ]; do
    n=$((n + 1))
    [ $n -lt 3000 ] || { echo "follow_cpu: the lines are not all read" >&2; exit 1; }
    sleep 0.1  # each look is a request the daemon answers: few of them
  done
}
stop_daemon() {
  kill "$daemon_pid"
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=""
}

append_steady() {  # FILE: the lines appended, $rate a second
  python3 - "$work/mix.log" "$1" "$rate" <<'EOF'
import sys, time
src, dst, rate = sys.argv[1], sys.argv[2], int(sys.argv[3])
# Each line as a host writes it: with the time it is written at, in place of the generator's.
lines = [l[15:] for l in open(src, 'rb').readlines()]
step = max(1, rate // 100)  # a slice every 10 ms
began = time.monotonic()
with open(dst, 'ab', buffering=0) as out:
    for i in range(0, len(lines), step):
        due = began + i / rate
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        stamp = time.strftime('%b %e %H:%M:%S').encode()
        out.write(b''.join(stamp + l for l in lines[i:i + step]))
EOF
}

# --- the peers ------------------------------------------------------------------------------
# A cgroup (v1's cpuacct, else v2) for each peer's process tree; its CPU in seconds.
cgroup=""
make_cgroup() {
  if [ -d /sys/fs/cgroup/cpuacct ]; then
    cgroup=/sys/fs/cgroup/cpuacct/thornwall-follow-cpu.$$
  else
    cgroup=/sys/fs/cgroup/thornwall-follow-cpu.$$
  fi
  mkdir -p "$cgroup"
}
cgroup_cpu_s() {
  if [ -f "$cgroup/cpuacct.usage" ]; then
    awk '{ print $1 / 1e9 }' "$cgroup/cpuacct.usage"
  else
    awk '$1 == "usage_usec" { print $2 / 1e6 }' "$cgroup/cpu.stat"
  fi
}
drop_cgroup() {
  [ -n "$cgroup" ] || return 0
  local p n=0
  for p in $(cat "$cgroup/cgroup.procs" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  # A cgroup goes once its last process is reaped (its pseudo files have no size to test).
  until rmdir "$cgroup" 2>/dev/null || [ $n -ge 200 ]; do
    for p in $(cat "$cgroup/cgroup.procs" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    sleep 0.05
    n=$((n + 1))
  done
  cgroup=""
}
trap 'drop_cgroup; cleanup' EXIT

# start_peer NAME DIR: the peer following DIR/auth.log, in a cgroup of its own.
start_peer() {
  local name=$1 dir=$2 n=0 x=/usr/libexec/sshguard
  mkdir -p "$dir"
  : >"$dir/auth.log"
  make_cgroup
  case $name in
    fail2ban)
      cp -r /etc/fail2ban "$dir/conf"
      rm -f "$dir/conf/jail.d/"*
      printf '%s\n' "[Definition]" "logtarget = $dir/fail2ban.log" \
        "dbfile = $dir/fail2ban.sqlite3" "socket = $dir/fail2ban.sock" \
        "pidfile = $dir/fail2ban.pid" >"$dir/conf/fail2ban.local"
      printf '%s\n' "[DEFAULT]" "banaction = dummy" "banaction_allports = dummy" \
        "backend = auto" "ignoreip = 127.0.0.1/8 ::1" "" "[sshd]" "enabled = true" \
        "port = ssh" "logpath = $dir/auth.log" "maxretry = 5" "findtime = 10m" \
        "bantime = 60m" >"$dir/conf/jail.local"
      (sh -c 'echo $$ >"$1/cgroup.procs"; shift; exec "$@"' sh "$cgroup" \
        fail2ban-server -f -x -c "$dir/conf" -s "$dir/fail2ban.sock" -p "$dir/fail2ban.pid" \
        >"$dir/server.out" 2>&1 &)  # not a job of this shell: its kill at the end says nothing
      until fail2ban-client -c "$dir/conf" -s "$dir/fail2ban.sock" status sshd >/dev/null 2>&1; do
        n=$((n + 1))
        [ $n -lt 600 ] || { echo "follow_cpu: fail2ban does not start" >&2; exit 1; }
        sleep 0.1
      done
      ;;
    sshguard)
      # sshguard's own pipeline as /usr/sbin/sshguard runs it, with the backend that does nothing.
      (sh -c 'echo $$ >"$1/cgroup.procs"; x=$2; f=$3
        "$x/sshg-logtail" "$f" | "$x/sshg-parser" | "$x/sshg-blocker" -a 30 -p 120 -s 1800 |
          "$x/sshg-fw-null"' sh "$cgroup" "$x" "$dir/auth.log" >"$dir/sshguard.out" 2>&1 &)
      ;;
  esac
  sleep 1  # its reader opens the file and goes to its end
}
# Until the peer has read every line: its CPU stays still for a second.
wait_peer() {
  local last now n=0
  last=$(cgroup_cpu_s)
  for (( ; ; )); do
    sleep 1
    now=$(cgroup_cpu_s)
    awk -v a="$last" -v b="$now" 'BEGIN { exit !(b - a < 0.01) }' && break
    last=$now
    n=$((n + 1))
    [ $n -lt 1200 ] || { echo "follow_cpu: the peer does not settle" >&2; exit 1; }
  done
}

echo "| thornwalld | idle ${idle} s, CPU ms | $total lines at $rate lines/s, CPU s | at once, CPU s |"
echo "|---|---:|---:|---:|"
i=0
for bin in "${daemons[@]}"; do
  i=$((i + 1))
  dir=$work/d$i
  # Idle: nothing appended.
  start_daemon "$dir" "$bin"
  if command -v perf >/dev/null; then
    idle_ms=$(perf stat -x, -e task-clock -p "$daemon_pid" -- sleep "$idle" 2>&1 >/dev/null |
      awk -F, '$3 ~ /task-clock/ { print ($1 ~ /not/ ? 0 : $1) }')
  else
    before=$(cpu_s)
    sleep "$idle"
    idle_ms=$(awk -v a="$before" -v b="$(cpu_s)" 'BEGIN { print (b - a) * 1000 }')
  fi
  # Steady: the lines appended in slices, $rate a second.
  before=$(cpu_s)
  append_steady "$dir/auth.log"
  wait_read "$dir" "$bin"
  steady=$(awk -v a="$before" -v b="$(cpu_s)" 'BEGIN { printf "%.2f", b - a }')
  stop_daemon
  # At once: the same lines in one append, to a new daemon.
  rm -rf "$dir"
  start_daemon "$dir" "$bin"
  before=$(cpu_s)
  cat "$work/now.log" >>"$dir/auth.log"
  wait_read "$dir" "$bin"
  at_once=$(awk -v a="$before" -v b="$(cpu_s)" 'BEGIN { printf "%.2f", b - a }')
  stop_daemon
  rm -rf "$dir"
  echo "| $bin | $idle_ms | $steady | $at_once |"
done

[ $peers = 1 ] || exit 0
echo
echo "| peer | $total lines at $rate lines/s, CPU s | at once, CPU s |"
echo "|---|---:|---:|"
for peer in fail2ban sshguard; do
  case $peer in
    fail2ban) command -v fail2ban-server >/dev/null || { echo "| fail2ban | not installed | |"; continue; } ;;
    sshguard) [ -x /usr/libexec/sshguard/sshg-parser ] || { echo "| sshguard | not installed | |"; continue; } ;;
  esac
  dir=$work/$peer
  start_peer "$peer" "$dir"
  before=$(cgroup_cpu_s)
  append_steady "$dir/auth.log"
  wait_peer
  steady=$(awk -v a="$before" -v b="$(cgroup_cpu_s)" 'BEGIN { printf "%.2f", b - a }')
  drop_cgroup
  rm -rf "$dir"
  start_peer "$peer" "$dir"
  before=$(cgroup_cpu_s)
  cat "$work/now.log" >>"$dir/auth.log"
  wait_peer
  at_once=$(awk -v a="$before" -v b="$(cgroup_cpu_s)" 'BEGIN { printf "%.2f", b - a }')
  drop_cgroup
  rm -rf "$dir"
  echo "| $peer | $steady | $at_once |"
done
