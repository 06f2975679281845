# CI stage: builds and runs the example host (examples/) the four ways a host takes thornwall in.
#
# The four: find_package against an install prefix, add_subdirectory, FetchContent from this
# checkout's git repository, pkg-config with a plain compiler call; then a shared build, which
# must pass the unit tests, install, and serve a find_package host as well. It also checks what a
# host relies on: the installed layout, one version everywhere, no path of the checkout or build
# tree in any installed file (so a prefix can be moved), none of our tests, benchmarks, executable
# or warning flags in a host's build, only the engine class exported by the shared library, and
# that docs/engine.md's "Use it in your build" snippets are the example files built here. The hosts
# run with a stand-in sudo first on PATH that refuses and records any call, so no firewall command
# can reach this machine. Everything goes to build-pkg/ in the checkout.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work="$repo/build-pkg"
jobs=$(nproc)
failures=0

fail() { echo "consumers: FAIL: $*" >&2; failures=$((failures + 1)); }
note() { echo "consumers: $*"; }
# quiet LOG COMMAND...: a build step whose output goes to LOG, shown (its end) when it fails.
quiet() {
  local log=$1; shift
  "$@" >>"$log" 2>&1 || { echo "consumers: FAIL: $* (see $log):" >&2; tail -n 40 "$log" >&2; exit 1; }
}

rm -rf "$work"
mkdir -p "$work"

version=$(sed -n 's/^project(thornwall VERSION \([0-9.]*\) .*/\1/p' "$repo/CMakeLists.txt")
[ -n "$version" ] || { echo "consumers: no project version in CMakeLists.txt" >&2; exit 1; }
note "project version $version"

# The stand-in sudo: any call is a fault of the example (it must stay below the failure limit).
guard="$work/guard"
mkdir -p "$guard"
cat >"$guard/sudo" <<EOF
#!/bin/sh
echo "\$*" >>"$guard/calls"
exit 1
EOF
chmod +x "$guard/sudo"

# run_host NAME BINARY: runs a built host in a fresh directory of its own and checks its answers.
run_host() {
  local name=$1 binary=$2 dir
  dir=$(mktemp -d "$work/run-$name.XXXX")
  if ! (cd "$dir" && PATH="$guard:$PATH" timeout 30 "$binary") >"$dir/out" 2>&1; then
    fail "$name: host exited non-zero"; cat "$dir/out" >&2; return
  fi
  sed "s/^/  $name| /" "$dir/out"
  head -n 1 "$dir/out" | grep -qx "thornwall $version" || fail "$name: host reports another version"
  tail -n 1 "$dir/out" | grep -qx "stopped" || fail "$name: host did not stop cleanly"
  [ ! -e "$guard/calls" ] || { fail "$name: host ran sudo: $(cat "$guard/calls")"; rm -f "$guard/calls"; }
  [ ! -e "$dir/thornwall.db" ] || fail "$name: host wrote a ban list file, so it banned"
}

# no_leaks NAME DIR: no installed file names the checkout (which holds the build trees and prefixes).
no_leaks() {
  local hits
  hits=$(grep -rlF "$repo" "$2" || true)
  [ -z "$hits" ] || fail "$1: installed files hold a path of the checkout: $hits"
}

# subproject_checks NAME BUILD_DIR: a host that builds us from source gets the library only,
# and none of our flags.
subproject_checks() {
  local name=$1 dir=$2 targets
  targets=$(cmake --build "$dir" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
  echo "$targets" | grep -qx thornwall || fail "$name: no thornwall target"
  ! echo "$targets" | grep -E '_test$|test_support|bench|fuzz|gtest|gmock' || fail "$name: our tests or benchmarks are in the host's build"
  find "$dir" -name CTestTestfile.cmake | grep -q . && fail "$name: the host's build registers tests"
  find "$dir" -name 'thornwall' -type f -perm -u+x | grep -q . && fail "$name: our executable was built"
  grep -E '"command"' "$dir/compile_commands.json" | grep -E -- '-W(all|extra|pedantic)|-fsanitize' &&
    fail "$name: warning or sanitizer flags in the host's build"
  return 0
}

host_flags=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)

# --- install, static (the default)
prefix="$work/prefix"
note "static build and install"
quiet "$work/static.log" cmake -S "$repo" -B "$work/static" -DCMAKE_BUILD_TYPE=Release \
  -DTHORNWALL_BUILD_TESTS=OFF -DTHORNWALL_BUILD_BENCHMARKS=OFF
quiet "$work/static.log" cmake --build "$work/static" -j "$jobs"
quiet "$work/static.log" cmake --install "$work/static" --prefix "$prefix"
for f in include/thornwall/thornwall.hpp lib/libthornwall.a bin/thornwall \
         lib/cmake/thornwall/thornwallConfig.cmake lib/cmake/thornwall/thornwallConfigVersion.cmake \
         lib/cmake/thornwall/thornwallTargets.cmake lib/pkgconfig/thornwall.pc \
         share/doc/thornwall/README.md share/doc/thornwall/docs/engine.md share/doc/thornwall/thornwall.sudoers; do
  [ -e "$prefix/$f" ] || fail "static install lacks $f"
done
[ -x "$prefix/bin/thornwall" ] || fail "bin/thornwall is not executable"
grep -q 'add_library(thornwall::thornwall STATIC IMPORTED)' "$prefix/lib/cmake/thornwall/thornwallTargets.cmake" ||
  fail "exported target thornwall::thornwall is not a static library"
no_leaks static "$prefix"
grep -qx "#define THORNWALL_VERSION \"$version\"" "$prefix/include/thornwall/thornwall.hpp" || fail "header version is not $version"
grep -q "set(PACKAGE_VERSION \"$version\")" "$prefix/lib/cmake/thornwall/thornwallConfigVersion.cmake" ||
  fail "package version file is not $version"

# --- 1. find_package against the prefix; the host builds warning-clean with strict flags.
note "find_package"
quiet "$work/find_package.log" cmake -S "$repo/examples/find_package" -B "$work/find_package" "${host_flags[@]}" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror"
quiet "$work/find_package.log" cmake --build "$work/find_package" -j "$jobs"
grep -qx "thornwall_DIR:PATH=$prefix/lib/cmake/thornwall" "$work/find_package/CMakeCache.txt" ||
  fail "find_package: found another thornwall: $(grep '^thornwall_DIR' "$work/find_package/CMakeCache.txt")"
run_host find_package "$work/find_package/host"

# --- 2. add_subdirectory of the checkout
note "add_subdirectory"
quiet "$work/add_subdirectory.log" cmake -S "$repo/examples/add_subdirectory" -B "$work/add_subdirectory" "${host_flags[@]}"
quiet "$work/add_subdirectory.log" cmake --build "$work/add_subdirectory" -j "$jobs"
subproject_checks add_subdirectory "$work/add_subdirectory"
run_host add_subdirectory "$work/add_subdirectory/host"

# --- 3. FetchContent from the checkout's git repository, at its current commit
note "FetchContent"
commit=$(git -C "$repo" rev-parse HEAD)
quiet "$work/fetchcontent.log" cmake -S "$repo/examples/fetchcontent" -B "$work/fetchcontent" "${host_flags[@]}" \
  -DTHORNWALL_GIT_REPOSITORY="$repo" -DTHORNWALL_GIT_TAG="$commit"
quiet "$work/fetchcontent.log" cmake --build "$work/fetchcontent" -j "$jobs"
[ "$(git -C "$work/fetchcontent/_deps/thornwall-src" rev-parse HEAD)" = "$commit" ] ||
  fail "FetchContent: did not build commit $commit"
subproject_checks fetchcontent "$work/fetchcontent"
run_host fetchcontent "$work/fetchcontent/host"

# --- 4. pkg-config and a plain compiler call, against a moved copy of the prefix: nothing in it
# may depend on where it was installed.
note "pkg-config"
moved="$work/moved-prefix"
cp -a "$prefix" "$moved"
export PKG_CONFIG_PATH="$moved/lib/pkgconfig"
[ "$(pkg-config --modversion thornwall)" = "$version" ] || fail "pkg-config: version is not $version"
[ "$(pkg-config --variable=pcfiledir thornwall)" = "$moved/lib/pkgconfig" ] || fail "pkg-config: found another thornwall.pc"
pkg-config --libs thornwall | grep -qw -- -pthread || fail "pkg-config: Libs do not bring threads"
note "pkg-config --cflags --libs thornwall: $(pkg-config --cflags --libs thornwall)"
pc_dir=$(mktemp -d "$work/pkg-config.XXXX")
cp "$repo/examples/host.cpp" "$pc_dir/"
(cd "$pc_dir" && sh "$repo/examples/pkg-config/build.sh") || fail "pkg-config: the compiler call failed"
[ -x "$pc_dir/host" ] && run_host pkg-config "$pc_dir/host"
# A host may also be a shared object of its own (a PAM module, a plugin) with the static library in it.
(cd "$pc_dir" && c++ -shared -fPIC -o libhost.so host.cpp $(pkg-config --cflags --libs thornwall)) ||
  fail "pkg-config: the static library does not link into a shared object"
unset PKG_CONFIG_PATH

# --- shared library: builds, passes the unit tests (the 100-second runs and the real-firewall
# tests are left to the main build), installs, exports the engine class only, and a host uses it.
note "shared build, unit tests and install"
shared_prefix="$work/prefix-shared"
quiet "$work/shared.log" cmake -S "$repo" -B "$work/shared" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
  -DTHORNWALL_BUILD_TESTS=ON -DTHORNWALL_BUILD_BENCHMARKS=OFF
quiet "$work/shared.log" cmake --build "$work/shared" -j "$jobs"
ctest --test-dir "$work/shared" -j "$jobs" -LE 'slow|e2e' --output-on-failure --no-tests=error >"$work/shared-tests.log" 2>&1 ||
  { fail "shared: unit tests failed"; cat "$work/shared-tests.log" >&2; }
grep -E '^[0-9]+% tests passed' "$work/shared-tests.log" | sed 's/^/  shared build: /'
quiet "$work/shared.log" cmake --install "$work/shared" --prefix "$shared_prefix"
lib="$shared_prefix/lib/libthornwall.so.$version"
[ -f "$lib" ] || fail "shared install lacks lib/libthornwall.so.$version"
[ -L "$shared_prefix/lib/libthornwall.so" ] || fail "shared install lacks the libthornwall.so link"
[ ! -e "$shared_prefix/lib/libthornwall.a" ] || fail "shared install holds a static library"
no_leaks shared "$shared_prefix"
if [ -f "$lib" ]; then
  exported=$(nm -D --defined-only -C "$lib" | awk '{ $1 = ""; $2 = ""; print substr($0, 3) }')
  echo "$exported" | grep -q '^quorvan::thornwall::fail(' || fail "shared: quorvan::thornwall::fail is not exported"
  # Nothing beyond the engine class: not our internal functions (is_address_text, the ban list
  # file functions, exec, sleep_if), nor the standard library's templates instantiated inside.
  internal=$(echo "$exported" | grep -v -E '^(quorvan::thornwall::|(typeinfo|typeinfo name) for quorvan::thornwall$)' || true)
  [ -z "$internal" ] || fail "shared: symbols beyond the engine class exported: $internal"
  runpath=$(readelf -d "$shared_prefix/bin/thornwall" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$runpath" = '$ORIGIN/../lib' ] || fail "shared: bin/thornwall's runpath is '$runpath'"
  ldd "$shared_prefix/bin/thornwall" | grep -qF "$shared_prefix/bin/../lib/libthornwall.so" ||
    fail "shared: bin/thornwall does not load the installed library"
fi
quiet "$work/find_package-shared.log" cmake -S "$repo/examples/find_package" -B "$work/find_package-shared" "${host_flags[@]}" \
  -DCMAKE_PREFIX_PATH="$shared_prefix"
quiet "$work/find_package-shared.log" cmake --build "$work/find_package-shared" -j "$jobs"
ldd "$work/find_package-shared/host" | grep -qF "$shared_prefix/lib/libthornwall.so" || fail "shared: host does not load the shared library"
run_host find_package-shared "$work/find_package-shared/host"

# --- docs/engine.md shows exactly these files
note "docs/engine.md snippets"
readme="$repo/docs/engine.md"
if ! grep -q '^## Use it in your build' "$readme" 2>/dev/null; then
  note "WARNING: docs/engine.md has no \"## Use it in your build\" section yet; its snippets go unchecked"
else
  blocks="$work/readme-blocks"
  mkdir -p "$blocks"
  awk -v dir="$blocks" '
    /^## / { inside = ($0 ~ /^## Use it in your build/) }
    inside && /^```/ { if (open) { close(file); open = 0 } else { n++; file = dir "/" n; printf "" > file; open = 1 }; next }
    open { print > file }' "$readme"
  for example in find_package/CMakeLists.txt add_subdirectory/CMakeLists.txt fetchcontent/CMakeLists.txt pkg-config/build.sh; do
    found=0
    for block in "$blocks"/*; do
      [ -f "$block" ] && cmp -s "$block" "$repo/examples/$example" && found=1
    done
    [ $found = 1 ] || fail "docs/engine.md's \"Use it in your build\" lacks examples/$example as a code block of its own"
  done
fi

if [ $failures -ne 0 ]; then
  echo "consumers: $failures check(s) failed" >&2
  exit 1
fi
note "all four consumers built and ran; static and shared installs checked"
