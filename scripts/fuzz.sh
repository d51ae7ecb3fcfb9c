#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, default 60), starting from the committed seed corpus. A
# crash or a broken invariant fails the run and leaves the input in
# build-fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
dir=build-fuzz

CXX=clang++ cmake -S . -B "$dir" -DTARVEX_FUZZ=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DTARVEX_WINDOW=OFF -DTARVEX_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target intake_fuzz fields_fuzz frame_fuzz

mkdir -p "$dir/crashes"
run() { # target, max input length
    local target=$1 max_len=$2
    local work="$dir/corpus/$target"
    mkdir -p "$work"
    echo "-- $target: ${seconds}s"
    local status=0
    "$dir/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len="$max_len" \
        -artifact_prefix="$dir/crashes/${target}-" -print_final_stats=1 \
        "$work" "fuzz/corpus/$target" >"$dir/$target.log" 2>&1 || status=$?
    grep -E '^(Done|stat::number_of_executed_units)' "$dir/$target.log" | sed "s/^/$target: /"
    grep -c '' <(ls "$work") | sed "s/^/$target: corpus files: /"
    if [ "$status" -ne 0 ]; then
        tail -40 "$dir/$target.log"
        echo "$target: FAILED (exit $status)"
    fi
    return "$status"
}
# Two at a time on two cores.
run intake 4096 & a=$!
run fields 4096 & b=$!
failed=0
wait "$a" || failed=1
wait "$b" || failed=1
run frame 24000 || failed=1
[ "$failed" -eq 0 ] || { echo "fuzzing: FAILED"; exit 1; }
echo "fuzzing: no crash in ${seconds}s per target"
