#!/usr/bin/env bash
# The only way a firewall command (ufw, and through it iptables) is ever run by these tests:
#
#   ip netns exec NETNS bash guard.sh NETNS CONFIG_DIR COMMAND...
#
# It refuses (exit 3, nothing run) unless it stands in the test's own network namespace NETNS,
# then enters a private mount namespace of its own, bind-mounts the test's copy of the firewall
# configuration (CONFIG_DIR/ufw over /etc/ufw, CONFIG_DIR/default-ufw over /etc/default/ufw) and
# checks that the copies are what ufw now sees before it runs COMMAND. The machine's own
# firewall, its /etc/ufw and its sysctl settings are therefore out of reach of anything started
# here, the engine's "sudo ufw ..." included.
set -u

refuse() {
  echo "guard: refusing to run firewall commands: $*" >&2
  exit 3
}

[ $# -ge 3 ] || refuse "usage: guard.sh NETNS CONFIG_DIR COMMAND..."
want_netns=$1
config=$2
shift 2

# The network namespace first, before anything else happens.
case "$want_netns" in
  '' | */* | .*) refuse "bad namespace name '$want_netns'" ;;
esac
here_netns=$(ip netns identify 2>/dev/null) || refuse "ip netns identify failed"
[ "$here_netns" = "$want_netns" ] ||
  refuse "in network namespace '${here_netns:-none, the machine one}', not '$want_netns'"
[ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net)" ] ||
  refuse "this is the network namespace of process 1"

if [ "${THORNWALL_E2E_GUARD_STAGE:-}" != mounted ]; then
  [ -f "$config/marker" ] && [ -d "$config/ufw" ] && [ -f "$config/default-ufw" ] ||
    refuse "'$config' is not a prepared configuration copy"
  # A private mount namespace: the bind mounts below never reach the machine's own one.
  exec env THORNWALL_E2E_GUARD_STAGE=mounted \
    unshare --mount --propagation private bash "$0" "$want_netns" "$config" "$@"
fi

[ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] ||
  refuse "still in the mount namespace of process 1"
mount --bind "$config/ufw" /etc/ufw || refuse "cannot bind-mount $config/ufw over /etc/ufw"
mount --bind "$config/default-ufw" /etc/default/ufw ||
  refuse "cannot bind-mount $config/default-ufw over /etc/default/ufw"
cmp -s "$config/marker" /etc/ufw/.thornwall-e2e || refuse "/etc/ufw is not the test's copy"
grep -qx "IPT_SYSCTL=$config/sysctl-empty" /etc/default/ufw ||
  refuse "/etc/default/ufw does not point its sysctl file at $config/sysctl-empty"
[ ! -s "$config/sysctl-empty" ] || refuse "$config/sysctl-empty is not empty"
unset THORNWALL_E2E_GUARD_STAGE
exec "$@"
