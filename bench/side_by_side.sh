#!/bin/bash
# Two builds of Tarvex and CuteCom fed the same way at the same moment, so
# that the machine's drift from minute to minute falls on all three alike.
#
#   bench/side_by_side.sh BEFORE NOW [ROUNDS [PATTERNS]]
#
# BEFORE and NOW are tarvex binaries; ROUNDS defaults to 3, PATTERNS to
# 5ms,1ms,byte. Prints each program's line of bench/peer_bench.py a round.
set -eu
before=$1 now=$2 rounds=${3:-3} patterns=${4:-5ms,1ms,byte}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
one() { # NAME ARGS...
    local name=$1
    shift
    python3 "$here/peer_bench.py" --runs 1 --stream 20 --pattern "$patterns" "$@" |
        awk -v n="$name" '($1 == "tarvex" || $1 == "cutecom") && $2 == "1" { $1 = n; print }' \
            >"$out/$name"
}
for round in $(seq "$rounds"); do
    echo "round $round"
    one before --only tarvex --tarvex "$before" &
    one now --only tarvex --tarvex "$now" &
    one cutecom --only cutecom &
    wait
    cat "$out/before" "$out/now" "$out/cutecom" | sort -k3,3 -s
done
