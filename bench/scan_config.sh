# The configuration the scan benchmarks run `thornwalld --scan` with: the default limits, its
# files under a directory of the run's own. Sourced by scripts/bench_peers.sh and
# bench/scan_flat.sh, so that both measure the same scan.
# write_scan_config DIR: writes DIR/scan.toml, makes DIR/state, and prints the file's path.
write_scan_config() {
  mkdir -p "$1/state"
  cat >"$1/scan.toml" <<EOF
ban_minutes = 60
window_minutes = 10
fail_limit = 5
ban_list = "$1/state/thornwall.db"
state_dir = "$1/state"
whitelist = ["127.0.0.1", "::1"]

[[watch]]
service = "sshd"
file = "$1/state/auth.log"
EOF
  printf '%s\n' "$1/scan.toml"
}
