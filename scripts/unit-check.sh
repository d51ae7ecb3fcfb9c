#!/usr/bin/env bash
# Checks a configured systemd unit of Tarvex offline: systemd-analyze verify
# finds nothing to say about it, and systemd-analyze security rates its
# exposure at most MAX (default 4.0).
#
# Usage: scripts/unit-check.sh UNIT-FILE [PROGRAM [MAX]]
#   PROGRAM: where the unit's tarvex-cli is on this machine (a build or a
#   DESTDIR tree); the copy given to verify runs that one instead, since
#   verify wants the command to exist.
# Exits 0 when both pass, 1 when one fails, 77 when systemd-analyze is not
# installed (nothing checked).
set -uo pipefail

unit=${1:?usage: unit-check.sh UNIT-FILE [PROGRAM [MAX]]}
program=${2:-}
max=${3:-4.0}
if ! command -v systemd-analyze >/dev/null; then
    echo "unit-check: SKIPPED (systemd-analyze is not installed)"
    exit 77
fi
[ -f "$unit" ] || { echo "unit-check: no such unit file: $unit" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvex-unit-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
name=$(basename "$unit")
copy=$work/$name
if [ -n "$program" ]; then
    sed -E "s#^(ExecStart=)[^ ]*/tarvex-cli #\\1$program #" "$unit" >"$copy"
else
    cp "$unit" "$copy"
fi

failures=0
# The manual pages are another check's, hence --man=no.
report=$(systemd-analyze verify --man=no "$copy" 2>&1)
status=$?
if [ "$status" -ne 0 ] || [ -n "$report" ]; then
    echo "FAIL: systemd-analyze verify $name: $report" >&2
    failures=$((failures + 1))
fi

# The score of an instance (a template gets a made-up one otherwise).
instance=$name
case $name in
*@.service) instance=${name%@.service}@COM1.service ;;
esac
cp "$copy" "$work/$instance"
rating=$(cd "$work" && systemd-analyze security --offline=true --no-pager "$instance" 2>&1)
score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9][0-9.]*\).*/\1/p' <<<"$rating")
if [ -z "$score" ]; then
    echo "FAIL: systemd-analyze security gave no exposure level for $name: $rating" >&2
    failures=$((failures + 1))
elif awk -v s="$score" -v m="$max" 'BEGIN { exit !(s > m) }'; then
    grep '✗' <<<"$rating" >&2
    echo "FAIL: systemd-analyze security rates $name $score, above $max" >&2
    failures=$((failures + 1))
else
    echo "$name: exposure $score (at most $max)"
fi

[ "$failures" -eq 0 ] || exit 1
exit 0
