#!/usr/bin/env bash
# Soak run, not part of the test suite: the real connection worker takes
# numbered REC_ID lines from a pty peer at the line rate (115200 8N2) for
# MINUTES (default 60). Passes when every line arrived, in order, and the
# worker process's resident memory stayed flat: sampled every 10 s, the
# samples after the first minute may differ by at most RSS_SLACK_KIB
# (default 1024).
#
#   bash scripts/soak.sh                 one hour
#   MINUTES=3 bash scripts/soak.sh       a quick check
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${MINUTES:-60}
slack=${RSS_SLACK_KIB:-1024}
dir=build-soak

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_WINDOW=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target tarvex-link-bench >/dev/null

echo "soak: $minutes min at the line rate, $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
"$dir/bench/tarvex-link-bench" --soak "$minutes" >"$dir/soak.log" 2>&1 &
pid=$!

rss_of() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true; }

# Resident size of the worker's process every 10 s while it runs.
samples=()
start=$SECONDS
next=0
while kill -0 "$pid" 2>/dev/null; do
    elapsed=$((SECONDS - start))
    if [ "$elapsed" -ge "$next" ]; then
        rss=$(rss_of "$pid")
        if [ -n "$rss" ]; then
            samples+=("$elapsed:$rss")
            if [ $((next % 60)) -eq 0 ]; then
                echo "  ${elapsed}s: RSS $rss KiB"
            fi
        fi
        next=$((next + 10))
    fi
    sleep 1
done
status=0
wait "$pid" || status=$?
cat "$dir/soak.log"

# Flatness over the samples after the first minute (start-up settles there).
read -r first last low high count < <(printf '%s\n' "${samples[@]}" | awk -F: '
    $1 >= 60 { if (!n) first = $2; last = $2; n++
               if (!n_low || $2 < low) { low = $2; n_low = 1 }
               if ($2 > high) high = $2 }
    END { print first + 0, last + 0, low + 0, high + 0, n + 0 }')
echo "RSS after the first minute: $count samples, first $first KiB, last $last KiB," \
    "min $low KiB, max $high KiB (spread $((high - low)) KiB, allowed $slack)"

if [ "$status" -ne 0 ]; then
    echo "soak: FAILED (lines lost or out of order, exit $status)"
    exit 1
fi
if [ "$count" -gt 0 ] && [ $((high - low)) -gt "$slack" ]; then
    echo "soak: FAILED (resident memory grew)"
    exit 1
fi
if [ "$count" -eq 0 ]; then
    echo "soak: no line lost, order kept (too short to judge memory: run 2 minutes or more)"
else
    echo "soak: no line lost, order kept, resident memory flat"
fi
