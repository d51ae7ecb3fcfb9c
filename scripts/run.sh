#!/usr/bin/env bash
# Installs what Tarvex needs, builds it and opens it.
#
# With a USB serial adapter plugged in (anything under /dev/serial/by-id)
# Tarvex opens as installed, on your own settings. Otherwise, or with --sim,
# it opens on a simulated reader: COM1 is the simulator's terminal, the
# settings live in a private folder (your own file is not touched), and
# closing the window stops the simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tarvex tarvex-reader-sim

if [ "${1:-}" != "--sim" ] && compgen -G "/dev/serial/by-id/*" >/dev/null; then
    exec build/tarvex
fi

demo=$(mktemp -d "${TMPDIR:-/tmp}/tarvex-demo.XXXXXX")
sim=""
cleanup() {
    if [ -n "$sim" ]; then
        kill "$sim" 2>/dev/null || true
        wait "$sim" 2>/dev/null || true
    fi
    rm -rf "$demo"
}
trap cleanup EXIT INT TERM

build/sim/tarvex-reader-sim --link "$demo/reader" >"$demo/sim.out" 2>"$demo/sim.err" &
sim=$!
for _ in $(seq 100); do
    [ -s "$demo/sim.out" ] && break
    sleep 0.05
done
if [ ! -L "$demo/reader" ]; then
    echo "the simulated reader did not start:" >&2
    cat "$demo/sim.err" >&2
    exit 1
fi

mkdir -p "$demo/config/tarvex"
printf '[ports]\nCOM1=%s\n' "$demo/reader" >"$demo/config/tarvex/tarvex.conf"
chmod 600 "$demo/config/tarvex/tarvex.conf"
echo "Simulated reader on $(head -n1 "$demo/sim.out") as COM1. Click \"ARM Connect\", then GET_SNGL_UID."
XDG_CONFIG_HOME="$demo/config" build/tarvex
