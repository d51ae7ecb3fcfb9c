#!/usr/bin/env bash
# Soak run, not part of the test suite: the whole program (a real window,
# offscreen) against the simulated reader in auto mode, its output paced at
# the line rate (115200 8N2), for MINUTES (default 60). Passes when every
# numbered REC_ID line arrived without a gap, their count equals the total
# the reader reports, and resident memory stayed flat (within RSS_SLACK_KIB,
# default 1024: the second half's highest sample against the first half's)
# from a minute after the journal's ring of lines was full
# (100,000 lines: about 8 minutes at the line rate; SOAK_RING=N sizes it
# down for the run). The link alone: build/bench/tarvex-link-bench --soak
# MINUTES.
#
#   bash scripts/soak.sh                          one hour
#   MINUTES=3 SOAK_RING=10000 bash scripts/soak.sh a quick check
#   BUILD_DIR=build                               an existing build folder
#                                                 (default build-soak)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
minutes=${MINUTES:-60}
dir=${BUILD_DIR:-build-soak}

if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_WINDOW=ON >/dev/null
fi
cmake --build "$dir" -j"$(nproc)" --target tarvex-soak tarvex-reader-sim >/dev/null
echo "machine: $(nproc) cores,$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
QT_QPA_PLATFORM=offscreen "$dir/bench/tarvex-soak" "$dir/sim/tarvex-reader-sim" "$minutes"
