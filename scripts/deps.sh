#!/usr/bin/env bash
# Installs the Debian packages that building and testing thornwall need, when any is missing.
# Needs root for apt-get; as another user it only says what is missing. Package scripts are kept
# from starting services (sshd, journald's remote receiver) on this machine while they install:
# the tests start their own, inside namespaces of their own.
set -euo pipefail

packages=(
  cmake make g++ clang libclang-rt-14-dev pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  sudo ufw iptables iproute2 util-linux procps python3-minimal git
  libtomlplusplus-dev libre2-dev nlohmann-json3-dev libsystemd-dev zlib1g-dev libdeflate-dev
  systemd-journal-remote systemd openssh-server openssh-client sshpass python3-paramiko
  libnftables-dev nftables conntrack libnftnl-dev libmnl-dev libcurl4-openssl-dev
  docker.io busybox-static
  redis-server redis-sentinel libhiredis-dev libssl-dev
  scdoc
  nginx apache2 apache2-utils postfix dovecot-imapd dovecot-pop3d
  libc-ares-dev dnsmasq-base
  prometheus-cpp-dev libmicrohttpd-dev prometheus
  chromium python3-pil
)

# Docker's engine rewrites the firewall of the network namespace it runs in. The tests run it only
# inside namespaces of their own, so its units are masked: nothing starts it on this machine, not
# a socket's activation nor the next boot.
keep_docker_down() {
  [ "$(id -u)" -eq 0 ] || return 0
  local unit
  for unit in docker.service docker.socket containerd.service; do
    [ -e "/lib/systemd/system/$unit" ] || continue
    [ "$(readlink "/etc/systemd/system/$unit" 2>/dev/null)" = /dev/null ] && continue
    rm -f "/etc/systemd/system/"*.wants/"$unit"
    ln -sf /dev/null "/etc/systemd/system/$unit"
  done
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  keep_docker_down
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "deps: missing packages (install them as root): ${missing[*]}" >&2
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
# invoke-rc.d and deb-systemd-invoke ask policy-rc.d; 101 means "start nothing".
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 0755 "$policy"
  made_policy=1
fi
trap '[ $made_policy = 1 ] && rm -f "$policy"' EXIT
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
keep_docker_down
