#!/usr/bin/env bash
# Builds and runs the whole test suite: the unit and script tests (ctest), then every stage in
# scripts/ci/ (sanitizer builds, fuzzing, benchmarks, consumer builds, real-firewall tests).
# Installs missing packages first when run as root. Exits non-zero when anything failed.
# THORNWALL_SKIP_SLOW=1 leaves out the 100-second runs of the executable.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
source scripts/trees.sh
bash scripts/deps.sh || exit 1

jobs=$(nproc)
failed=()
passed=()

stage() {  # name command...
  local name=$1; shift
  echo "=== $name"
  if "$@"; then passed+=("$name"); else failed+=("$name"); echo "=== $name FAILED"; fi
}

unit_tests() {
  local skip=()
  [ "${THORNWALL_SKIP_SLOW:-0}" = 1 ] && skip=(-LE slow)
  configure_test_tree "$here" "$here/build" &&
    cmake --build build -j "$jobs" &&
    run_ctest build/ctest.log --test-dir build -j "$jobs" --output-on-failure "${skip[@]}"
  local status=$?
  # ctest shows a skipped case without its reason; the scripts print it as "skipped: ...".
  grep -h '^skipped:' build/Testing/Temporary/LastTest.log 2>/dev/null | sort | uniq -c
  return $status
}

stage unit-tests unit_tests
for script in scripts/ci/*.sh; do
  [ -e "$script" ] || continue
  stage "$(basename "$script" .sh)" bash "$script"
done

echo
echo "passed: ${passed[*]:-none}"
echo "failed: ${failed[*]:-none}"
echo "stages: ${#passed[@]} passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
