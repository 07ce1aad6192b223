#!/usr/bin/env bash
# Installs the dependencies, builds the release tree and runs the engine on
# the demo game (demo/demo.json, written as data.win beside the engine) in a
# window, or offscreen when there is no display. The demo saves one drawn
# frame of its field room as demo-field.png in its save area.
# Usage: scripts/run-demo.sh [engine options...]
# The engine runs in the caller's folder, so relative paths in its options
# (-game tiny.win) mean what they mean there.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

(
  cd "$ROOT"
  scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target qvrunner demo_game
)
# Without a display (no X or Wayland session) the engine draws offscreen
# through Mesa's software rasteriser and the demo runs without a window.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-demo: no display - running offscreen"
fi
echo "run-demo: a drawn frame goes to ${XDG_DATA_HOME:-$HOME/.local/share}/QuorvalisDemo/demo-field.png"
exec "$ROOT/build/release/runner/qvrunner" "$@"
