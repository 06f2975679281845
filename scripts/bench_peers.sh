#!/usr/bin/env bash
# Measures a whole sshd log's scan beside its floors and the established daemons, all in one run
# on the same files, for two shapes of log: sessions as sshd writes them (thornwall_loggen's own
# shape) and one-line attempts among other programs' lines (thornwall_loggen --one-line: 70%
# "Failed password"/"Invalid user" lines with random pids, 30% cron, systemd, kernel and sudo).
# For each shape it generates a 1,000,000-line log with 50,000 attacking addresses (the one-line
# shape: 50,000 IPv4 and 2,000 IPv6) and variants with 1,000, 10,000 and 100,000, then times
# `grep -c` (the I/O floor), thornwall_bare_scan (the matching floor: find the address, count it
# in a hash map), `thornwalld --scan` when it is built (on every core, and with --threads 1), and,
# where installed, fail2ban's `fail2ban-regex FILE sshd` and sshguard's parser `sshg-parser`.
# Prints wall time, lines per second, peak resident memory and the ratios, then the spread over
# the attacker counts.
#
# As root it installs fail2ban, sshguard and GNU time when missing, with package scripts kept from
# starting any service (policy-rc.d answers 101), and disables the services it installed, so that
# neither ever runs here: only their parsers are run, reading a file. Nothing here touches a
# firewall. Takes about four minutes, most of it fail2ban-regex.
#
# Usage: scripts/bench_peers.sh [--no-install] [--no-build] [--flat-fail2ban] [--lines N]
#   --no-install     measure only what is installed already
#   --no-build       use the tools already built in the build directory
#   --flat-fail2ban  run fail2ban-regex on every attacker count, not on the 50,000 file alone
#                    (about a minute more per file)
#   --lines N        lines of each generated log (1000000)
# Environment: THORNWALL_BENCH_BUILD (build directory, default build-bench), THORNWALLD (the
# thornwalld binary; default: built in the build directory when its target builds),
# THORNWALL_SCAN_CONFIG (configuration for the scan; default: a generated one with the default
# limits), BENCH_REPEAT (runs of each fast tool, median taken; default 3), THORNWALLD_BASELINE
# (an older thornwalld to measure beside, in the same run: its rows are "thornwalld-before").
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${THORNWALL_BENCH_BUILD:-$here/build-bench}
repeat=${BENCH_REPEAT:-3}
lines=1000000
install=1
build_tools=1
flat_fail2ban=0
while [ $# -gt 0 ]; do
  case $1 in
    --no-install) install=0 ;;
    --no-build) build_tools=0 ;;
    --flat-fail2ban) flat_fail2ban=1 ;;
    --lines) lines=$2; shift ;;
    *) echo "bench_peers: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
main_attackers=50000
flat_attackers=(1000 10000 50000 100000)
parser=/usr/libexec/sshguard/sshg-parser

note() { echo "bench_peers: $*" >&2; }

# ---------------------------------------------------------------------------------------------
# The peers. Their services must never start here: sshguard's would change this machine's
# firewall. invoke-rc.d and deb-systemd-invoke ask policy-rc.d; 101 means "start nothing".
install_peers() {
  local missing=() p
  for p in fail2ban sshguard time; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ] || [ $install = 0 ]; then
    note "not installed, so not measured: ${missing[*]} (run as root to install them)"
    return 0
  fi
  local policy=/usr/sbin/policy-rc.d made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
    made_policy=1
  fi
  local answer=0
  "$policy" fail2ban start >/dev/null 2>&1 || answer=$?
  if [ "$answer" != 101 ]; then
    note "$policy does not refuse to start services (answers $answer); not installing ${missing[*]}"
    return 0
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y --no-install-recommends "${missing[@]}" >"$work/apt.log" 2>&1; then
    apt-get update >>"$work/apt.log" 2>&1 || true
    apt-get install -y --no-install-recommends "${missing[@]}" >>"$work/apt.log" 2>&1 ||
      note "installing ${missing[*]} failed; see $work/apt.log"
  fi
  [ $made_policy = 1 ] && rm -f "$policy"
  # Installed for their parsers only: keep their daemons from starting at the next boot too.
  for p in fail2ban sshguard; do
    if printf '%s\n' "${missing[@]}" | grep -qx "$p" && command -v systemctl >/dev/null; then
      systemctl disable "$p.service" >/dev/null 2>&1 || true
    fi
  done
}

# ---------------------------------------------------------------------------------------------
# Measuring: run_tool NAME FILE COMMAND... runs the command REPEAT times (reading FILE, output to
# $work/out), keeping the median wall time and that run's peak resident memory.

gnu_time=/usr/bin/time
declare -A wall rss found

now_ns() { date +%s%N; }

measure() {
  local name=$1 file=$2 runs=$3
  shift 3
  local times=() r t0 t1 kb
  for ((r = 0; r < runs; r++)); do
    t0=$(now_ns)
    if ! "$gnu_time" -f '%M' -o "$work/rss.$r" "$@" <"$file" >"$work/out.$r" 2>"$work/err"; then
      note "$name failed on $file: $(tail -n 3 "$work/err")"
      return 1
    fi
    t1=$(now_ns)
    times+=("$(( (t1 - t0) / 1000 )) $r")
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
  r=${median#* }
  kb=$(tail -n 1 "$work/rss.$r")
  wall[$name@$file]=${median% *}
  rss[$name@$file]=$kb
  cp "$work/out.$r" "$work/out"
}

# Each tool, with what it found in the file as its own output says it.
run_grep() {
  measure grep "$1" "$repeat" env LC_ALL=C grep -c -F ' port ' "$1" &&
    found[grep@$1]="$(cat "$work/out") lines with ' port '"
}
run_bare() {
  measure bare "$1" "$repeat" "$bare" "$1" &&
    found[bare@$1]="$(awk '$1 == "addresses" { print $2 }' "$work/out") addresses"
}
# The scan's --json document: top-level "matched" and "addresses", and one "address" per ban.
json_number() { grep -o "\"$1\": *[0-9]*" "$2" | head -n 1 | grep -o '[0-9]*$'; }
# run_scan FILE [NAME THREADS]: thornwalld --scan on every core, or with --threads THREADS.
run_baseline() {
  measure thornwalld-before "$1" "$repeat" "$baseline" --scan "$1" --config "$scan_config" \
    --json &&
    found[thornwalld-before@$1]="$(json_number matched "$work/out") failures,\
 $(json_number addresses "$work/out") addresses, $(grep -o '"address"' "$work/out" | wc -l) bans"
}
run_scan() {
  local name=${2:-thornwalld} threads=${3:-0}
  measure "$name" "$1" "$repeat" "$thornwalld" --scan "$1" --config "$scan_config" --json \
    --threads "$threads" &&
    found[$name@$1]="$(json_number matched "$work/out") failures,\
 $(json_number addresses "$work/out") addresses, $(grep -o '"address"' "$work/out" | wc -l) bans"
}
run_fail2ban() {
  # Only its closing count is kept: the rest of its report is not ours to show.
  measure fail2ban-regex "$1" 1 fail2ban-regex "$1" sshd &&
    found[fail2ban-regex@$1]=$(sed -n 's/^Lines: [0-9]* lines, \(.*\)$/\1/p' "$work/out")
}
run_parser() {
  measure sshg-parser "$1" "$repeat" "$parser" &&
    found[sshg-parser@$1]="$(wc -l <"$work/out") attacks"
}

# ---------------------------------------------------------------------------------------------

mkdir -p "$build"
work=$build/peers
mkdir -p "$work"
install_peers
[ -x "$gnu_time" ] || { note "needs GNU time ($gnu_time, Debian package time)"; exit 1; }

if [ $build_tools = 1 ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DTHORNWALL_BUILD_TESTS=OFF -DTHORNWALL_BUILD_BENCHMARKS=ON -DTHORNWALL_INSTALL=OFF >/dev/null
  cmake --build "$build" --target thornwall_loggen thornwall_bare_scan -j "$(nproc)" >/dev/null
  if [ -z "${THORNWALLD:-}" ] && ! cmake --build "$build" --target thornwalld -j "$(nproc)" \
    >"$work/thornwalld-build.log" 2>&1; then
    note "thornwalld did not build (see $work/thornwalld-build.log); its rows are left out"
  fi
fi
loggen=$build/bench/thornwall_loggen
bare=$build/bench/thornwall_bare_scan
thornwalld=${THORNWALLD:-$build/daemon/thornwalld}
[ -x "$thornwalld" ] || thornwalld=""
baseline=${THORNWALLD_BASELINE:-}

# shellcheck source=../bench/scan_config.sh
. "$here/bench/scan_config.sh"
scan_config=${THORNWALL_SCAN_CONFIG:-$(write_scan_config "$work")}

have_fail2ban=0
command -v fail2ban-regex >/dev/null && have_fail2ban=1
have_parser=0
[ -x "$parser" ] && have_parser=1

# log_of SHAPE ATTACKERS: the generated file. The one-line shape's attackers are ATTACKERS IPv4
# addresses and one in 25 more IPv6 ones (50,000 and 2,000).
shapes=(sessions one-line)
log_of() { echo "$work/sshd-$1-$lines-a$2.log"; }
for shape in "${shapes[@]}"; do
  for a in "${flat_attackers[@]}"; do
    if [ "$shape" = one-line ]; then
      "$loggen" --one-line --lines "$lines" --attackers $((a + a / 25)) --ipv6 0.03847 \
        -o "$(log_of "$shape" "$a")" 2>"$work/loggen.$shape.$a"
    else
      "$loggen" --lines "$lines" --attackers "$a" -o "$(log_of "$shape" "$a")" \
        2>"$work/loggen.$shape.$a"
    fi
  done
done

# Each file is read once before it is measured, so that every tool finds it in the page cache.
measure_file() {  # SHAPE ATTACKERS
  local f
  f=$(log_of "$1" "$2")
  cat "$f" >/dev/null
  run_grep "$f" || true
  run_bare "$f" || true
  if [ -n "$thornwalld" ]; then
    run_scan "$f" || true
    run_scan "$f" thornwalld-1 1 || true
  fi
  [ -n "$baseline" ] && { run_baseline "$f" || true; }
  [ $have_parser = 1 ] && { run_parser "$f" || true; }
  if [ $have_fail2ban = 1 ] && { [ "$2" = $main_attackers ] || [ $flat_fail2ban = 1 ]; }; then
    run_fail2ban "$f" || true
  fi
}
for shape in "${shapes[@]}"; do
  measure_file "$shape" $main_attackers
  for a in "${flat_attackers[@]}"; do
    [ "$a" = $main_attackers ] || measure_file "$shape" "$a"
  done
done

# ---------------------------------------------------------------------------------------------
# Report.

per_second() {  # lines, microseconds
  awk -v n="$1" -v us="$2" 'BEGIN { printf "%.0f", n / (us / 1e6) }'
}
human_rate() {
  awk -v r="$1" 'BEGIN {
    if (r >= 1e6) printf "%.2f M", r / 1e6; else if (r >= 1e3) printf "%.0f k", r / 1e3;
    else printf "%.0f", r }'
}
human_time() {
  awk -v us="$1" 'BEGIN {
    if (us >= 1e6) printf "%.2f s", us / 1e6; else printf "%.0f ms", us / 1e3 }'
}
human_kb() {
  awk -v kb="$1" 'BEGIN { if (kb >= 1024 * 1024) printf "%.2f GB", kb / 1048576;
    else printf "%.1f MB", kb / 1024 }'
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { r = a / b
    printf (r >= 100 ? "%.0fx" : r >= 10 ? "%.1fx" : r >= 0.1 ? "%.2fx" : "%.2gx"), r }'
}

version() { dpkg-query -W -f='${Package} ${Version}' "$1" 2>/dev/null; }
label() {
  case $1 in
    grep) echo "grep -c (the I/O floor)" ;;
    bare) echo "bare C++ loop: find the address, count it (the matching floor)" ;;
    thornwalld) echo "thornwalld --scan" ;;
    thornwalld-1) echo "thornwalld --scan --threads 1 (one thread)" ;;
    thornwalld-before) echo "thornwalld --scan before this change (THORNWALLD_BASELINE)" ;;
    fail2ban-regex) echo "fail2ban-regex FILE sshd ($(version fail2ban))" ;;
    sshg-parser) echo "sshguard's parser sshg-parser ($(version sshguard))" ;;
  esac
}

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo
echo "Machine: ${cpu:-unknown CPU}, $(nproc) CPUs, Linux $(uname -r); logs in $work"

report_shape() {
local shape=$1 main_log tool k rate vs_bare vs_scan a row rates r spread header rule made
local bare_us scan_us grep_us scan_spread
main_log=$(log_of "$shape" $main_attackers)
made=$(tail -n 1 "$work/loggen.$shape.$main_attackers" | sed 's/^thornwall_loggen: //')
echo
echo "### Shape: $shape"
echo
echo "Log: $lines lines, $main_attackers attacking addresses ($made)"
echo
bare_us=${wall[bare@$main_log]:-}
scan_us=${wall[thornwalld@$main_log]:-}
echo "| Tool | Lines/s | Wall time | Peak RSS | Found | Lines/s ÷ bare loop | thornwalld ÷ it |"
echo "|---|---:|---:|---:|---|---:|---:|"
for tool in grep bare thornwalld thornwalld-1 thornwalld-before sshg-parser fail2ban-regex; do
  k=$tool@$main_log
  if [ -z "${wall[$k]:-}" ]; then
    case $tool in
      thornwalld) echo "| $(label $tool) | | | | not built yet: skipped | | |" ;;
      sshg-parser)
        [ $have_parser = 1 ] || echo "| sshguard's parser | | | | sshguard not installed | | |" ;;
      fail2ban-regex)
        [ $have_fail2ban = 1 ] || echo "| fail2ban-regex | | | | fail2ban not installed | | |" ;;
    esac
    continue
  fi
  rate=$(per_second "$lines" "${wall[$k]}")
  vs_bare=""
  [ -n "$bare_us" ] && vs_bare=$(ratio "$bare_us" "${wall[$k]}")
  vs_scan=""
  [ -n "$scan_us" ] && [ $tool != thornwalld ] && vs_scan=$(ratio "${wall[$k]}" "$scan_us")
  echo "| $(label $tool) | $(human_rate "$rate") | $(human_time "${wall[$k]}") |" \
    "$(human_kb "${rss[$k]}") | ${found[$k]} | $vs_bare | $vs_scan |"
done

echo
scan_spread=""
echo "Spread over the number of attacking addresses (lines/s; spread = fastest ÷ slowest - 1):"
echo
header="| Tool |"
rule="|---|"
for a in "${flat_attackers[@]}"; do header+=" $a |"; rule+="---:|"; done
echo "$header Spread |"
echo "$rule---:|"
for tool in grep bare thornwalld thornwalld-1 thornwalld-before sshg-parser fail2ban-regex; do
  row="| $tool |"
  rates=()
  for a in "${flat_attackers[@]}"; do
    k=$tool@$(log_of "$shape" "$a")
    if [ -n "${wall[$k]:-}" ]; then
      r=$(per_second "$lines" "${wall[$k]}")
      rates+=("$r")
      row+=" $(human_rate "$r") |"
    else
      row+=" |"
    fi
  done
  [ ${#rates[@]} -eq 0 ] && continue
  spread=$(printf '%s\n' "${rates[@]}" | awk 'NR == 1 { lo = hi = $1 }
    { if ($1 < lo) lo = $1; if ($1 > hi) hi = $1 }
    END { if (NR > 1) printf "%.0f%%", (hi / lo - 1) * 100 }')
  echo "$row $spread |"
  [ $tool = thornwalld ] && scan_spread=$spread
done
echo
# judge TEXT VALUE OP LIMIT: one target line, met or missed.
judge() {
  local verdict
  verdict=$(awk -v v="$2" -v l="$4" -v op="$3" \
    'BEGIN { ok = op == ">=" ? v >= l : v <= l; print ok ? "met" : "missed" }')
  printf -- '- %s: %s (%s)\n' "$1" "$verdict" "$5"
}
if [ -n "$scan_us" ]; then
  echo "Targets of thornwalld --scan ($shape):"
  main=thornwalld@$main_log
  grep_us=${wall[grep@$main_log]:-}
  [ -n "$grep_us" ] && judge "at least 0.3x grep -c's lines/s" \
    "$(awk -v g="$grep_us" -v s="$scan_us" 'BEGIN { print g / s }')" ">=" 0.3 \
    "$(ratio "$grep_us" "$scan_us")"
  [ -n "$bare_us" ] && judge "at least 0.5x the bare loop's lines/s" \
    "$(awk -v b="$bare_us" -v s="$scan_us" 'BEGIN { print b / s }')" ">=" 0.5 \
    "$(ratio "$bare_us" "$scan_us")"
  judge "at most 64 MB peak" "${rss[$main]}" "<=" $((64 * 1024)) "$(human_kb "${rss[$main]}")"
  k=thornwalld@$(log_of "$shape" 100000)
  [ -n "${rss[$k]:-}" ] && judge "at most 64 MB peak at 100,000 attackers" "${rss[$k]}" "<=" \
    $((64 * 1024)) "$(human_kb "${rss[$k]}")"
  k=fail2ban-regex@$main_log
  [ -n "${wall[$k]:-}" ] && judge "at least 150x fail2ban-regex" \
    "$(awk -v f="${wall[$k]}" -v s="$scan_us" 'BEGIN { print f / s }')" ">=" 150 \
    "$(ratio "${wall[$k]}" "$scan_us")"
  k=sshg-parser@$main_log
  [ -n "${wall[$k]:-}" ] && judge "at least 8x sshg-parser" \
    "$(awk -v f="${wall[$k]}" -v s="$scan_us" 'BEGIN { print f / s }')" ">=" 8 \
    "$(ratio "${wall[$k]}" "$scan_us")"
  [ -n "$scan_spread" ] && judge "lines/s within 20% from 1,000 to 100,000 attackers" \
    "${scan_spread%\%}" "<=" 20 "$scan_spread"
else
  echo "thornwalld --scan: not measured (no ${THORNWALLD:-$build/daemon/thornwalld}; set" \
    "THORNWALLD=PATH to name a built one)."
fi
}

for shape in "${shapes[@]}"; do report_shape "$shape"; done
