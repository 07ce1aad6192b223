#!/usr/bin/env bash
# Prints the N slowest tests of a build tree's last ctest run, from the cost
# file ctest keeps (name, runs, average seconds).
# Usage: scripts/slowest-tests.sh BUILD_DIR [N]
set -euo pipefail
dir="$1"; n="${2:-20}"
cost="$dir/Testing/Temporary/CTestCostData.txt"
[ -f "$cost" ] || { echo "no test timings in $dir"; exit 0; }
echo "=== $(basename "$dir"): $n slowest tests (seconds)"
# The cost file ends its per-test lines with a '---' line (failed tests follow).
awk '/^---/{exit} NF==3{printf "%10.2f  %s\n", $3, $1}' "$cost" | sort -rn | head -n "$n"
