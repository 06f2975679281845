#!/usr/bin/env bash
# What the Debian packages and the manual pages promise without building a package: one version
# (CMake's project, the header, debian/changelog), and manual pages that say what the documents in
# docs/ and the programs say (options, configuration keys with their defaults, signals, files, exit
# codes).
# Usage: packaging_test.sh SOURCE_DIR THORNWALLD THORNWALLCTL
set -uo pipefail
src=$1 thornwalld=$2 thornwallctl=$3
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# --- one version
project=$(sed -n 's/^project(thornwall VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
header=$(sed -n 's/^#define THORNWALL_VERSION "\(.*\)"$/\1/p' "$src/include/thornwall/thornwall.hpp")
changelog=$(sed -n '1s/^thornwall (\([^)]*\)).*/\1/p' "$src/debian/changelog")
[ -n "$project" ] || fail "no project version in CMakeLists.txt"
[ "$header" = "$project" ] || fail "thornwall.hpp says '$header', CMakeLists.txt '$project'"
# A native package: the changelog's version is the project's, with no Debian revision.
[ "$changelog" = "$project" ] || fail "debian/changelog says '$changelog', CMakeLists.txt '$project'"
"$thornwalld" --version | grep -qF "$project" || fail "thornwalld --version does not say $project"

# section PAGE NAME: the text of one section (# NAME) of a manual page's source
section() { awk -v name="# $2" '/^# / { inside = ($0 == name) ; next } inside' "$src/man/$1.scd"; }
configuration="$src/docs/configuration.md"
administration="$src/docs/administration.md"
sharing="$src/docs/sharing.md"

# --- every option and command the programs' usage names has its entry in the manual page
for pair in "thornwalld.8|$thornwalld" "thornwallctl.8|$thornwallctl"; do
  page=${pair%%|*} program=${pair#*|}
  usage=$("$program" --help 2>&1)
  for option in $(grep -oE -- '--[a-z][a-z-]+' <<<"$usage" | sort -u); do
    [ "$option" = --help ] && continue
    grep -qF -- "*$option*" "$src/man/$page.scd" || fail "$page does not describe $option"
  done
done
for command in status list ban unban forget; do
  section thornwallctl.8 COMMANDS | grep -q "^\*$command\*" || fail "thornwallctl.8 does not describe the command $command"
done

# --- each key of the configuration reference's table of top-level keys, with its default
keys=0
while IFS= read -r row; do
  key=$(cut -d'|' -f2 <<<"$row" | grep -oE '`[^`]+`' | head -n 1 | tr -d '`')
  # the default in backquotes, else its first word ("none (71582788)")
  cell=$(cut -d'|' -f3 <<<"$row")
  default=$(grep -oE '`[^`]+`' <<<"$cell" | head -n 1 | tr -d '`')
  [ -n "$default" ] || default=$(awk '{ print $1 }' <<<"$cell" | sed 's/[:,;]$//')
  [ -n "$key" ] || continue
  keys=$((keys + 1))
  grep -qF "*$key* (default *$default*" "$src/man/thornwall.toml.5.scd" ||
    fail "thornwall.toml.5 does not give $key with the default $default"
done < <(awk '/^## Top-level keys/ { on = 1; next } /^#/ { on = 0 } on && /^\| `/' "$configuration")
[ $keys -ge 8 ] || fail "found only $keys keys in docs/configuration.md's table of top-level keys"
# the keys of [[watch]] and [[service]]
for table in WATCHES:watch SERVICES:service; do
  name=${table%%:*} toml=${table#*:}
  # every key a bullet names before its colon ("- `fail_limit`, `window_minutes` (optional): ...")
  for key in $(awk -v start="Each \`[[$toml]]\`" 'index($0, start) == 1 { on = 1; next } on && /^$/ { on = 0 }
               on && /^- `/ { sub(/:.*/, ""); print }' "$configuration" | grep -oE '`[a-z_0-9]+`' | tr -d '`' | sort -u); do
    section thornwall.toml.5 "$name" | grep -qE "^(\*[a-z_0-9]+\*, )*\*$key\*" || fail "thornwall.toml.5 does not describe $toml.$key"
  done
done

# the keys of [share], as docs/sharing.md's example table gives them (commented-out ones too)
for key in $(awk '/^## Turning it on/ { on = 1; next } /^#/ && !block { on = 0 }
             on && /^```/ { block = !block; next } on && block' "$sharing" |
             sed -n 's/^#\{0,1\} *\([a-z_]*\) *=.*/\1/p' | sort -u); do
  section thornwall.toml.5 SHARING | grep -q "^\*$key\*" || fail "thornwall.toml.5 does not describe share.$key"
done
# and every key of the configuration reference's [share] table
for key in $(awk '/^## The `\[share\]` table/ { on = 1; next } /^#/ { on = 0 } on && /^\| `/' "$configuration" |
             cut -d'|' -f2 | grep -oE '`[a-z_]+`' | tr -d '`'); do
  section thornwall.toml.5 SHARING | grep -q "^\*$key\*" || fail "thornwall.toml.5 does not describe share.$key"
done

# --- signals, files and exit codes
# the signals of "What thornwalld does", which are the ones it handles
for signal in $(awk '/^## What thornwalld does/ { on = 1; next } /^#/ { on = 0 } on' "$administration" | grep -oE 'SIG[A-Z]+' | sort -u); do
  section thornwalld.8 SIGNALS | grep -qF "*$signal*" || fail "thornwalld.8 does not describe $signal"
done
for file in /etc/thornwall/thornwall.toml /var/lib/thornwall/thornwall.db /run/thornwall/control.sock /etc/sudoers.d/thornwall; do
  section thornwalld.8 FILES | grep -qF "_${file}_" || fail "thornwalld.8 does not list $file"
done
# thornwallctl's codes, from the "Exit status:" paragraph of its section in docs/administration.md
codes=$(awk '/^## / { on = ($0 ~ /^## Seeing and changing/) } on && /^Exit status:/ { p = 1 } p { print } p && /^$/ { exit }' "$administration" |
  grep -oE '(^|; |: )[0-9]+ ' | grep -oE '[0-9]+' | sort -u)
[ -n "$codes" ] || fail "no exit codes found in docs/administration.md's thornwallctl section"
for code in $codes; do
  section thornwallctl.8 "EXIT STATUS" | grep -qx "\*$code\*" || fail "thornwallctl.8 does not give the exit code $code"
done

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packaging: one version ($project); manual pages agree with docs/ and the programs"
