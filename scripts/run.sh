#!/usr/bin/env bash
# Builds thornwall and runs the executable's fixed run (100 s) in the current directory, which
# holds (or gets) its ban list file "thornwall.db". It runs "sudo ufw delete ..." for the bans it
# finds there once they have lasted a minute. The build tree is build-run/, the main job's own.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/trees.sh"
bash "$here/scripts/deps.sh"
configure_run_tree "$here" "$here/build-run"
cmake --build "$here/build-run" --target thornwall_run -j "$(nproc)"
exec "$here/build-run/thornwall"
