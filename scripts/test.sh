#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the engine and runs the whole
# test suite: the release build first, then the address/UB-sanitizer build,
# then the thread and job tests under ThreadSanitizer.
# Usage: scripts/test.sh [release|asan|tsan|debug ...]   (default: release asan tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

scripts/install-deps.sh

# ccache keyed on paths relative to the checkout, so a fresh clone in another
# folder still hits the cache.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-include_file_mtime,include_file_ctime}"

# No folder includes from one above it (cmake/layers.txt); cheap, so first.
scripts/check-layers.sh

JOBS="$(nproc)"
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(release asan tsan)

for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
  echo "=== $preset: tests"
  ctest --preset "$preset" -j "$JOBS"
done
