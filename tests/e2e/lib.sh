# Sourced by the real-firewall test scripts. Builds a test host of their own:
#
#   firewall host (netns $fw_ns)                     peer (netns $peer_ns)
#   $fw_if 192.0.2.1/24  2001:db8:7477::1/64  <--veth-->  $peer_if 192.0.2.2/24  2001:db8:7477::2/64
#   a small server on port $port (IPv4 and IPv6)
#
# with ufw enabled in the firewall host on a pristine copy of the package's configuration
# (see guard.sh), and removes it all again on exit, whatever the exit. Only documentation
# addresses are used, and only inside the two namespaces.
#
# Exit status of a script: 0 passed, 1 failed, 77 skipped (with the reason printed).

e2e_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fw_addr4=192.0.2.1
peer_addr4=192.0.2.2
fw_addr6=2001:db8:7477::1
peer_addr6=2001:db8:7477::2
port=8080
greeting=thornwall-e2e

skip() {
  echo "skipped: $*"
  exit 77
}

# The two namespaces and their veth pair with the addresses above, in a scratch directory
# /tmp/NAME.XXXXXX ($e2e_dir), all removed on exit; exits 77 where namespaces cannot be had.
e2e_namespaces() {  # name
  remove_stale_namespaces
  e2e_dir=$(mktemp -d "/tmp/$1.XXXXXX")
  # Names unique to this process, so that cases run at once (ctest -j) never meet.
  local tag=tw$$
  fw_ns=${tag}f
  peer_ns=${tag}p
  fw_if=${tag}a
  peer_if=${tag}b
  e2e_pids=()
  trap e2e_cleanup EXIT
  trap 'exit 1' INT TERM HUP

  if ! ip netns add "$fw_ns" 2>"$e2e_dir/netns.err"; then
    skip "cannot make network namespaces here: $(cat "$e2e_dir/netns.err")"
  fi
  e2e_made_fw=1
  ip netns add "$peer_ns" || fail_setup "ip netns add $peer_ns"
  e2e_made_peer=1
  ip link add "$fw_if" netns "$fw_ns" type veth peer name "$peer_if" netns "$peer_ns" ||
    skip "cannot make a veth pair here"
  in_ns "$fw_ns" ip link set lo up &&
    in_ns "$fw_ns" ip addr add "$fw_addr4/24" dev "$fw_if" &&
    in_ns "$fw_ns" ip addr add "$fw_addr6/64" dev "$fw_if" nodad &&
    in_ns "$fw_ns" ip link set "$fw_if" up &&
    in_ns "$peer_ns" ip link set lo up &&
    in_ns "$peer_ns" ip addr add "$peer_addr4/24" dev "$peer_if" &&
    in_ns "$peer_ns" ip addr add "$peer_addr6/64" dev "$peer_if" nodad &&
    in_ns "$peer_ns" ip link set "$peer_if" up || fail_setup "addresses on the veth pair"
}

# Sets up what the tests need, or exits 77 saying why it cannot.
e2e_setup() {
  [ "$(id -u)" -eq 0 ] || skip "real-firewall tests need root (network namespaces, ufw)"
  local tool
  for tool in ip unshare ufw sudo iptables ip6tables mount /usr/bin/python3 timeout; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps.sh installs it)"
  done
  [ -d /usr/share/ufw/iptables ] || skip "/usr/share/ufw/iptables is missing (ufw package damaged?)"
  sudo -n true 2>/dev/null || skip "sudo does not let root run commands without a prompt"

  e2e_namespaces thornwall-e2e

  make_config_copy || fail_setup "copy of the ufw configuration"
  start_server || fail_setup "server in the firewall host"
  # Before any firewall: the peer must reach the server, or nothing below would mean anything.
  peer_connects "$fw_addr4" && peer_connects "$fw_addr6" || fail_setup "peer cannot reach the server"

  fw ufw default allow incoming >/dev/null || fail_setup "ufw default allow incoming"
  fw ufw --force enable >"$e2e_dir/enable.out" 2>&1 || fail_setup "ufw --force enable: $(cat "$e2e_dir/enable.out")"
  fw ufw status | grep -qx 'Status: active' || fail_setup "ufw is not active after enable"
  [ -z "$(user_rules)" ] || fail_setup "the fresh rule list is not empty: $(user_rules)"
  peer_connects "$fw_addr4" && peer_connects "$fw_addr6" ||
    fail_setup "peer cannot reach the server through the enabled firewall"
}

# A case killed outright (ctest's timeout sends SIGKILL) cannot run its trap: its namespaces,
# named after its process id, are removed by the next case once that process is gone.
remove_stale_namespaces() {
  local ns pid owner
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^tw[0-9]+[fp]$'); do
    owner=${ns#tw}
    owner=${owner%?}
    [ -d "/proc/$owner" ] && continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null && echo "note: removed namespace $ns left by a killed case"
  done
}

fail_setup() {
  echo "FAIL setup: $*"
  exit 1
}

e2e_cleanup() {
  local status=$?
  trap - EXIT
  local pid
  for pid in "${e2e_pids[@]}"; do kill "$pid" 2>/dev/null; done
  # Anything still running in our own namespaces was started by this script.
  local ns
  for ns in ${e2e_made_fw:+"$fw_ns"} ${e2e_made_peer:+"$peer_ns"}; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" || { echo "FAIL cleanup: cannot remove namespace $ns"; status=1; }
  done
  # E2E_KEEP=1 keeps the case's files (logs, configuration) for a look after a failure.
  [ -n "${e2e_dir:-}" ] && [ -z "${E2E_KEEP:-}" ] && rm -rf "$e2e_dir"
  exit "$status"
}

in_ns() {  # namespace command...: no firewall commands through this one
  local ns=$1; shift
  ip netns exec "$ns" "$@"
}

# Runs a command in the firewall host, behind the guard (firewall commands go only here).
fw() {
  ip netns exec "$fw_ns" bash "$e2e_here/guard.sh" "$fw_ns" "$e2e_dir/config" "$@"
}

# The pristine configuration as the package installs it (the templates its postinst copies),
# not the machine's /etc/ufw, which may hold the machine's own rules.
make_config_copy() {
  local c=$e2e_dir/config
  mkdir -p "$c/ufw" || return 1
  cp /usr/share/ufw/iptables/*.rules "$c/ufw/" &&
    cp /usr/share/ufw/ufw.conf /usr/share/ufw/before.init /usr/share/ufw/after.init "$c/ufw/" ||
    return 1
  chmod 0640 "$c/ufw/"*.rules "$c/ufw/"*.init
  mkdir "$c/ufw/applications.d"
  [ -d /etc/ufw/applications.d ] && cp /etc/ufw/applications.d/* "$c/ufw/applications.d/" 2>/dev/null
  : >"$c/sysctl-empty"
  : >"$c/ufw/sysctl.conf"
  # Kernel modules and sysctl settings are the machine's, not the namespace's: none of either.
  sed -e "s|^IPT_SYSCTL=.*|IPT_SYSCTL=$c/sysctl-empty|" -e 's|^IPT_MODULES=.*|IPT_MODULES=""|' \
    -e 's|^IPV6=.*|IPV6=yes|' -e 's|^MANAGE_BUILTINS=.*|MANAGE_BUILTINS=no|' \
    /etc/default/ufw >"$c/default-ufw" || return 1
  grep -qx "IPT_SYSCTL=$c/sysctl-empty" "$c/default-ufw" && grep -qx 'IPT_MODULES=""' "$c/default-ufw" &&
    grep -qx 'IPV6=yes' "$c/default-ufw" || return 1
  head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$c/marker"
  cp "$c/marker" "$c/ufw/.thornwall-e2e"
}

start_server() {
  in_ns "$fw_ns" /usr/bin/python3 "$e2e_here/server.py" "$port" "$greeting" \
    >"$e2e_dir/server.log" 2>&1 &
  e2e_pids+=($!)
  local i
  for i in $(seq 100); do
    in_ns "$fw_ns" /usr/bin/python3 "$e2e_here/client.py" 127.0.0.1 "$port" "$greeting" 1 && return 0
    sleep 0.1
  done
  cat "$e2e_dir/server.log"
  return 1
}

# New connections: each judged by the server's greeting within a few seconds. A deny rule drops
# the peer's packets, so refusal shows as no answer within that bound.
peer_connects() {  # address
  in_ns "$peer_ns" /usr/bin/python3 "$e2e_here/client.py" "$1" "$port" "$greeting" 5
}
peer_blocked() {  # address
  ! in_ns "$peer_ns" /usr/bin/python3 "$e2e_here/client.py" "$1" "$port" "$greeting" 3
}
server_answers_inside() {  # address of the firewall host, asked from the firewall host itself
  in_ns "$fw_ns" /usr/bin/python3 "$e2e_here/client.py" "$1" "$port" "$greeting" 5
}

# The user rules as "ufw status numbered" lists them: "N|rule text", one per line.
user_rules() {
  fw ufw status numbered | sed -n 's/^\[ *\([0-9]*\)\] \(.*[^ ]\) *$/\1|\2/p' | tr -s ' '
}

# The deny rules of one family, top first, as "from-address".
deny_rules() {  # 4|6
  local v6='(v6)'
  user_rules | while IFS='|' read -r n text; do
    case "$text" in
      *"DENY IN"*) ;;
      *) continue ;;
    esac
    if [[ "$text" == *"$v6"* ]]; then [ "$1" = 6 ] || continue; else [ "$1" = 4 ] || continue; fi
    awk '{print $NF}' <<<"$text"
  done
}

# The test's verdicts.
e2e_failures=0
check() {  # description command...
  local what=$1; shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    e2e_failures=$((e2e_failures + 1))
  fi
}
same() {  # description expected actual
  if [ "$2" = "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1"
    printf '     expected: %q\n     actual:   %q\n' "$2" "$3"
    e2e_failures=$((e2e_failures + 1))
  fi
}
e2e_finish() {
  if [ "$e2e_failures" -ne 0 ]; then
    echo "--- ufw status numbered"
    fw ufw status numbered
    echo "--- $e2e_failures check(s) failed"
    exit 1
  fi
  exit 0
}
