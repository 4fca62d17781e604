#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program (ostrevia [FILE.nx1]).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  cat >&2 <<'MSG'
run.sh: the program is built (build/release/app/ostrevia), but there is no display to show its
window on: neither DISPLAY nor WAYLAND_DISPLAY is set. Start it from a desktop session, or
under a virtual display:
    xvfb-run -a build/release/app/ostrevia
(bash scripts/screenshots.sh shows each tab as a picture in build/screenshots.)
MSG
  exit 1
fi
exec build/release/app/ostrevia "$@"
