#!/usr/bin/env bash
# Installs the dependencies, builds the release tree and runs the engine on
# the demo game (demo/demo.json, written as data.win beside the engine).
# Usage: scripts/run-demo.sh [engine options...]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target qvrunner demo_game
exec build/release/runner/qvrunner "$@"
