#!/usr/bin/env bash
# Builds the Debian packages (thornwall, libthornwall-dev) into dist/ and runs lintian on them.
# As root it first installs what the build needs (dpkg-dev, debhelper, lintian and the
# Build-Depends of debian/control) with apt-get, keeping package scripts from starting services.
# The build runs in a copy of the checkout (its tracked and new files), so neither the checkout
# nor its parent directory gets build files. Exits non-zero when the build fails, the versions
# disagree or lintian reports an error; lintian's warnings and notes are printed.
#   THORNWALL_DIST=DIR  where the packages go (default dist/ in the checkout)
#   THORNWALL_JOBS=N    parallel build jobs (default: the cores, at most 4)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
dist=${THORNWALL_DIST:-$repo/dist}
cores=$(nproc)
jobs=${THORNWALL_JOBS:-$((cores < 4 ? cores : 4))}

say() { echo "package: $*"; }
die() { echo "package: $*" >&2; exit 1; }

# One version: the project's (CMake), the header's and debian/changelog's must agree.
project_version=$(sed -n 's/^project(thornwall VERSION \([0-9.]*\) .*/\1/p' "$repo/CMakeLists.txt")
header_version=$(sed -n 's/^#define THORNWALL_VERSION "\(.*\)"$/\1/p' "$repo/include/thornwall/thornwall.hpp")
changelog_version=$(sed -n '1s/^thornwall (\([^)]*\)).*/\1/p' "$repo/debian/changelog")
[ -n "$project_version" ] && [ "$project_version" = "$header_version" ] && [ "$project_version" = "$changelog_version" ] ||
  die "versions disagree: CMakeLists.txt '$project_version', thornwall.hpp '$header_version', debian/changelog '$changelog_version'"
version=$project_version

install_tools() {
  export DEBIAN_FRONTEND=noninteractive
  local policy=/usr/sbin/policy-rc.d made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
    made_policy=1
  fi
  local status=0
  {
    apt-get update -qq &&
      apt-get install -y -qq --no-install-recommends dpkg-dev debhelper lintian >/dev/null &&
      # The Build-Depends, resolved by apt from debian/control itself.
      apt-get build-dep -y -qq --no-install-recommends "$repo" >/dev/null
  } || status=$?
  [ $made_policy = 1 ] && rm -f "$policy"
  return $status
}

if ! command -v dpkg-buildpackage >/dev/null || ! command -v lintian >/dev/null ||
   ! (cd "$repo" && dpkg-checkbuilddeps) 2>/dev/null; then
  [ "$(id -u)" -eq 0 ] || die "build tools or Build-Depends are missing; run as root to install them"
  say "installing the build tools and Build-Depends"
  install_tools || die "apt-get could not install the build tools"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/thornwall-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
src="$work/thornwall-$version"
mkdir -p "$src"
if git -C "$repo" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$repo" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 -r sh -c 'for f; do [ -e "$f" ] || [ -L "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf -) | tar -xf - -C "$src"
else
  tar -C "$repo" --exclude='./build*' --exclude=./dist --exclude=./out -cf - . | tar -xf - -C "$src"
fi

say "building thornwall $version with $jobs jobs"
start=$(date +%s)
log="$work/build.log"
if ! (cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc) >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  die "dpkg-buildpackage failed"
fi
say "built in $(( $(date +%s) - start )) s"

mkdir -p "$dist"
rm -f "$dist"/thornwall_* "$dist"/libthornwall-dev_*
cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$dist"/
ls -l "$dist"

# lintian on the .changes covers both packages and the .buildinfo.
say "lintian"
changes=$(ls "$dist"/thornwall_"$version"_*.changes)
lintian --fail-on error --display-info "$changes" | tee "$dist/lintian.txt" || die "lintian reports errors"
say "lintian: no errors ($(grep -c '^W: ' "$dist/lintian.txt" || true) warnings); packages in $dist"
