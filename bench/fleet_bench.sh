#!/usr/bin/env bash
# Bans travelling between real daemons through one Redis. Every thornwalld runs in a network
# namespace of its own with firewall = "nftables", so a ban "in force" is one the kernel holds (a
# daemon logs "banned ADDR for N min" only after its firewall batch succeeded); each follows its
# own sshd log and reaches one redis-server that this script starts on a unix socket in its
# scratch directory (save "", appendonly no; never the machine's service). Each daemon's stderr
# goes through bench/stamp_lines.cpp, which stamps every line with the wall clock on arrival; the
# figures come from those stamps:
#   1. propagation: 1,000 bans made on host A by counting, one every 15 ms; for each, the time
#      B logged "banned X" minus the time A did (median, p99, max);
#   2. storm: with B running and C stopped (after a first run, so it has a share.last_id), 30,000
#      lines at once on A (10,000 new attackers, 9,000 IPv4 and 1,000 IPv6, 3 failures each):
#      from the append to the last of them in force on B, and from A's last to B's last; then C
#      starts again: from its start to its 10,000th ban, and whether it applied each exactly once;
#   3. load: 20 more receiving daemons (publish = false) start and catch up; then 1,000 paced bans
#      from A again: B's propagation at that load (and every receiver's, pooled), redis-server's
#      CPU time over the phase (utime + stime), its resident memory and INFO used_memory, the
#      daemons' CPU time over the phase, per ban each applied, and their resident memory.
# A table of every figure is printed at the end. Takes about a minute after the build. Manual only: not in
# ctest or CI. Needs root (network namespaces), redis-server and redis-cli, and ufw's package
# files (the e2e guard, tests/e2e/guard.sh, runs every daemon and nft command and wants its
# configuration copy); skips with exit 77 otherwise.
#
# Usage: sudo bench/fleet_bench.sh [--no-build] [--receivers N (20)] [--pace-ms MS (15)]
# THORNWALL_BENCH_BUILD names another build directory (default build-bench, Release);
# FLEET_KEEP=1 keeps the scratch directory (logs, configurations) for a look afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${THORNWALL_BENCH_BUILD:-$here/build-bench}
build_tools=1
receivers=20
pace_ms=15
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) build_tools=0 ;;
    --receivers) receivers=$2; shift ;;
    --pace-ms) pace_ms=$2; shift ;;
    *) echo "fleet_bench: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

source "$here/tests/e2e/lib.sh"  # skip, fail_setup, make_config_copy; guard.sh beside it
[ "$(id -u)" -eq 0 ] || skip "the fleet benchmark needs root (network namespaces, nftables)"
for tool in ip unshare redis-server redis-cli python3 /usr/bin/python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -d /usr/share/ufw/iptables ] && [ -f /etc/default/ufw ] ||
  skip "ufw's package files are missing (the guard wants its configuration copy)"

if [ $build_tools = 1 ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTHORNWALL_BUILD_TESTS=OFF \
    -DTHORNWALL_BUILD_DAEMON=ON -DTHORNWALL_INSTALL=OFF >/dev/null
  cmake --build "$build" --target thornwalld thornwallctl -j "$(nproc)" >/dev/null
  mkdir -p "$build/bench"
  "${CXX:-c++}" -O2 -std=c++17 -Wall -Wextra -o "$build/bench/thornwall_stamp_lines" \
    "$here/bench/stamp_lines.cpp"
fi
daemon=$build/daemon/thornwalld
ctl_bin=$build/cli/thornwallctl
stamp=$build/bench/thornwall_stamp_lines
for f in "$daemon" "$ctl_bin" "$stamp"; do
  [ -x "$f" ] || { echo "fleet_bench: $f is missing (run without --no-build)"; exit 1; }
done

# ---- Scratch directory, namespaces, processes: all removed on exit, whatever the exit.
tag=twfb$$x  # namespaces twfb<pid>x<host>, unique to this process
made_ns=()
daemon_pids=()
redis_pid=""
fleet_cleanup() {
  local status=$?
  trap - EXIT
  local pid ns
  for pid in "${daemon_pids[@]}" $redis_pid; do kill "$pid" 2>/dev/null || true; done
  sleep 0.5
  for ns in "${made_ns[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" || { echo "FAIL cleanup: cannot remove namespace $ns"; status=1; }
  done
  [ -z "$redis_pid" ] || kill -9 "$redis_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "${e2e_dir:-}" ] && [ -z "${FLEET_KEEP:-}" ] && rm -rf "$e2e_dir"
  [ -z "${FLEET_KEEP:-}" ] || echo "kept $e2e_dir"
  exit "$status"
}
# A run killed outright leaves its namespaces: removed here once their owner is gone.
for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^twfb[0-9]+x' || true); do
  owner=${ns#twfb}
  owner=${owner%%x*}
  [ -d "/proc/$owner" ] && continue
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null && echo "note: removed namespace $ns left by a killed run"
done
e2e_dir=$(mktemp -d /tmp/thornwall-fleet.XXXXXX)
dir=$e2e_dir
trap fleet_cleanup EXIT
trap 'exit 1' INT TERM HUP
make_config_copy || fail_setup "copy of the ufw configuration for the guard"

# ---- The store.
mkdir -p "$dir/redis"
cat >"$dir/redis/redis.conf" <<CONF
port 0
unixsocket $dir/redis/redis.sock
unixsocketperm 700
dir $dir/redis
save ""
appendonly no
daemonize no
logfile $dir/redis/redis.log
CONF
redis-server "$dir/redis/redis.conf" &
redis_pid=$!
rcli() { redis-cli -s "$dir/redis/redis.sock" "$@"; }
for _ in $(seq 100); do [ "$(rcli ping 2>/dev/null)" = PONG ] && break; sleep 0.05; done
[ "$(rcli ping 2>/dev/null)" = PONG ] || fail_setup "redis-server did not answer: $(cat "$dir/redis/redis.log")"

# ---- Hosts.
declare -A pid_of
now() { echo "$EPOCHREALTIME"; }
start_host() {  # name publish(true|false) run-label: its log is $dir/NAME/RUN.log
  local name=$1 publish=$2 run=$3 h=$dir/$1 ns=$tag$1
  if [ ! -e "/run/netns/$ns" ]; then
    ip netns add "$ns" || fail_setup "ip netns add $ns"
    made_ns+=("$ns")
  fi
  [ "$(ip netns exec "$ns" ip netns identify)" = "$ns" ] || fail_setup "not in namespace $ns"
  mkdir -p "$h/state"
  touch "$h/sshd.log"
  cat >"$h/thornwall.toml" <<CONF
firewall = "nftables"
fail_limit = 3
ban_list = "$h/thornwall.db"
state_dir = "$h/state"
control_socket = "$h/control.sock"
[[watch]]
service = "sshd"
file = "$h/sshd.log"
[share]
redis = "$dir/redis/redis.sock"
host_name = "$name"
publish = $publish
max_received_per_minute = 1000000
CONF
  # The guard checks the namespace (ip netns identify) before it runs the daemon.
  ip netns exec "$ns" bash "$e2e_here/guard.sh" "$ns" "$dir/config" "$daemon" \
    --config "$h/thornwall.toml" </dev/null >/dev/null 2> >(exec "$stamp" >"$h/$run.log") &
  pid_of[$name]=$!
  daemon_pids+=($!)
}
wait_started() {  # name run-label
  local h=$dir/$1 i
  for i in $(seq 200); do
    if [ -f "$h/$2.log" ] && grep -q "running with" "$h/$2.log" &&
      "$ctl_bin" --socket "$h/control.sock" --json status 2>/dev/null | grep -q '"share_connected":true'; then
      return 0
    fi
    kill -0 "${pid_of[$1]}" 2>/dev/null || break
    sleep 0.05
  done
  echo "fleet_bench: $1 did not start and connect:"
  cat "$h/$2.log"
  exit 1
}
stop_host() {  # name
  kill -TERM "${pid_of[$1]}" 2>/dev/null || true
  wait "${pid_of[$1]}" 2>/dev/null || true
}
count_banned() {  # log: "banned" lines so far
  grep -c '^[0-9.]* banned ' "$1" 2>/dev/null || true
}
wait_banned() {  # log count seconds: until the log has that many "banned" lines
  local deadline
  deadline=$(awk -v n="$(now)" -v s="$3" 'BEGIN { printf "%.6f", n + s }')
  while [ "$(count_banned "$1")" -lt "$2" ]; do
    awk -v n="$(now)" -v d="$deadline" 'BEGIN { exit !(n > d) }' && return 1
    sleep 0.02
  done
}
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
set_elements() {  # host: elements in its kernel sets, listed behind the guard
  ip netns exec "$tag$1" bash "$e2e_here/guard.sh" "$tag$1" "$dir/config" \
    nft -j list table inet thornwall 2>/dev/null | python3 -c '
import json, sys
doc = json.load(sys.stdin)["nftables"]
print(sum(len(x["set"].get("elem", [])) for x in doc if "set" in x))' 2>/dev/null || echo "?"
}

# Attackers FROM..FROM+N-1: one in ten IPv6, the rest IPv4, none shared between the phases.
addresses() {  # from n
  awk -v from="$1" -v n="$2" 'BEGIN { for (i = from; i < from + n; i++) {
    if (i % 10 == 9) printf "2001:db8:%x::%x\n", 4096 + int(i / 1000), i % 1000 + 1
    else printf "198.%d.%d.%d\n", 18 + int(i / 62500), int(i / 250) % 250, i % 250 + 1 } }'
}
fail_lines() {  # address-file tries: each address's failures, round after round
  awk -v tries="$2" '{ a[NR] = $0 } END { for (t = 0; t < tries; t++) for (i = 1; i <= NR; i++)
    printf "Failed password for root from %s port %d ssh2\r\n", a[i], 40000 + i % 20000 }' "$1"
}
paced() {  # address-file: three failures of each, one attacker every pace_ms; FILE.sent
  # stamps each append in the form of the logs ("TIME banned ADDR"), for the line-to-ban figures
  local a l pause
  pause=$(awk -v p="$pace_ms" 'BEGIN { printf "%.3f", p / 1000 }')
  while read -r a; do
    l="Failed password for root from $a port 40000 ssh2"
    printf '%s\r\n' "$l" "$l" "$l" >>"$dir/a/sshd.log"
    echo "$EPOCHREALTIME banned $a" >>"$1.sent"
    sleep "$pause"
  done <"$1"
}

# The stamped logs' arithmetic.
py_stats() {
  python3 - "$@" <<'PY'
import sys

def banned(path):
    """address -> [times it was logged banned], from a stamped log"""
    out = {}
    for line in open(path, errors="replace"):
        parts = line.split()
        if len(parts) >= 3 and parts[1] == "banned":
            out.setdefault(parts[2], []).append(float(parts[0]))
    return out

def pct(xs, p):
    xs = sorted(xs)
    k = max(0, -(-len(xs) * p // 100) - 1)  # nearest rank
    return xs[int(k)]

mode = sys.argv[1]
if mode == "propagation":  # addresses origin-log receiver-log...
    want = [l.strip() for l in open(sys.argv[2]) if l.strip()]
    a = banned(sys.argv[3])
    ds, missing = [], 0
    for path in sys.argv[4:]:
        b = banned(path)
        for x in want:
            if x in a and x in b:
                ds.append((b[x][0] - a[x][0]) * 1000)
            else:
                missing += 1
    if ds:
        print("%d %.2f %.2f %.2f %.2f %d" % (len(ds), pct(ds, 50), pct(ds, 99), max(ds), min(ds), missing))
    else:
        print("0 - - - - %d" % missing)
elif mode == "last":  # addresses log [count]: time of the COUNTth (default: every) first ban
    want = [l.strip() for l in open(sys.argv[2]) if l.strip()]
    b = banned(sys.argv[3])
    times = sorted(b[x][0] for x in want if x in b)
    n = int(sys.argv[4]) if len(sys.argv) > 4 else len(want)
    print("%.6f" % times[n - 1] if len(times) >= n else "-")
elif mode == "once":  # addresses log: how many were banned once, never, more than once
    want = [l.strip() for l in open(sys.argv[2]) if l.strip()]
    b = banned(sys.argv[3])
    once = sum(1 for x in want if len(b.get(x, [])) == 1)
    never = sum(1 for x in want if x not in b)
    print(once, never, len(want) - once - never)
PY
}
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-") print "-"; else printf "%.0f", (b - a) * 1000 }'; }

rows=()
missing_note() { [ "$1" = 0 ] || echo "; $1 not seen on both"; }
row() { rows+=("| $1 | $2 | $3 |"); }
# The three figures of one paced phase: A's ban to B's, and the lines appended to each ban.
paced_rows() {  # paced-file label-prefix propagation-label target
  local paced=$1 prefix=$2 n med p99 max min missing
  read -r n med p99 max min missing <<<"$(py_stats propagation "$paced" "$dir/a/run1.log" "$dir/b/run1.log")"
  row "${prefix}$3: median / p99 / max (min)" "$med / $p99 / $max ms ($min)$(missing_note "$missing")" "$4"
  read -r n med p99 max min missing <<<"$(py_stats propagation "$paced" "$paced.sent" "$dir/a/run1.log")"
  row "${prefix}A's failure lines appended to A's own ban in force: median / p99 / max" \
    "$med / $p99 / $max ms$(missing_note "$missing")" ""
  read -r n med p99 max min missing <<<"$(py_stats propagation "$paced" "$paced.sent" "$dir/b/run1.log")"
  row "${prefix}A's failure lines appended to the ban in force on B: median / p99 / max" \
    "$med / $p99 / $max ms$(missing_note "$missing")" ""
}

# ---- 1. Propagation, A to B, with C listening too.
echo "fleet_bench: starting A, B, C"
start_host a true run1
start_host b true run1
start_host c true run1
for h in a b c; do wait_started "$h" run1; done
addresses 20000 1000 >"$dir/paced1"
echo "fleet_bench: 1,000 bans on A, one every $pace_ms ms"
paced "$dir/paced1"
wait_banned "$dir/b/run1.log" 1000 20 || echo "fleet_bench: B has only $(count_banned "$dir/b/run1.log") of 1,000"
wait_banned "$dir/c/run1.log" 1000 20 || echo "fleet_bench: C has only $(count_banned "$dir/c/run1.log") of 1,000"
paced_rows "$dir/paced1" "" "propagation A to B, 1000 bans paced $pace_ms ms" "median <= 10 ms"

# ---- 2. Storm with C away, then C's return.
stop_host c
[ -s "$dir/c/state/share.last_id" ] || echo "fleet_bench: C kept no share.last_id"
addresses 0 10000 >"$dir/storm"
fail_lines "$dir/storm" 3 >"$dir/storm.lines"
echo "fleet_bench: storm of $(wc -l <"$dir/storm.lines") lines on A, C stopped"
t_append=$(now)
cat "$dir/storm.lines" >>"$dir/a/sshd.log"
wait_banned "$dir/b/run1.log" 11000 30 || echo "fleet_bench: B has only $(count_banned "$dir/b/run1.log") of 11,000"
a_last=$(py_stats last "$dir/storm" "$dir/a/run1.log")
b_last=$(py_stats last "$dir/storm" "$dir/b/run1.log")
row "storm: append of 30,000 lines on A to its last of 10,000 bans" "$(ms_between "$t_append" "$a_last") ms" ""
row "storm: append on A to the last of 10,000 in force on B" "$(ms_between "$t_append" "$b_last") ms" "<= 3000 ms"
row "storm: A's last ban to B's last" "$(ms_between "$a_last" "$b_last") ms" ""
echo "fleet_bench: C starts again, 10,000 entries behind"
t_c=$(now)
start_host c true run2
wait_banned "$dir/c/run2.log" 10000 30 || echo "fleet_bench: C has only $(count_banned "$dir/c/run2.log") of 10,000"
c_started=$(awk '/running with/ { print $1; exit }' "$dir/c/run2.log")
c_10000=$(py_stats last "$dir/storm" "$dir/c/run2.log" 10000)
read -r once never twice <<<"$(py_stats once "$dir/storm" "$dir/c/run2.log")"
row "return: C's start to its 10,000th ban applied" "$(ms_between "$t_c" "$c_10000") ms" "<= 2000 ms"
row "return: C's start to its \"running with\" line" "$(ms_between "$t_c" "${c_started:--}") ms" ""
row "return: C applied each of the 10,000 once / never / more than once" "$once / $never / $twice" "10000 / 0 / 0"
row "kernel sets after the storm: B / C elements" "$(set_elements b) / $(set_elements c)" "11000 / 11000"
stop_host c

# ---- 3. Many receivers on one store.
in_force=$(rcli zcard thornwall:in_force)
echo "fleet_bench: $receivers more receivers start, $in_force bans in force to catch up with"
t_r=$(now)
for i in $(seq "$receivers"); do start_host "r$i" false run1; done
for i in $(seq "$receivers"); do wait_started "r$i" run1; done
for i in $(seq "$receivers"); do
  wait_banned "$dir/r$i/run1.log" "$in_force" 60 || echo "fleet_bench: r$i has only $(count_banned "$dir/r$i/run1.log") of $in_force"
done
row "load: $receivers receivers started, each caught up with $in_force bans" "$(ms_between "$t_r" "$(now)") ms" ""
addresses 30000 1000 >"$dir/paced2"
running=(a b)
for i in $(seq "$receivers"); do running+=("r$i"); done
daemons_cpu() { local h sum=0; for h in "${running[@]}"; do sum=$((sum + $(cpu_ticks "${pid_of[$h]}"))); done; echo $sum; }
cpu0=$(cpu_ticks "$redis_pid")
dcpu0=$(daemons_cpu)
t0=$(now)
echo "fleet_bench: 1,000 bans on A, one every $pace_ms ms, $((receivers + 1)) receivers"
paced "$dir/paced2"
want=$((11000 + 1000))
wait_banned "$dir/b/run1.log" "$want" 20 || echo "fleet_bench: B has only $(count_banned "$dir/b/run1.log") of $want"
for i in $(seq "$receivers"); do
  wait_banned "$dir/r$i/run1.log" $((in_force + 1000)) 20 || echo "fleet_bench: r$i is behind"
done
cpu1=$(cpu_ticks "$redis_pid")
dcpu1=$(daemons_cpu)
t1=$(now)
paced_rows "$dir/paced2" "load: " "propagation A to B with $((receivers + 1)) receivers" "median <= 10 ms"
logs=("$dir/b/run1.log")
for i in $(seq "$receivers"); do logs+=("$dir/r$i/run1.log"); done
read -r n med p99 max min missing <<<"$(py_stats propagation "$dir/paced2" "$dir/a/run1.log" "${logs[@]}")"
row "load: propagation A to every receiver, $n pooled: median / p99 / max" "$med / $p99 / $max ms$(missing_note "$missing")" ""
hz=$(getconf CLK_TCK)
row "load: redis-server CPU over the phase (utime+stime)" \
  "$(awk -v c=$((cpu1 - cpu0)) -v hz="$hz" -v s="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" \
    'BEGIN { printf "%.2f s in %.1f s (%.1f%% of a core)", c / hz, s, 100 * c / hz / s }')" ""
row "load: the ${#running[@]} daemons' CPU over the phase, together" \
  "$(awk -v c=$((dcpu1 - dcpu0)) -v hz="$hz" -v s="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" \
    'BEGIN { printf "%.1f s (%.1f cores of '"$(nproc)"')", c / hz, c / hz / s }')" ""
# Each daemon applies the phase's 1,000 bans (A made them); what they cost with 11,000 in force.
row "load: the daemons' CPU per ban applied (${#running[@]} daemons x 1,000 bans, 11,000 in force)" \
  "$(awk -v c=$((dcpu1 - dcpu0)) -v hz="$hz" -v n=$((${#running[@]} * 1000)) \
    'BEGIN { printf "%.2f ms", 1000 * c / hz / n }')" "in proportion to the bans applied"
row "load: redis-server CPU over the whole run" "$(awk -v c="$(cpu_ticks "$redis_pid")" -v hz="$hz" 'BEGIN { printf "%.2f s", c / hz }')" ""
row "load: redis-server resident memory / INFO used_memory" \
  "$(awk -v k="$(rss_kb "$redis_pid")" 'BEGIN { printf "%.1f MB", k / 1024 }') / $(rcli info memory | tr -d '\r' | awk -F: '$1 == "used_memory_human" { print $2 }')" ""
row "load: stream length / in-force set" "$(rcli xlen thornwall:bans) / $(rcli zcard thornwall:in_force)" ""
rss=()
for i in $(seq "$receivers"); do rss+=("$(rss_kb "${pid_of[r$i]}")"); done
row "daemons' resident memory: A / B / receivers median, max" \
  "$(awk -v a="$(rss_kb "${pid_of[a]}")" -v b="$(rss_kb "${pid_of[b]}")" -v l="${rss[*]}" 'BEGIN {
    n = split(l, r, " "); for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (r[j] < r[i]) { t = r[i]; r[i] = r[j]; r[j] = t }
    printf "%.1f / %.1f / ", a / 1024, b / 1024
    if (n) printf "%.1f, %.1f MB", r[int((n + 1) / 2)] / 1024, r[n] / 1024; else printf "- MB" }')" ""

echo
echo "| fleet | figure | target |"
echo "|---|---|---|"
printf '%s\n' "${rows[@]}"
