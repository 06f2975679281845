#!/usr/bin/env bash
# Builds thornwall and runs the executable's fixed run (100 s) in the current directory, which
# holds (or gets) its ban list file "thornwall.db". It runs "sudo ufw delete ..." for the bans it
# finds there once they have lasted a minute.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/deps.sh"
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTHORNWALL_BUILD_TESTS=OFF -DTHORNWALL_BUILD_BENCHMARKS=OFF
cmake --build "$here/build" --target thornwall_run -j "$(nproc)"
exec "$here/build/thornwall"
