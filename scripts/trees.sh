# Sourced by scripts/run.sh, scripts/test.sh and their test: how each README command configures
# its build tree. Every option a command relies on is set explicitly, so that a cache left in a
# tree by the other command (or by an older checkout) can never silence it.

# configure_run_tree SOURCE BUILD: the main job's tree: the executables, no tests.
configure_run_tree() {
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTHORNWALL_BUILD_TESTS=OFF \
    -DTHORNWALL_BUILD_BENCHMARKS=OFF -DTHORNWALL_BUILD_FUZZERS=OFF -DTHORNWALL_BUILD_DAEMON=ON \
    -DTHORNWALL_SANITIZER=
}

# configure_test_tree SOURCE BUILD: the whole unit and script suite. The benchmarks get a Release
# tree of their own in the bench stage; building them here too would only double the work.
configure_test_tree() {
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTHORNWALL_BUILD_TESTS=ON \
    -DTHORNWALL_BUILD_BENCHMARKS=OFF -DTHORNWALL_BUILD_FUZZERS=OFF -DTHORNWALL_BUILD_DAEMON=ON \
    -DTHORNWALL_SANITIZER=
}

# run_ctest LOG ARGS...: ctest that fails when it runs no test, printing how many cases ran.
run_ctest() {
  local log=$1; shift
  ctest --no-tests=error "$@" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  local summary
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  echo "ctest: ${summary:-no cases ran}"
  return "$status"
}
