#!/usr/bin/env bash
# Starts the program under Xvfb (with a private HOME) and writes a PNG of each tab and of the
# about box into build/screenshots.
#   bash scripts/screenshots.sh [BUILD_DIR]     (default: build/release; built when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [ ! -x "$build/app/ostrevia" ]; then
  bash scripts/build.sh release
  build=build/release
fi
for tool in xvfb-run xdotool import; do
  command -v "$tool" >/dev/null || { echo "screenshots.sh: $tool is missing (bash scripts/setup.sh installs it)" >&2; exit 1; }
done
out=$PWD/build/screenshots
mkdir -p "$out"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
program=$PWD/$build/app/ostrevia

HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config \
XDG_RUNTIME_DIR=$home/run OUT=$out PROGRAM=$program \
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -euo pipefail
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  "$PROGRAM" & pid=$!
  for _ in $(seq 50); do
    win=$(xdotool search --name "Relazione sull" 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break
    sleep 0.2
  done
  [ -n "$win" ] || { echo "screenshots.sh: the window did not appear" >&2; kill $pid; exit 1; }
  sleep 1
  names=(1-dati-personali 2-dati-generali 3-a1-obiettivi 4-a2-attivita 5-b-comportamenti 6-c-emergenza 7-aiuto)
  for i in "${!names[@]}"; do
    import -window "$win" "$OUT/${names[$i]}.png"
    xdotool key --window "$win" ctrl+Tab
    sleep 0.5
  done
  # The about box: the help menu, second item.
  xdotool mousemove --window "$win" 110 8 click 1
  sleep 0.5
  xdotool key Down Down Return
  sleep 1
  about=$(xdotool search --name "^About$" 2>/dev/null | head -1 || true)
  import -window "${about:-root}" "$OUT/8-about.png"
  xdotool key Return
  sleep 0.3
  kill -TERM $pid
  wait $pid || true
'
echo "screenshots written to $out"
ls "$out"
