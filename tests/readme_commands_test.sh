#!/usr/bin/env bash
# The README's two commands, in either order on one tree, leave the whole suite to run: the main
# job's configure step must not silence the tests' (a cached THORNWALL_BUILD_TESTS=OFF once made
# the test command report success having run no test). Configures a scratch copy of the checkout
# only, so it takes seconds, then asks ctest for the cases and runs one cheap script case.
set -euo pipefail
repo=$1
scratch=$(mktemp -d /tmp/thornwall-readme.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
tar -C "$repo" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$scratch" -xf -
source "$scratch/scripts/trees.sh"

check() {  # order: what ran before the tests' configure step
  local order=$1 tree="$scratch/build-$1"
  case $order in
    run-first) configure_run_tree "$scratch" "$tree" >/dev/null ;;
    tests-first) configure_test_tree "$scratch" "$tree" >/dev/null && configure_run_tree "$scratch" "$tree" >/dev/null ;;
  esac
  configure_test_tree "$scratch" "$tree" >/dev/null
  local listed
  listed=$(ctest --test-dir "$tree" -N | sed -n 's/^Total Tests: //p')
  [ "${listed:-0}" -gt 0 ] || { echo "FAIL ($order): the test tree lists no cases"; exit 1; }
  run_ctest "$tree/one.log" --test-dir "$tree" -R '^sudoers_drop_in$' >/dev/null ||
    { echo "FAIL ($order): the sudoers case did not run:"; cat "$tree/one.log"; exit 1; }
  grep -q 'out of 1$' "$tree/one.log" || { echo "FAIL ($order): no case ran"; exit 1; }
  echo "$order: $listed cases listed, one run"
}

check run-first
check tests-first
# And the main job builds in a tree of its own, which the tests never share.
grep -q 'configure_run_tree "$here" "$here/build-run"' "$scratch/scripts/run.sh" ||
  { echo "FAIL: scripts/run.sh no longer configures build-run/"; exit 1; }
