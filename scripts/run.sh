#!/usr/bin/env bash
# Builds the program and starts it. Without a display, runs the command-line
# tool on the default picture instead and says where the result went.
set -euo pipefail
cd "$(dirname "$0")/.."

QUORVEL_NEED_CJK_FONT=1 bash scripts/setup.sh build
if [ -x build/quorvel ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  exec build/quorvel "$@"
fi
out=build/quorvel-default-picture.png  # ours: no name others in /tmp could hold or foresee
echo "No display available: running quorvel-paint on the default picture instead."
build/quorvel-paint --time assets/default-picture.jpg "$out"
echo "Wrote $out"
