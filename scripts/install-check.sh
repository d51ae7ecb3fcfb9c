#!/usr/bin/env bash
# Installs Tarvex into a scratch DESTDIR and makes its .deb, and checks both:
# the programs, the desktop entry (desktop-file-validate) and the icon are
# where a desktop looks for them, the manual pages render without a warning
# (groff -ww) and with the version filled in, tarvex-cli needs no Qt GUI
# library, the systemd units pass systemd-analyze verify and tarvex-publish@
# rates at most 4.0 in systemd-analyze security, /usr/share/doc/tarvex
# holds the README, fleet.md and the changelog, and the package depends on the
# Qt 6 runtime and holds the same files.
#
# Usage: scripts/install-check.sh [BUILD_DIR]   (default: build; configured
# and built here when needed). Exits non-zero when any check fails; the last
# line of output is the summary.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvex-install-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
summary() {
    if [ "$failures" -eq 0 ]; then
        echo "install-check: OK ($1)"
        exit 0
    fi
    echo "install-check: FAILED ($failures problem(s))"
    exit 1
}

jobs=${JOBS:-$(nproc)}
if ! cmake -S . -B "$build" >"$work/configure.log" 2>&1; then
    cat "$work/configure.log" >&2
    fail "configuring $build"
    summary ""
fi
if ! cmake --build "$build" -j"$jobs" --target tarvex tarvex-cli tarvex-reader-sim man_pages changelog \
    >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    fail "building tarvex, tarvex-cli, tarvex-reader-sim, the manual pages and the changelog"
    summary ""
fi

# Installed tree.
root=$work/root
if ! DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    fail "cmake --install"
fi
files=(
    usr/bin/tarvex
    usr/bin/tarvex-cli
    usr/bin/tarvex-reader-sim
    usr/lib/systemd/system/tarvex-publish@.service
    usr/lib/systemd/system/tarvex-listen@.service
    usr/share/applications/tarvex.desktop
    usr/share/icons/hicolor/scalable/apps/tarvex.svg
    usr/share/man/man1/tarvex.1.gz
    usr/share/man/man1/tarvex-cli.1.gz
    usr/share/man/man1/tarvex-reader-sim.1.gz
    usr/share/doc/tarvex/README.md
    usr/share/doc/tarvex/fleet.md
    usr/share/doc/tarvex/changelog.gz
)
for f in "${files[@]}"; do
    [ -f "$root/$f" ] || fail "not installed: /$f"
done
for program in tarvex tarvex-cli tarvex-reader-sim; do
    path=$root/usr/bin/$program
    [ -f "$path" ] || continue
    [ -x "$path" ] || fail "/usr/bin/$program is not executable"
    if ldd "$path" | grep -q "not found"; then
        fail "/usr/bin/$program misses libraries: $(ldd "$path" | grep "not found" | tr -s ' \t\n' ' ')"
    fi
done
for program in tarvex-cli tarvex-reader-sim; do
    [ -x "$root/usr/bin/$program" ] || continue
    "$root/usr/bin/$program" --help >/dev/null 2>&1 ||
        fail "the installed $program --help does not exit 0"
    version=$("$root/usr/bin/$program" --version 2>&1) ||
        fail "the installed $program --version does not exit 0"
    grep -qE "^$program [0-9]+\.[0-9]+\.[0-9]+\$" <<<"$version" ||
        fail "$program --version prints \"$version\""
done
# The command-line program runs without a display: Qt Core only.
if [ -x "$root/usr/bin/tarvex-cli" ] && ldd "$root/usr/bin/tarvex-cli" | grep -qE 'libQt6(Gui|Widgets)'; then
    fail "/usr/bin/tarvex-cli links a Qt GUI library"
fi

# The template units: systemd-analyze finds nothing to say about them (their
# manual page is checked below, so --man=no); tarvex-publish@ runs the
# program itself and rates at most 4.0 (scripts/unit-check.sh).
units=$root/usr/lib/systemd/system
if ! command -v systemd-analyze >/dev/null; then
    fail "systemd-analyze is missing (package systemd)"
else
    if [ -f "$units/tarvex-publish@.service" ]; then
        scripts/unit-check.sh "$units/tarvex-publish@.service" "$root/usr/bin/tarvex-cli" 4.0 ||
            fail "tarvex-publish@.service: scripts/unit-check.sh"
        grep -q "^ExecStart=/usr/bin/tarvex-cli --port %I publish" "$units/tarvex-publish@.service" ||
            fail "tarvex-publish@.service does not run /usr/bin/tarvex-cli publish"
    fi
    unit=$units/tarvex-listen@.service
    if [ -f "$unit" ]; then
        report=$(systemd-analyze verify --man=no "$unit" 2>&1)
        status=$?
        [ "$status" -eq 0 ] && [ -z "$report" ] ||
            fail "systemd-analyze verify tarvex-listen@.service: $report"
        grep -q "/usr/bin/tarvex-cli --port" "$unit" ||
            fail "tarvex-listen@.service does not run /usr/bin/tarvex-cli"
    fi
fi

# The manual pages: groff finds nothing to warn about, and man renders them
# with their sections.
for page in tarvex tarvex-cli tarvex-reader-sim; do
    path=$root/usr/share/man/man1/$page.1.gz
    [ -f "$path" ] || continue
    if ! command -v groff >/dev/null; then
        fail "groff is missing (package groff-base)"
        break
    fi
    warnings=$(zcat "$path" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "groff warns about $page.1: $warnings"
    if command -v man >/dev/null; then
        rendered=$(MANWIDTH=80 man -l "$path" 2>&1)
        for section in NAME SYNOPSIS OPTIONS "EXIT STATUS" "SEE ALSO"; do
            grep -q "^$section" <<<"$rendered" || fail "man -l $page.1 shows no $section section"
        done
        grep -qE "^tarvex [0-9]+\.[0-9]+\.[0-9]+ " <<<"$(tail -n 1 <<<"$rendered")" ||
            fail "man -l $page.1 does not show the version in its footer"
    fi
done
if [ -f "$root/usr/share/man/man1/tarvex.1.gz" ]; then
    for key in tarvex.conf "\[ports\]" write_enable_code "\[journal\]" keep_days "journal/"; do
        zcat "$root/usr/share/man/man1/tarvex.1.gz" | grep -q "$key" ||
            fail "tarvex.1 does not mention $key"
    done
fi

entry=$root/usr/share/applications/tarvex.desktop
if [ -f "$entry" ]; then
    if ! command -v desktop-file-validate >/dev/null; then
        fail "desktop-file-validate is missing (package desktop-file-utils)"
    else
        # Errors fail the run and so do warnings; hints are only shown.
        report=$(desktop-file-validate "$entry" 2>&1)
        status=$?
        [ -z "$report" ] || echo "$report"
        [ "$status" -eq 0 ] || fail "desktop-file-validate rejects tarvex.desktop"
        if grep -qE ': (error|warning):' <<<"$report"; then
            fail "desktop-file-validate warns about tarvex.desktop"
        fi
    fi
    exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
    icon_name=$(sed -n 's/^Icon=//p' "$entry")
    [ -x "$root/usr/bin/$exec_name" ] || fail "Exec=$exec_name is not an installed program"
    [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon_name.svg" ] ||
        fail "Icon=$icon_name has no installed icon"
fi
icon=$root/usr/share/icons/hicolor/scalable/apps/tarvex.svg
if [ -f "$icon" ] && ! grep -q '<svg' "$icon"; then
    fail "tarvex.svg is not an SVG image"
fi

# The Debian package.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" \
    >"$work/cpack.log" 2>&1; then
    tail -n 40 "$work/cpack.log" >&2
    fail "cpack -G DEB"
    summary ""
fi
debs=("$work"/package/*.deb)
if [ ! -f "${debs[0]}" ]; then
    fail "cpack made no .deb"
    summary ""
fi
deb=${debs[0]}
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for runtime in libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6; do
    grep -qE "(^|, )$runtime( |,|$)" <<<"$depends" || fail "Depends does not name $runtime"
done
contents=$(dpkg-deb -c "$deb")
for f in "${files[@]}"; do
    grep -qE " \./$f\$" <<<"$contents" || fail "not in the package: /$f"
done
for program in tarvex tarvex-cli; do
    grep -qE "^-rwx.* \./usr/bin/$program\$" <<<"$contents" ||
        fail "/usr/bin/$program in the package is not executable"
done

summary "$(basename "$deb"), ${#files[@]} files installed and packaged"
