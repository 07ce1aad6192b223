#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the engine and runs the whole
# test suite: the release build first, then the address/UB-sanitizer build,
# then the thread and job tests under ThreadSanitizer, then the clang build of
# the fuzz targets with a replay of their seeds and regressions (so that the
# fuzzer cannot stop building unnoticed).
# Usage: scripts/test.sh [release|asan|tsan|debug|fuzz ...]   (default: release asan tsan fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

scripts/install-deps.sh

# ccache keyed on paths relative to the checkout, so a fresh clone in another
# folder still hits the cache.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-include_file_mtime,include_file_ctime}"

JOBS="$(nproc)"
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(release asan tsan fuzz)

for preset in "${presets[@]}"; do
  if [ "$preset" = fuzz ]; then
    echo "=== fuzz: clang build and replay"
    JOBS="$JOBS" scripts/fuzz.sh --replay
    continue
  fi
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
  echo "=== $preset: tests"
  ctest --preset "$preset" -j "$JOBS"
done
