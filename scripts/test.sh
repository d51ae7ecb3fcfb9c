#!/usr/bin/env bash
# Builds Tarvex and runs every test: the suite, the install check, a bounded
# fuzzing run (FUZZ_SECONDS per target, default 60), the whole suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the link's and the
# bridge's tests under ThreadSanitizer. Any failure or sanitizer report fails
# the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Qt's own allocations at exit are not ours to chase.
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0

build() { # dir, cmake options...
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
}

echo "== build and test"
build build
(cd build && ctest --output-on-failure -j"$jobs")

echo "== plain Release build and install, as a packager runs them"
release=$(mktemp -d)
trap 'rm -rf "$release"' EXIT
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-release -j"$jobs"
DESTDIR="$release" cmake --install build-release --prefix /usr >/dev/null
test -x "$release/usr/bin/tarvex" && test -x "$release/usr/bin/tarvex-reader-sim"

echo "== install check"
bash scripts/install-check.sh build

echo "== fuzzing"
bash scripts/fuzz.sh

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DTARVEX_SANITIZE=address,undefined -DTARVEX_BENCH=OFF
(cd build-asan && ctest --output-on-failure -j"$jobs")

echo "== ThreadSanitizer (the link: worker, port, mailbox and event queue; the journal writer; and the bridge)"
# Qt is not instrumented: tests/tsan.supp leaves out only what Qt's own
# libraries call (see docs/reliability.md).
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DTARVEX_SANITIZE=thread -DTARVEX_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target link_tests record_tests arm_bridge_test
(cd build-tsan && TSAN_OPTIONS=$TSAN_OPTIONS:suppressions=$PWD/../tests/tsan.supp \
    ctest --output-on-failure -j"$jobs" -R '^([A-Za-z]+/)?(Worker|SerialPort|Mailbox|EventQueue|SettingsReadBack|JournalWriter|NotOurs)[A-Za-z]*\.|^arm_bridge_test$')
