#!/usr/bin/env bash
# Soak run, not part of the test suite: the whole program (a real window,
# offscreen) against the simulated reader in auto mode, its output paced at
# the line rate (115200 8N2), for MINUTES (default 60). Passes when every
# numbered REC_ID line arrived without a gap, their count equals the total
# the reader reports, and resident memory stayed flat after the first minute
# (within RSS_SLACK_KIB, default 1024). The link alone:
# build/bench/tarvex-link-bench --soak MINUTES.
#
#   bash scripts/soak.sh                 one hour
#   MINUTES=3 bash scripts/soak.sh       a quick check
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
minutes=${MINUTES:-60}
dir=build-soak

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_WINDOW=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target tarvex-soak tarvex-reader-sim >/dev/null
echo "machine: $(nproc) cores,$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
QT_QPA_PLATFORM=offscreen "$dir/bench/tarvex-soak" "$dir/sim/tarvex-reader-sim" "$minutes"
