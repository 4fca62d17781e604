#!/usr/bin/env bash
# Runs every libFuzzer target of the sanitizer build for a short time over its seed corpus, a
# few at a time, so that a new crash fails the test run.
#   scripts/fuzz_smoke.sh [SECONDS]     default 30 s per target
# Requires: build/asan built by scripts/build.sh asan (which builds the fuzz targets).
# New inputs go to a temporary folder; the seed corpora in fuzz/corpus/ are only read. A crash
# leaves its input in build/fuzz-crashes/<target>/ and is named in the output.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
targets=()
for t in build/asan/fuzz/*_fuzz; do
  [ -x "$t" ] && targets+=("$t")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz_smoke: no fuzz targets in build/asan/fuzz (run scripts/build.sh asan)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
parallel=$(nproc)
failed=0
run_one() {
  local target=$1 name corpus crashes
  name=$(basename "$target")
  corpus="fuzz/corpus/${name%_fuzz}"
  crashes="build/fuzz-crashes/$name"
  mkdir -p "$work/$name" "$crashes"
  local seeds=()
  [ -d "$corpus" ] && seeds=("$corpus")
  if "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
       -artifact_prefix="$crashes/" "$work/$name" "${seeds[@]}" >"$work/$name.log" 2>&1; then
    echo "fuzz $name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" |
      grep -o '[0-9]*$') runs, no crash"
  else
    echo "fuzz $name: FAILED (input kept in $crashes/)"
    tail -40 "$work/$name.log"
    return 1
  fi
}
pids=()
names=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  names+=("$t")
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do
  wait "$p" || failed=1
done
exit $failed
