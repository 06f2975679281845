#!/usr/bin/env bash
# Measures the running daemon from outside, each figure beside its target and beside what the
# established daemons showed when measured the same way (figures quoted, not measured again):
#   - follow latency: thornwalld --dry-run following a file, 1,000 attackers one after the
#     other, from the append of the failure that reaches the limit to the daemon's "would ban"
#     line (written right after the recording firewall was asked), median and 99th percentile
#     (thornwall_follow_latency does the timing), with ufw's own command time beside it;
#   - memory and ingest per tracked attacker: thornwalld --dry-run on an empty followed file with
#     a limit nothing reaches, then 100,000 failures of 100,000 addresses (four in five from
#     198.18.0.0/15, one in five from 2001:db8::/32) appended at once; the growth of its resident
#     memory divided by the addresses, and the time until `thornwallctl status` counts them all;
#   - backlog: thornwalld --dry-run following an empty file with the default limits, then a
#     1,000,000-line log of thornwall_loggen (sessions, 50,000 attackers; and its one-line shape)
#     appended at once; the time until status says every line was read, state journal and all,
#     beside `thornwalld --scan` of the same file, the two one after the other in several rounds
#     (each figure their median); and how much later the journal, grown by the backlog, has been
#     rewritten short (which status does not wait for).
# The daemon runs with the recording firewall only: no firewall command, no ban list, no root.
# Everything lives under the build directory's daemon-bench/ and goes when it is done.
#
# Usage: bench/daemon_bench.sh [--attackers N] [--addresses N] [--no-build] [--no-targets]
#   --attackers N   attackers for the follow latency (1000)
#   --addresses N   addresses for memory and ingest (100000)
#   --backlog N     lines of the backlog (1000000; 0 leaves it out)
#   --rounds N      rounds of the backlog and its scan, each figure their median (3)
#   --no-build      use the programs already built in the build directory
#   --no-targets    print the figures without judging them (short runs, CI)
#   --ipv6-only     every address for memory and ingest from 2001:db8::/32 (one /64 after another)
# Environment: THORNWALL_BENCH_BUILD (build directory, default build-bench), THORNWALLD and
# THORNWALLCTL (the programs; default: built in the build directory).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${THORNWALL_BENCH_BUILD:-$here/build-bench}
attackers=1000
addresses=100000
backlog=1000000
rounds=3
build_tools=1
judge_targets=1
ipv6_only=0
while [ $# -gt 0 ]; do
  case $1 in
    --attackers) attackers=$2; shift ;;
    --addresses) addresses=$2; shift ;;
    --backlog) backlog=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --no-build) build_tools=0 ;;
    --no-targets) judge_targets=0 ;;
    --ipv6-only) ipv6_only=1 ;;
    *) echo "daemon_bench: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

note() { echo "daemon_bench: $*" >&2; }
fail() { note "$*"; exit 1; }

if [ $build_tools = 1 ]; then
  mkdir -p "$build"
  built=$build/daemon-bench-build.log
  { cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTHORNWALL_BUILD_TESTS=OFF \
      -DTHORNWALL_BUILD_BENCHMARKS=ON -DTHORNWALL_BUILD_DAEMON=ON -DTHORNWALL_INSTALL=OFF &&
    cmake --build "$build" --target thornwalld thornwallctl thornwall_follow_latency \
      thornwall_loggen \
      -j "$(nproc)"; } >"$built" 2>&1 || fail "the daemon's programs did not build; see $built"
fi
thornwalld=${THORNWALLD:-$build/daemon/thornwalld}
thornwallctl=${THORNWALLCTL:-$build/cli/thornwallctl}
follow=$build/bench/thornwall_follow_latency
loggen=$build/bench/thornwall_loggen
for tool in "$thornwalld" "$thornwallctl" "$follow" "$loggen"; do
  [ -x "$tool" ] || fail "$tool is not built"
done

work=$build/daemon-bench
rm -rf "$work"
mkdir -p "$work"
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---------------------------------------------------------------------------------------------
# Follow latency.

"$follow" --daemon "$thornwalld" --dir "$work/follow" --attackers "$attackers" \
  >"$work/follow.out" || fail "the follow latency was not measured"
figure() { awk -v k="$1" '$1 == k { print $2 }' "$work/follow.out"; }
# From the call of the final line's write(): the woken daemon often runs on the writer's CPU
# before write() returns, so the figures from its return are the pipe's wake-up alone then.
median_us=$(figure call_median_us)
p99_us=$(figure call_p99_us)
max_us=$(figure call_max_us)
return_median_us=$(figure median_us)
return_p99_us=$(figure p99_us)
idle=$(figure idle_before_last_line)

# ---------------------------------------------------------------------------------------------
# Memory and ingest per tracked attacker.

dir=$work/memory
mkdir -p "$dir/state" "$dir/run"
chmod 0755 "$dir/run"
cat >"$dir/thornwall.toml" <<EOF
ban_minutes = 60
window_minutes = 60
fail_limit = 1000
ban_list = "$dir/thornwall.db"
state_dir = "$dir/state"
whitelist = ["127.0.0.1", "::1"]
control_socket = "$dir/run/control.sock"

[[watch]]
service = "sshd"
file = "$dir/auth.log"
EOF
: >"$dir/auth.log"
# All lines of the current second: the counting window stays open for the whole run.
stamp=$(LC_ALL=C date '+%b %e %H:%M:%S')
failures() {  # stamp first count: one failed password try of each address
  awk -v stamp="$1" -v from="$2" -v n="$3" -v v6="$ipv6_only" 'BEGIN {
    for (i = from; i < from + n; i++) {
      if (v6 == 1 || i % 5 == 4) a = sprintf("2001:db8:%x::%x", 256 + int(i / 5000), i % 5000 + 1)
      else a = sprintf("198.%d.%d.%d", 18 + int(i / 65536), int(i / 256) % 256, i % 256)
      printf "%s bench sshd[%d]: Failed password for root from %s port %d ssh2\n",
        stamp, 4000 + i % 30000, a, 40000 + i % 20000
    } }'
}
failures "$stamp" 0 "$addresses" >"$dir/lines"

ctl() { "$thornwallctl" --socket "$dir/run/control.sock" --json status 2>/dev/null; }
tracked() { ctl | grep -o '"failures_tracked": *[0-9]*' | grep -o '[0-9]*$'; }
lines_read() { ctl | grep -o '"lines": *[0-9]*' | head -n 1 | grep -o '[0-9]*$'; }
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$daemon_pid/status"; }
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

# Its log goes nowhere: writing it to a pipe or a file would be part of the cost.
"$thornwalld" --dry-run --config "$dir/thornwall.toml" >/dev/null 2>&1 &
daemon_pid=$!
started=$(date +%s%N)
until ctl >/dev/null; do
  if ! kill -0 "$daemon_pid" 2>/dev/null; then
    "$thornwalld" --check --config "$dir/thornwall.toml" >&2 || true
    fail "thornwalld stopped at its start"
  fi
  [ "$(ms_since "$started")" -lt 10000 ] || fail "thornwalld did not answer within 10 s"
  sleep 0.01
done
# The daemon opens the file at its first pump and starts at its end: a line appended before
# that is never read. A probe address (beyond those measured) fails until it is counted.
probe=$(failures "$stamp" "$((addresses + 1))" 1)
started=$(date +%s%N)
until [ "$(tracked)" = 1 ]; do
  [ "$(ms_since "$started")" -lt 10000 ] || fail "thornwalld does not read $dir/auth.log"
  echo "$probe" >>"$dir/auth.log"
  sleep 0.01
done
rss_before=$(rss_kb)
want=$((addresses + 1))
started=$(date +%s%N)
cat "$dir/lines" >>"$dir/auth.log"
until [ "$(tracked)" = "$want" ]; do
  [ "$(ms_since "$started")" -lt 120000 ] ||
    fail "thornwalld tracks $(tracked) addresses after 120 s, not $want"
done
ingest_ms=$(ms_since "$started")
# The memory once the daemon is done with the lines: the counting is live while the threads
# that read a large append still hold its text.
until [ "$(lines_read)" = "$(wc -l <"$dir/auth.log")" ]; do
  [ "$(ms_since "$started")" -lt 120000 ] || fail "thornwalld does not finish reading $dir/auth.log"
  sleep 0.01
done
rss_after=$(rss_kb)
# The state journal the dry run keeps in its scratch directory, as the daemon holds it open.
state_bytes=0
for fd in /proc/"$daemon_pid"/fd/*; do
  target=$(readlink "$fd" 2>/dev/null || true)
  case $target in */failures.journal) state_bytes=$(stat -c %s "$target") ;; esac
done
kill "$daemon_pid"
wait "$daemon_pid" || true
daemon_pid=""

# ---------------------------------------------------------------------------------------------
# Backlog: a whole log appended at once to a followed file, beside the scan of the same file.

declare -A backlog_ms scan_ms rewrite_ms backlog_range scan_range
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
range() { printf '%s\n' "$@" | sort -n | awk 'NR == 1 { a = $1 } { b = $1 } END { print a "-" b }'; }
# Each shape's log is made once, then read as a backlog and scanned, one after the other, in
# $rounds rounds: the figures are each one's median, so that a round in which this shared
# machine slowed moves neither much.
backlog_round() {  # shape lines_file bdir: sets round_backlog_ms, round_scan_ms, round_rewrite_ms
  local shape=$1 lines_file=$2 bdir=$3
  rm -rf "$bdir/state" "$bdir/run" "$bdir/thornwall.db"
  mkdir -p "$bdir/state" "$bdir/run"
  chmod 0755 "$bdir/run"
  printf '%s\n' "ban_minutes = 60" "window_minutes = 10" "fail_limit = 5" \
    "ban_list = \"$bdir/thornwall.db\"" "state_dir = \"$bdir/state\"" \
    "whitelist = [\"127.0.0.1\", \"::1\"]" "control_socket = \"$bdir/run/control.sock\"" "" \
    "[[watch]]" "service = \"sshd\"" "file = \"$bdir/auth.log\"" >"$bdir/thornwall.toml"
  : >"$bdir/auth.log"
  read_lines() {
    "$thornwallctl" --socket "$bdir/run/control.sock" --json status 2>/dev/null |
      grep -o '"lines": *[0-9]*' | head -n 1 | grep -o '[0-9]*$'
  }
  "$thornwalld" --dry-run --config "$bdir/thornwall.toml" >/dev/null 2>&1 &
  daemon_pid=$!
  local started
  started=$(date +%s%N)
  until [ -n "$(read_lines)" ]; do
    kill -0 "$daemon_pid" 2>/dev/null || fail "thornwalld stopped at its start (backlog)"
    [ "$(ms_since "$started")" -lt 10000 ] || fail "thornwalld did not answer within 10 s"
    sleep 0.01
  done
  # The file is opened at the first pump, at its end: a probe line until one is read.
  started=$(date +%s%N)
  until [ "$(read_lines)" = 1 ]; do
    [ "$(ms_since "$started")" -lt 10000 ] || fail "thornwalld does not read $bdir/auth.log"
    [ -s "$bdir/auth.log" ] ||
      echo "$(LC_ALL=C date '+%b %e %H:%M:%S') bench cron[1]: probe" >>"$bdir/auth.log"
    sleep 0.01
  done
  cat "$lines_file" >/dev/null
  # A dry run keeps its journal in a scratch directory of its own: the one it holds open.
  local journal journal_inode
  journal=$(for fd in /proc/"$daemon_pid"/fd/*; do readlink "$fd"; done 2>/dev/null |
    grep -m 1 '/failures\.journal$' || true)
  journal_inode=$(stat -c %i "$journal" 2>/dev/null || true)
  started=$(date +%s%N)
  cat "$lines_file" >>"$bdir/auth.log"
  until [ "$(read_lines)" = $((backlog + 1)) ]; do
    [ "$(ms_since "$started")" -lt 300000 ] || fail "thornwalld read $(read_lines) lines in 300 s"
    sleep 0.005
  done
  round_backlog_ms=$(ms_since "$started")
  # Then the journal, grown by the backlog, is rewritten short: after the figures, off the
  # time above; how long it takes is shown beside them.
  until [ "$(stat -c %i "$journal" 2>/dev/null)" != "$journal_inode" ]; do
    [ "$(ms_since "$started")" -lt $((round_backlog_ms + 10000)) ] || break
    sleep 0.005
  done
  if [ "$(stat -c %i "$journal" 2>/dev/null)" != "$journal_inode" ]; then
    round_rewrite_ms=$(($(ms_since "$started") - round_backlog_ms))
  else
    round_rewrite_ms=none
  fi
  kill "$daemon_pid"
  wait "$daemon_pid" || true
  daemon_pid=""
  started=$(date +%s%N)
  "$thornwalld" --scan "$lines_file" --config "$bdir/thornwall.toml" --json >/dev/null
  round_scan_ms=$(ms_since "$started")
}
backlog_run() {  # shape
  local shape=$1 bdir=$work/backlog-$1
  local lines_file=$bdir/lines
  mkdir -p "$bdir"
  if [ "$shape" = one-line ]; then
    "$loggen" --one-line --lines "$backlog" --attackers 52000 --ipv6 0.03847 -o "$lines_file" \
      2>/dev/null
  else
    "$loggen" --lines "$backlog" --attackers 50000 -o "$lines_file" 2>/dev/null
  fi
  local b=() s=() r=() i
  for ((i = 0; i < rounds; i++)); do
    backlog_round "$shape" "$lines_file" "$bdir"
    b+=("$round_backlog_ms")
    s+=("$round_scan_ms")
    [ "$round_rewrite_ms" = none ] || r+=("$round_rewrite_ms")
  done
  backlog_ms[$shape]=$(median "${b[@]}")
  scan_ms[$shape]=$(median "${s[@]}")
  backlog_range[$shape]=$(range "${b[@]}")
  scan_range[$shape]=$(range "${s[@]}")
  rewrite_ms[$shape]=$([ ${#r[@]} -gt 0 ] && median "${r[@]}" || echo none)
  rm -rf "$bdir"
}
if [ "$backlog" -gt 0 ]; then
  backlog_run sessions
  backlog_run one-line
fi

# A short run must still give every figure.
for f in median_us p99_us max_us return_median_us return_p99_us rss_before rss_after ingest_ms; do
  [[ ${!f} =~ ^[0-9.]+$ ]] || fail "no figure for $f"
done

# ---------------------------------------------------------------------------------------------
# Report, in the table form of scripts/bench_peers.sh.

human_us() {
  awk -v us="$1" 'BEGIN {
    if (us >= 1e6) printf "%.2f s", us / 1e6; else if (us >= 1e3) printf "%.2f ms", us / 1e3;
    else printf "%.0f µs", us }'
}
per_address=$(awk -v a="$rss_before" -v b="$rss_after" -v n="$addresses" \
  'BEGIN { printf "%.0f", (b - a) * 1024 / n }')
ingest_s=$(awk -v ms="$ingest_ms" 'BEGIN { printf "%.2f", ms / 1000 }')
per_second=$(awk -v ms="$ingest_ms" -v n="$addresses" \
  'BEGIN { if (ms < 1) ms = 1; printf "%.0f k", n / (ms / 1000) / 1000 }')

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo
echo "Machine: ${cpu:-unknown CPU}, $(nproc) CPUs, Linux $(uname -r)"
echo "The running daemon: thornwalld --dry-run (the recording firewall) following a file"
echo
echo "| Measure | thornwalld | Target | The established daemons, measured the same way earlier |"
echo "|---|---:|---|---|"
echo "| follow latency, median: append (write() called) of the failure that reaches the" \
  "limit → firewall asked ($attackers attackers, one at a time; includes the wake-up of the" \
  "daemon's log pipe)" \
  "| $(human_us "$median_us") | ≤ 1 ms | fail2ban 1.0.2: 566 ms polling, 302 ms pyinotify;" \
  "sshguard: 1.9 ms (about 1.4 ms its recorder's fork) |"
echo "| follow latency, 99th percentile (max $(human_us "$max_us"))" \
  "| $(human_us "$p99_us") | ≤ 10 ms | fail2ban 1.0.2 polling: 1.0 s max |"
echo "| then ufw's own command, per rule-changing command (tests/e2e/measure_ufw.sh, earlier" \
  "run in network namespaces here; not part of the latency above) | 250-300 ms | | the same" \
  "for every daemon that bans through ufw |"
echo "| resident memory per tracked attacker ($addresses addresses, one failure each:" \
  "($(awk -v k="$rss_after" 'BEGIN { printf "%.1f", k / 1024 }') MB -" \
  "$(awk -v k="$rss_before" 'BEGIN { printf "%.1f", k / 1024 }') MB) ÷ $addresses)" \
  "| $per_address B | ≤ 200 B | fail2ban: 1.5 kB (77 MB over 50,000) |"
echo "| ingest of $addresses addresses (appended at once, until thornwallctl status counts" \
  "them all; $per_second addresses/s) | $ingest_s s | < 1 s (100,000) | fail2ban: 9.9 s for" \
  "50,000; sshguard's blocker: 71 s for 10,000, 582 s for 20,000 |"
echo "| state journal after that ingest | $(awk -v b="$state_bytes" 'BEGIN { printf "%.1f", b / 1048576 }') MB | | |"
rate() { awk -v n="$backlog" -v ms="$1" 'BEGIN { if (ms < 1) ms = 1; printf "%.2f M", n / (ms / 1000) / 1e6 }'; }
if [ "$backlog" -gt 0 ]; then
  for shape in sessions one-line; do
    echo "| backlog of $backlog lines ($shape shape) appended at once, read until status counts" \
      "every line (state journal included): $(rate "${backlog_ms[$shape]}") lines/s;" \
      "thornwalld --scan of the same file: $(rate "${scan_ms[$shape]}") lines/s (medians of" \
      "$rounds rounds, one after the other: ${backlog_range[$shape]} ms and" \
      "${scan_range[$shape]} ms); then the" \
      "journal's rewrite: $([ "${rewrite_ms[$shape]}" = none ] && echo "none within 10 s" ||
        echo "done ${rewrite_ms[$shape]} ms later")" \
      "| $(awk -v b="${backlog_ms[$shape]}" -v s="${scan_ms[$shape]}" 'BEGIN { printf "%.2fx", s / b }')" \
      "the scan's rate | ≥ 0.5x | |"
  done
fi
echo
echo "The follow latency runs from the call of the write() that appends the line, so it includes" \
  "the write itself. From its return: median $(human_us "$return_median_us"), 99th percentile" \
  "$(human_us "$return_p99_us") (the woken daemon often runs on the writer's CPU before write()" \
  "returns, and then only the pipe's wake-up is left to count)."
[ "$idle" = always ] ||
  echo "Note: /proc did not always show the daemon waiting in poll() before a final line."

[ $judge_targets = 1 ] || exit 0
echo
judge() {  # text value op limit shown
  local verdict
  verdict=$(awk -v v="$2" -v l="$4" -v op="$3" \
    'BEGIN { ok = op == "<=" ? v <= l : v < l; print ok ? "met" : "missed" }')
  printf -- '- %s: %s (%s)\n' "$1" "$verdict" "$5"
}
echo "Targets of the running daemon:"
judge "follow latency median at most 1 ms" "$median_us" "<=" 1000 "$(human_us "$median_us")"
judge "follow latency 99th percentile at most 10 ms" "$p99_us" "<=" 10000 "$(human_us "$p99_us")"
judge "at most 200 B per tracked address" "$per_address" "<=" 200 "$per_address B"
if [ "$addresses" -ge 100000 ]; then
  judge "100,000 addresses taken in under 1 s" "$ingest_ms" "<" 1000 "$ingest_s s"
fi
if [ "$backlog" -gt 0 ]; then
  for shape in sessions one-line; do
    # The daemon's time at most twice the scan's: its rate at least half.
    judge "backlog ($shape) read at at least 0.5x the scan's rate" "${backlog_ms[$shape]}" "<=" \
      "$((2 * scan_ms[$shape]))" \
      "$(awk -v b="${backlog_ms[$shape]}" -v s="${scan_ms[$shape]}" 'BEGIN { printf "%.2fx", s / b }')"
  done
fi
