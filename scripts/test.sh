#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite:
#   1. the normal build (g++) and every test;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer (clang): every test, then each libFuzzer
#      target for a short run over its seed corpus;
#   3. ThreadSanitizer (clang): the server's tests, where threads meet.
# Any failing test, sanitizer report or fuzzer crash fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
fuzz_seconds=${OSTREVIA_FUZZ_SECONDS:-30}

status=0
for flavour in release asan; do
  echo "== $flavour build"
  bash scripts/build.sh "$flavour"
  echo "== $flavour tests"
  if ! ctest --test-dir "build/$flavour" --output-on-failure -j "$jobs" --timeout 600; then
    status=1
  fi
done

echo "== fuzz targets, ${fuzz_seconds} s each"
if ! bash scripts/fuzz_smoke.sh "$fuzz_seconds"; then
  status=1
fi

echo "== tsan build (server tests)"
bash scripts/build.sh tsan server_tests
echo "== tsan tests (server)"
if ! ctest --test-dir build/tsan/tests/server --output-on-failure -j "$jobs" --timeout 900; then
  status=1
fi
exit $status
