#!/usr/bin/env bash
# Runs one libFuzzer target for a while in the fuzz build (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, libFuzzer coverage), starting from its seed corpus.
#   scripts/fuzz.sh TARGET MINUTES [JOBS]
# MINUTES may also be given in seconds with an "s" ("30s": the short run of the test command).
# TARGET is a fuzz program's name without "_fuzz" (table_file, blob_tree, journal, dictionary,
# cp1252, report_template, report_expression, rtfreport_json). The corpus grows in build/fuzz/corpus/TARGET (seeded from fuzz/corpus/TARGET);
# crashing inputs are written to build/fuzz/artifacts/TARGET/. A crashing input belongs, once
# mended, in the regression inputs of the target's tests (for the table-file targets
# tests/storage/data/fuzz/TARGET/). Exits non-zero when the target crashed.
# Environment: FUZZ_BUILD_DIR (Default: build/fuzz), FUZZ_BUILD_JOBS (Default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET MINUTES [JOBS]" >&2
  exit 2
fi
target=$1
minutes=$2
jobs=${3:-1}
build=${FUZZ_BUILD_DIR:-build/fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DOSTREVIA_SANITIZE=address -DOSTREVIA_BUILD_FUZZ=ON -DOSTREVIA_BUILD_APP=OFF \
  -DOSTREVIA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${target}_fuzz" make_seeds -- -j "${FUZZ_BUILD_JOBS:-$(nproc)}"
if [ ! -d "fuzz/corpus/$target" ]; then
  "$build/fuzz/make_seeds" "$build/seeds"
fi
corpus="$build/corpus/$target"
artifacts="$build/artifacts/$target"
mkdir -p "$corpus" "$artifacts"
seeds="fuzz/corpus/$target"
[ -d "$seeds" ] || seeds="$build/seeds/$target"
[ -d "$seeds" ] || seeds=
# The targets write their files into a scratch directory under TMPDIR: memory is quickest.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:halt_on_error=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
case "$minutes" in
  *s) seconds=${minutes%s} ;;
  *) seconds=$((minutes * 60)) ;;
esac
args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=2048
      -artifact_prefix="$artifacts/")
if [ "$jobs" -gt 1 ]; then
  args+=(-jobs="$jobs" -workers="$jobs")
fi
# shellcheck disable=SC2086
"$build/fuzz/${target}_fuzz" "${args[@]}" "$corpus" $seeds
