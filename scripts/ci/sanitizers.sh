# CI stage: the whole unit suite under AddressSanitizer with UndefinedBehaviorSanitizer, then under ThreadSanitizer.
#
# Each sanitizer has a build tree of its own (build-asan, build-tsan in the checkout), configured
# with -DTHORNWALL_SANITIZER=address or =thread; the flags stay inside those trees. The 100-second
# runs of the executable ("slow") and the real-firewall tests ("e2e") are left out here: the one is
# time, the other ufw's own code, neither ours to instrument. Any sanitizer report fails its test.
# Both trees are always tried; the stage fails if either does.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
source scripts/trees.sh
jobs=$(nproc)

# A report ends the process at once with a stack, so ctest marks the test failed and shows it.
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

tree() {  # directory sanitizer
  local dir=$1 sanitizer=$2
  echo "sanitizers: $sanitizer in $dir"
  mkdir -p "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTHORNWALL_SANITIZER="$sanitizer" \
    -DTHORNWALL_BUILD_TESTS=ON -DTHORNWALL_BUILD_BENCHMARKS=OFF -DTHORNWALL_INSTALL=OFF >"$dir/configure.log" 2>&1 ||
    { tail -n 40 "$dir/configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1 || { tail -n 60 "$dir/build.log"; return 1; }
  run_ctest "$dir/ctest.log" --test-dir "$dir" -LE "slow|e2e" -j "$jobs" --output-on-failure
}

failed=()
tree build-asan address || failed+=(address)
tree build-tsan thread || failed+=(thread)
if [ ${#failed[@]} -ne 0 ]; then
  echo "sanitizers: FAILED under: ${failed[*]}" >&2
  exit 1
fi
echo "sanitizers: clean under address+undefined and thread"
