# CI stage: builds the libFuzzer targets with clang and runs each for a bounded time from the seed corpus in fuzz/corpus/.
#
# Targets: ban_list_fuzzer (the ban list reader against a model of the file format, and the
# round trip through writing and reading) and address_text_fuzzer (the address check against its
# definition, and accepted text through the file's form). Both are built with address and
# undefined behaviour sanitizers in build-fuzz/; they run side by side, THORNWALL_FUZZ_SECONDS
# each (60 by default). Inputs found along the way go to build-fuzz/corpus/, never into the repo;
# an input that crashes is kept in build-fuzz/artifacts/ and the stage fails. To replay one:
#   build-fuzz/fuzz/ban_list_fuzzer build-fuzz/artifacts/ban_list_fuzzer/crash-...
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
seconds=${THORNWALL_FUZZ_SECONDS:-60}
targets=(ban_list_fuzzer address_text_fuzzer)

command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing (scripts/deps.sh installs it)" >&2; exit 1; }
mkdir -p build-fuzz
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTHORNWALL_BUILD_FUZZERS=ON -DTHORNWALL_BUILD_TESTS=OFF -DTHORNWALL_BUILD_BENCHMARKS=OFF \
  -DTHORNWALL_INSTALL=OFF >build-fuzz/configure.log 2>&1 || { tail -n 40 build-fuzz/configure.log; exit 1; }
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}" >build-fuzz/build.log 2>&1 ||
  { tail -n 60 build-fuzz/build.log; exit 1; }

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for t in "${targets[@]}"; do
  seeds="fuzz/corpus/${t%_fuzzer}"
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/artifacts/$t"
  # The first directory takes new inputs; the seeds are only read.
  "build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$t/" "build-fuzz/corpus/$t" "$seeds" >"build-fuzz/$t.log" 2>&1 &
  pids+=($!)
done

failed=()
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz: $t clean: $(grep -E '^stat::number_of_executed_units' "build-fuzz/$t.log" | awk '{print $2}') runs in ${seconds}s," \
      "$(ls "build-fuzz/corpus/$t" | wc -l) inputs in its corpus"
  else
    failed+=("$t")
    echo "fuzz: $t FAILED; the end of its log:" >&2
    tail -n 60 "build-fuzz/$t.log" >&2
    ls -l "build-fuzz/artifacts/$t" >&2
  fi
done
[ ${#failed[@]} -eq 0 ]
