#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# in the normal build and under AddressSanitizer + UndefinedBehaviorSanitizer.
# Any failing test or any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

status=0
for flavour in release asan; do
  echo "== $flavour build"
  bash scripts/build.sh "$flavour"
  echo "== $flavour tests"
  if ! ctest --test-dir "build/$flavour" --output-on-failure -j "$jobs" --timeout 600; then
    status=1
  fi
done
exit $status
