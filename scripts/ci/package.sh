#!/usr/bin/env bash
# CI stage: the Debian packages, built and installed the Debian way.
#
# Builds thornwall and libthornwall-dev with scripts/package.sh (lintian must report no error,
# and each warning it leaves must be explained in docs/packages.md), then
# installs them into a fresh Debian 12 root made with mmdebstrap from the archive this machine's
# apt uses, and checks there what an administrator relies on: files, owners and modes, the
# conffiles, the user, sudoers, "thornwalld --check", the enabled unit, a start only when the
# configuration checks out, an upgrade that keeps a changed conffile, a removal that stops the
# daemon, and a purge that leaves no file, no state and no firewall rule of thornwall behind; and a
# C++ host built against libthornwall-dev with CMake and with pkg-config.
#
# Needs root. The root runs in a network, mount and pid namespace of its own, so that neither its
# nft nor any package script can touch this machine's firewall; ufw there is a stand-in that logs
# its arguments, and its policy-rc.d logs each start or stop asked of it and refuses it, so that no
# service ever starts. A booted systemd is simulated with /run/systemd/system, as Debian's
# maintainer scripts test for it. The base root is cached as a tarball (THORNWALL_CHROOT_CACHE,
# default /var/cache/thornwall-ci) for a week; without a cache and without the archive the stage
# fails, saying so. Everything else lives in a temporary directory that is removed at the end.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
self="$repo/scripts/ci/package.sh"
failures=0
fail() { echo "package: FAIL: $*" >&2; failures=$((failures + 1)); }
note() { echo "package: $*"; }
die() { echo "package: $*" >&2; exit 1; }

# --- inside the namespaces: the install test proper -------------------------------------------
inside() {
  local root=$1 debs=$2 version=$3
  # A step that fails outside a check stops the test: say where, never silently.
  trap 'echo "package: FAIL: the install test stopped at line $LINENO: $BASH_COMMAND" >&2' ERR
  # The one guard that matters most: nft below must never reach this machine's firewall.
  [ "$(stat -L -c %i /proc/self/ns/net)" != "$HOST_NETNS" ] || die "not in a network namespace of its own; stopping"

  in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
  }
  # mode and owner of a path in the root, as the root's own users and groups name them
  stat_in() { in_root stat -c '%a %U:%G' "$1" 2>/dev/null || echo missing; }
  absent() { [ ! -e "$root$1" ] && [ ! -L "$root$1" ]; }
  policy_log="$root/tmp/policy-rc.d.log"
  ufw_log="$root/tmp/ufw.log"
  # asked: what policy-rc.d was asked since the last call ("nothing" if nothing), then forgets it
  asked() { local got; got=$(cat "$policy_log" 2>/dev/null || true); : >"$policy_log"; echo "${got:-nothing}"; }
  # asked_for WHEN ACTION: thornwalld.service, and each other unit only with the same action
  asked_for() {
    local got
    got=$(asked)
    grep -qx "thornwalld.service $2" <<<"$got" && ! grep -qv "^thornwalld[^ ]*\.service $2\$" <<<"$got" ||
      fail "$1 asked policy-rc.d '$(tr '\n' ';' <<<"$got")', want 'thornwalld.service $2'"
  }

  cat >"$root/usr/sbin/policy-rc.d" <<'EOF'
#!/bin/sh
echo "$*" >>/tmp/policy-rc.d.log
exit 101
EOF
  cat >"$root/usr/sbin/ufw" <<'EOF'
#!/bin/sh
echo "$*" >>/tmp/ufw.log
echo "Rule deleted"
EOF
  # Only for sudo -l below, which wants the command to exist; nothing runs it.
  printf '#!/bin/sh\nexit 1\n' >"$root/usr/sbin/conntrack"
  chmod 0755 "$root/usr/sbin/policy-rc.d" "$root/usr/sbin/ufw" "$root/usr/sbin/conntrack"
  mkdir -p "$root/tmp/debs"
  cp "$debs"/thornwall_"$version"_*.deb "$debs"/libthornwall-dev_"$version"_*.deb "$root/tmp/debs/"
  local deb lib_deb
  deb=$(cd "$root" && ls tmp/debs/thornwall_*.deb)
  lib_deb=$(cd "$root" && ls tmp/debs/libthornwall-dev_*.deb)
  local multiarch
  multiarch=$(in_root dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || in_root gcc -print-multiarch)

  # A host whose journald keeps a journal, with one line of sshd in it (the shipped
  # configuration watches it): written by systemd-journal-remote, as no journald runs here.
  local machine_id
  machine_id=$(cat "$root/etc/machine-id" 2>/dev/null || true)
  if ! grep -qxE '[0-9a-f]{32}' <<<"$machine_id"; then
    machine_id=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    echo "$machine_id" >"$root/etc/machine-id"
  fi
  mkdir -p "$root/var/log/journal/$machine_id"
  printf '%s\n' "__REALTIME_TIMESTAMP=$(date +%s)000000" __MONOTONIC_TIMESTAMP=1000000 \
    _BOOT_ID=0123456789abcdef0123456789abcdef "_MACHINE_ID=$machine_id" _SYSTEMD_UNIT=ssh.service \
    _COMM=sshd 'MESSAGE=Server listening on 0.0.0.0 port 22.' |
    in_root /lib/systemd/systemd-journal-remote -o "/var/log/journal/$machine_id/system.journal" - >/dev/null 2>&1 ||
    die "systemd-journal-remote could not write a journal into the root"
  in_root chgrp -R systemd-journal /var/log/journal
  chmod 2755 "$root/var/log/journal" "$root/var/log/journal/$machine_id"
  chmod 0640 "$root/var/log/journal/$machine_id/system.journal"

  # First install on a host whose systemd is not running and whose systemctl is missing: the
  # scripts must neither need it nor try to start anything.
  note "install (systemd not running, no systemctl)"
  mv "$root/usr/bin/systemctl" "$root/usr/bin/systemctl.hidden"
  # dpkg, not apt: every dependency must already be in the base root, so nothing is fetched.
  in_root dpkg -i "/$deb" "/$lib_deb" >"$root/tmp/install.log" 2>&1 ||
    { cat "$root/tmp/install.log" >&2; die "dpkg -i of the packages failed"; }
  mv "$root/usr/bin/systemctl.hidden" "$root/usr/bin/systemctl"
  [ "$(asked)" = nothing ] || fail "a start was asked for while systemd was not running"

  # path | mode owner:group
  local path want got
  while IFS='|' read -r path want; do
    [ -n "$path" ] || continue
    got=$(stat_in "$path")
    [ "$got" = "$want" ] || fail "$path: '$got', want '$want'"
  done <<EOF
/usr/sbin/thornwalld|755 root:root
/usr/bin/thornwallctl|755 root:root
/usr/libexec/thornwall/thornwall|755 root:root
/etc/thornwall/thornwall.toml|644 root:root
/etc/sudoers.d/thornwall|440 root:root
/lib/systemd/system/thornwalld.service|644 root:root
/lib/systemd/system/thornwalld-metrics.socket|644 root:root
/usr/share/thornwall/prometheus/thornwall.rules.yml|644 root:root
/usr/share/thornwall/grafana/thornwall-dashboard.json|644 root:root
/usr/lib/sysusers.d/thornwall.conf|644 root:root
/usr/share/man/man8/thornwalld.8.gz|644 root:root
/usr/share/man/man8/thornwallctl.8.gz|644 root:root
/usr/share/man/man5/thornwall.toml.5.gz|644 root:root
/usr/share/doc/thornwall/README.md|644 root:root
/usr/share/doc/thornwall/docs/configuration.md|644 root:root
/usr/share/doc/thornwall/changelog.gz|644 root:root
/usr/share/doc/thornwall/copyright|644 root:root
/usr/include/thornwall/thornwall.hpp|644 root:root
/usr/lib/$multiarch/libthornwall.a|644 root:root
/usr/lib/$multiarch/cmake/thornwall/thornwallConfig.cmake|644 root:root
/usr/lib/$multiarch/pkgconfig/thornwall.pc|644 root:root
EOF
  # Every program on PATH has its manual page.
  for path in $(in_root dpkg -L thornwall | grep -E '^/usr/s?bin/'); do
    ls "$root"/usr/share/man/man[18]/"$(basename "$path")".[18].gz >/dev/null 2>&1 || fail "$path has no manual page"
  done
  for path in /usr/sbin/thornwalld /usr/bin/thornwallctl /usr/libexec/thornwall/thornwall; do
    ! in_root ldd "$path" | grep -q 'not found' || fail "$path: a shared library is missing: $(in_root ldd "$path" | grep 'not found')"
  done
  local conffiles
  conffiles=$(in_root dpkg-query -W -f='${Conffiles}\n' thornwall | awk 'NF {print $1}' | sort | tr '\n' ' ')
  [ "$conffiles" = "/etc/sudoers.d/thornwall /etc/thornwall/thornwall.toml " ] || fail "conffiles are '$conffiles'"

  local account
  account=$(in_root getent passwd thornwall || true)
  IFS=: read -r _ _ uid _ _ home shell <<<"$account"
  if [ -z "$account" ]; then
    fail "the user thornwall was not made"
  else
    [ "$home" = /var/lib/thornwall ] && [ "$shell" = /usr/sbin/nologin ] && [ "$uid" -lt 1000 ] ||
      fail "the user thornwall is '$account'"
  fi
  in_root visudo -c >/dev/null || fail "visudo -c fails after the install"
  # The drop-in lets the daemon's user run the engine's three ufw command shapes and the
  # conntrack one, and nothing else.
  local command allowed
  while IFS='|' read -r allowed command; do
    [ -n "$command" ] || continue
    # shellcheck disable=SC2086
    if in_root sudo -n -l -U thornwall $command >/dev/null 2>&1; then got=yes; else got=no; fi
    [ "$got" = "$allowed" ] || fail "sudo for thornwall: '$command' allowed: $got, want $allowed"
  done <<'EOF'
yes|/usr/sbin/ufw insert 1 deny from 203.0.113.7 to any
yes|/usr/sbin/ufw prepend deny from 2001:db8::1 to any
yes|/usr/sbin/ufw delete deny from 192.0.2.0/24 to any
yes|/usr/sbin/conntrack -D -s 203.0.113.7
no|/usr/sbin/ufw disable
no|/usr/sbin/ufw insert 1 allow from 203.0.113.7 to any
no|/usr/sbin/ufw delete deny from 203.0.113.7 to any port 22
no|/usr/sbin/conntrack -F
no|/usr/sbin/conntrack -D -s 203.0.113.7 -d 192.0.2.1
EOF
  in_root thornwalld --version | grep -qF "$version" || fail "thornwalld --version does not say $version"
  in_root thornwalld --check >"$root/tmp/check.log" 2>&1 || { fail "thornwalld --check fails as root"; cat "$root/tmp/check.log" >&2; }
  # As the unit runs it: the daemon's user with its groups.
  chroot --userspec=thornwall:thornwall --groups=systemd-journal,adm "$root" /usr/sbin/thornwalld --check \
    >"$root/tmp/check-user.log" 2>&1 || { fail "thornwalld --check fails as the user thornwall"; cat "$root/tmp/check-user.log" >&2; }

  local unit state
  for unit in $(cd "$root/lib/systemd/system" && ls thornwalld*.service thornwalld*.socket); do
    state=$(systemctl --root="$root" is-enabled "$unit" 2>&1 || true)
    if [ "$unit" = thornwalld.service ]; then want=enabled; else want=disabled; fi
    [ "$state" = "$want" ] || fail "$unit is '$state', want $want"
  done

  # --- the C++ host, as examples/ shows it: find_package and pkg-config
  note "C++ host against libthornwall-dev"
  local host_dir="$root/tmp/host"
  mkdir -p "$host_dir/find_package" "$host_dir/pkg-config" "$host_dir/guard"
  cp "$repo/examples/host.cpp" "$host_dir/"
  cp "$repo/examples/find_package/CMakeLists.txt" "$host_dir/find_package/"
  cp "$repo/examples/host.cpp" "$repo/examples/pkg-config/build.sh" "$host_dir/pkg-config/"
  # The host must stay below its failure limit: any sudo call is a fault.
  printf '#!/bin/sh\necho "$*" >>/tmp/host/guard/calls\nexit 1\n' >"$host_dir/guard/sudo"
  chmod 0755 "$host_dir/guard/sudo"
  in_root sh -c 'cmake -S /tmp/host/find_package -B /tmp/host/build -DCMAKE_BUILD_TYPE=Release &&
    cmake --build /tmp/host/build' >"$root/tmp/host-cmake.log" 2>&1 ||
    { fail "find_package host does not build"; tail -n 30 "$root/tmp/host-cmake.log" >&2; }
  grep -qx "thornwall_DIR:PATH=/usr/lib/$multiarch/cmake/thornwall" "$host_dir/build/CMakeCache.txt" 2>/dev/null ||
    fail "find_package found no thornwall in /usr/lib/$multiarch/cmake"
  [ "$(in_root pkg-config --modversion thornwall)" = "$version" ] || fail "pkg-config --modversion is not $version"
  in_root sh -c 'cd /tmp/host/pkg-config && sh build.sh' >"$root/tmp/host-pc.log" 2>&1 ||
    { fail "pkg-config host does not build"; cat "$root/tmp/host-pc.log" >&2; }
  local binary run
  for binary in /tmp/host/build/host /tmp/host/pkg-config/host; do
    [ -x "$root$binary" ] || continue
    run=$(mktemp -d "$root/tmp/run.XXXX")
    if in_root sh -c "cd '${run#"$root"}' && PATH=/tmp/host/guard:\$PATH '$binary'" >"$run/out" 2>&1; then
      head -n 1 "$run/out" | grep -qx "thornwall $version" || fail "$binary reports another version: $(head -n 1 "$run/out")"
      tail -n 1 "$run/out" | grep -qx stopped || fail "$binary did not stop cleanly"
    else
      fail "$binary exited non-zero"; cat "$run/out" >&2
    fi
  done
  [ ! -e "$host_dir/guard/calls" ] || fail "a host ran sudo: $(cat "$host_dir/guard/calls")"

  # --- from here on, a booted systemd as the maintainer scripts see one
  mkdir -p "$root/run/systemd/system"
  local config="$root/etc/thornwall/thornwall.toml"
  note "upgrade to the same version with a changed conffile"
  sed -i 's/^fail_limit = 5 /fail_limit = 7 /' "$config"
  grep -q '^fail_limit = 7 ' "$config" || die "the shipped configuration has no 'fail_limit = 5 ' line to change"
  in_root dpkg -i "/$deb" >"$root/tmp/upgrade.log" 2>&1 || { cat "$root/tmp/upgrade.log" >&2; fail "upgrade failed"; }
  grep -q '^fail_limit = 7 ' "$config" || fail "the upgrade overwrote the changed configuration"
  ! ls "$root"/etc/thornwall/*.dpkg-* >/dev/null 2>&1 || fail "the upgrade left $(ls "$root"/etc/thornwall/*.dpkg-*)"
  asked_for "the upgrade" restart

  # Configurations that do not check out: a key that does not exist, and a watched file that
  # root may read but the daemon's user may not. Each: what to append | what the problem names
  note "upgrade with a configuration that does not check out"
  local addition names
  cp "$config" "$root/tmp/thornwall.toml.good"
  printf 'failed\n' >"$root/root/private.log"
  chmod 0600 "$root/root/private.log"
  while IFS='|' read -r addition names; do
    [ -n "$addition" ] || continue
    cp "$root/tmp/thornwall.toml.good" "$config"
    printf '%b\n' "$addition" >>"$config"
    in_root dpkg -i "/$deb" >"$root/tmp/upgrade-bad.log" 2>&1 || { cat "$root/tmp/upgrade-bad.log" >&2; fail "upgrade with '$addition' failed"; }
    got=$(asked)
    [ "$got" = nothing ] || fail "a configuration with '$addition' still asked policy-rc.d '$got'"
    grep -q 'has problems' "$root/tmp/upgrade-bad.log" && grep -qF "$names" "$root/tmp/upgrade-bad.log" ||
      { fail "the upgrade with '$addition' did not say why thornwalld was not restarted"; cat "$root/tmp/upgrade-bad.log" >&2; }
  done <<'EOF'
no_such_key = 1|no_such_key
[[watch]]\nservice = "sshd"\nfile = "/root/private.log"|/root/private.log
EOF
  cp "$root/tmp/thornwall.toml.good" "$config"

  note "a drop-in that sudo cannot read is taken out of force"
  echo 'this is not sudoers' >>"$root/etc/sudoers.d/thornwall"
  in_root dpkg -i "/$deb" >"$root/tmp/upgrade-sudoers.log" 2>&1 || { cat "$root/tmp/upgrade-sudoers.log" >&2; fail "upgrade with a broken drop-in failed"; }
  absent /etc/sudoers.d/thornwall && [ -e "$root/etc/sudoers.d/thornwall.broken" ] ||
    fail "a broken drop-in was left in force"
  in_root visudo -c >/dev/null || fail "visudo -c fails after a broken drop-in was met"
  rm -f "$root/etc/sudoers.d/thornwall.broken"
  in_root dpkg -i --force-confmiss "/$deb" >>"$root/tmp/upgrade-sudoers.log" 2>&1 || fail "reinstall of the drop-in failed"
  [ "$(stat_in /etc/sudoers.d/thornwall)" = "440 root:root" ] || fail "the reinstalled drop-in is $(stat_in /etc/sudoers.d/thornwall)"
  asked >/dev/null

  # nftables mode: the administrator swaps the units as docs/firewalls.md says; an upgrade then checks
  # the configuration as the nftables unit runs it (CAP_NET_ADMIN, here in this namespace) and
  # restarts that unit alone.
  if [ -e "$root/lib/systemd/system/thornwalld-nftables.service" ]; then
    note "upgrade in nftables mode"
    cp "$config" "$root/tmp/thornwall.toml.good"
    sed -i 's/^\[\[watch\]\]$/firewall = "nftables"\n\n&/' "$config"
    systemctl --root="$root" --quiet disable thornwalld.service
    systemctl --root="$root" --quiet enable thornwalld-nftables.service
    in_root dpkg -i "/$deb" >"$root/tmp/upgrade-nft.log" 2>&1 || { cat "$root/tmp/upgrade-nft.log" >&2; fail "upgrade in nftables mode failed"; }
    got=$(asked)
    [ "$got" = "thornwalld-nftables.service restart" ] ||
      { fail "the upgrade in nftables mode asked policy-rc.d '$(tr '\n' ';' <<<"$got")', want 'thornwalld-nftables.service restart'"; cat "$root/tmp/upgrade-nft.log" >&2; }
    cp "$root/tmp/thornwall.toml.good" "$config"
    systemctl --root="$root" --quiet disable thornwalld-nftables.service
    systemctl --root="$root" --quiet enable thornwalld.service
  fi

  # --- remove, then purge, with bans in force in both firewall modes
  note "remove and purge"
  local files
  files=$(in_root dpkg -L thornwall)
  mkdir -p "$root/var/lib/thornwall" "$root/run/thornwall"
  printf '%s\n' 203.0.113.7-1766412000 2001:db8::1-1766412001 203.0.113.7-1766412005 \
    '$(touch /tmp/planted)-1766412002' 'not a ban line' >"$root/var/lib/thornwall/thornwall.db"
  : >"$root/var/lib/thornwall/failures.journal"
  in_root chown -R thornwall:thornwall /var/lib/thornwall /run/thornwall
  in_root nft add table inet thornwall || fail "could not plant the nftables table"
  in_root nft add table inet thornwall_block || fail "could not plant the blocklists' table"
  in_root dpkg -r thornwall >"$root/tmp/remove.log" 2>&1 || { cat "$root/tmp/remove.log" >&2; fail "remove failed"; }
  asked_for "the removal" stop
  absent /usr/sbin/thornwalld || fail "remove left /usr/sbin/thornwalld"
  [ -e "$config" ] && [ -e "$root/var/lib/thornwall/thornwall.db" ] || fail "remove took the configuration or the state"
  [ ! -s "$ufw_log" ] || fail "remove already deleted firewall rules: $(cat "$ufw_log")"

  in_root dpkg --purge thornwall >"$root/tmp/purge.log" 2>&1 || { cat "$root/tmp/purge.log" >&2; fail "purge failed"; }
  got=$( (sort "$ufw_log" 2>/dev/null || true) | tr '\n' ';')
  # Each address's deny rule, and the route rule that forward = true puts beside it.
  [ "$got" = "delete deny from 2001:db8::1 to any;delete deny from 203.0.113.7 to any;route delete deny from 2001:db8::1;route delete deny from 203.0.113.7;" ] ||
    fail "purge ran ufw '$got'"
  absent /tmp/planted || fail "a ban list line reached a shell"
  ! in_root nft list table inet thornwall >/dev/null 2>&1 || fail "purge left the nftables table inet thornwall"
  ! in_root nft list table inet thornwall_block >/dev/null 2>&1 ||
    fail "purge left the nftables table inet thornwall_block"
  for path in /etc/thornwall /var/lib/thornwall /run/thornwall /etc/sudoers.d/thornwall \
              /etc/systemd/system/multi-user.target.wants/thornwalld.service; do
    absent "$path" || fail "purge left $path"
  done
  for path in $files; do
    [ -d "$root$path" ] && continue  # directories other packages share
    absent "$path" || fail "purge left $path"
  done
  local owned
  owned=$(in_root find / -xdev -user thornwall 2>/dev/null || true)
  [ -z "$owned" ] || fail "purge left files of the user thornwall: $owned"
  in_root visudo -c >/dev/null || fail "visudo -c fails after the purge"

  # A first install on a host whose systemd runs starts the daemon, the configuration being sound.
  note "install again on a running systemd"
  in_root dpkg -i "/$deb" >"$root/tmp/install-booted.log" 2>&1 || { cat "$root/tmp/install-booted.log" >&2; fail "install failed"; }
  asked_for "a first install" start
  [ "$(systemctl --root="$root" is-enabled thornwalld.service 2>&1)" = enabled ] || fail "thornwalld.service is not enabled again"
  in_root dpkg --purge thornwall >"$root/tmp/purge.log" 2>&1 || { cat "$root/tmp/purge.log" >&2; fail "second purge failed"; }

  files=$(in_root dpkg -L libthornwall-dev | grep -v '^/\.$')
  in_root dpkg --purge libthornwall-dev >/dev/null 2>&1 || fail "purge of libthornwall-dev failed"
  for path in $files; do
    [ -d "$root$path" ] && continue
    absent "$path" || fail "purge of libthornwall-dev left $path"
  done
  trap - ERR
  [ $failures -eq 0 ]
}

if [ "${1:-}" = --inside ]; then
  shift
  inside "$@"
  exit
fi

# --- outside: build, lintian, the base root, then the namespaces ---------------------------------
[ "$(id -u)" -eq 0 ] || die "needs root (mmdebstrap, chroot and namespaces)"
work=$(mktemp -d "${TMPDIR:-/tmp}/thornwall-ci-package.XXXXXX")
cleanup() {
  # The root's only mount (its /proc) lived in the namespace and went with it; --one-file-system
  # keeps rm away from anything mounted there all the same.
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

if ! command -v mmdebstrap >/dev/null; then
  note "installing mmdebstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null ||
    die "apt-get could not install mmdebstrap"
fi

start=$(date +%s)
THORNWALL_DIST="$work/dist" bash "$repo/scripts/package.sh" || die "the package build failed"
note "package build and lintian: $(( $(date +%s) - start )) s"
version=$(sed -n '1s/^thornwall (\([^)]*\)).*/\1/p' "$repo/debian/changelog")

# Each lintian warning left must be explained in docs/packages.md's "lintian" section.
section=$(awk '/^## / { inside = ($0 ~ /^## lintian/) } inside' "$repo/docs/packages.md")
[ -n "$section" ] || fail "docs/packages.md has no \"## lintian\" section"
for tag in $(sed -n 's/^W: [^:]*: \([^ ]*\).*/\1/p' "$work/dist/lintian.txt" | sort -u); do
  grep -qF "$tag" <<<"$section" || fail "lintian warning $tag is not explained in docs/packages.md"
done

# --- the base root: Debian 12 from the archive apt is configured with, with what the packages
# need already in, so that they install without the network.
sources="$work/sources.list"
apt-get indextargets --format '$(TARGET_OF) $(CREATED_BY) $(ARCHITECTURE) $(REPO_URI) $(RELEASE) $(COMPONENT)' |
  awk -v arch="$(dpkg --print-architecture)" '$1 == "deb" && $2 == "Packages" && $3 == arch &&
    $5 ~ /^bookworm(-updates|-security)?$/ { print "deb " $4 " " $5 " " $6 }' | sort -u >"$sources"
[ -s "$sources" ] || die "apt is configured with no Debian 12 (bookworm) archive; run apt-get update"
# The packages' own plain dependencies, and for each choice the one this test uses.
needs=$(for deb in "$work"/dist/thornwall_*.deb "$work"/dist/libthornwall-dev_*.deb; do
  dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep -v '|' | sed 's/(.*//; s/[[:space:]]//g'
done | grep . | sort -u | tr '\n' ' ')
include="systemd systemd-journal-remote sudo nftables g++ cmake make pkg-config $needs"
cache=${THORNWALL_CHROOT_CACHE:-/var/cache/thornwall-ci}
# The key holds the dependencies with their versions, so a package that needs newer libraries
# than the cached root has gets a new root.
key=$( (cat "$sources"; echo "$include"; dpkg-deb -f "$work"/dist/thornwall_*.deb Depends; mmdebstrap --version) |
  sha256sum | cut -c1-16)
base="$cache/bookworm-$key.tar"
mkdir -p "$cache"
start=$(date +%s)
if [ -f "$base" ] && [ -z "$(find "$base" -mtime +7)" ]; then
  note "base root from the cache ($base)"
else
  note "making the base root with mmdebstrap (cached in $cache)"
  if mmdebstrap --quiet --variant=apt --aptopt='Acquire::Retries "3"' --include="${include// /,}" \
       bookworm "$work/base.tar" "$sources" >"$work/mmdebstrap.log" 2>&1; then
    find "$cache" -name 'bookworm-*.tar' ! -name "$(basename "$base")" -delete
    mv "$work/base.tar" "$base"
  elif [ -f "$base" ]; then
    tail -n 5 "$work/mmdebstrap.log" >&2
    note "WARNING: the Debian archive could not be reached; testing on the cached base root of $(date -r "$base" +%F)"
  else
    tail -n 20 "$work/mmdebstrap.log" >&2
    die "FAIL: mmdebstrap could not make a Debian 12 root from the archive (see above), and no base root is cached"
  fi
fi
root="$work/root"
mkdir -p "$root"
tar -xf "$base" -C "$root"
note "base root ready: $(( $(date +%s) - start )) s"

start=$(date +%s)
status=0
HOST_NETNS=$(stat -L -c %i /proc/self/ns/net) unshare --net --mount --pid --fork --mount-proc="$root/proc" \
  bash "$self" --inside "$root" "$work/dist" "$version" || status=$?
note "install test: $(( $(date +%s) - start )) s"
[ $status -eq 0 ] || failures=$((failures + 1))

if [ $failures -ne 0 ]; then
  echo "package: FAILED" >&2
  exit 1
fi
note "packages built, lintian clean of errors, installed, upgraded, removed and purged as Debian does"
