#!/usr/bin/env bash
# scripts/run-demo.sh builds in the repository but runs the engine in the
# caller's folder with the caller's arguments. Checked on a copy of the
# script in a stand-in repository whose install, build and engine only
# record what they were given.
set -euo pipefail
SCRIPT="$1"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT

mkdir -p "$TMP/repo/scripts" "$TMP/repo/build/release/runner" "$TMP/bin" "$TMP/caller"
cp "$SCRIPT" "$TMP/repo/scripts/run-demo.sh"
printf '#!/bin/sh\nexit 0\n' > "$TMP/repo/scripts/install-deps.sh"
printf '#!/bin/sh\necho "cmake in $(pwd)" >> "%s/log"\n' "$TMP" > "$TMP/bin/cmake"
printf '#!/bin/sh\necho "engine in $(pwd): $*" >> "%s/log"\n' "$TMP" > "$TMP/repo/build/release/runner/qvrunner"
chmod +x "$TMP/repo/scripts/"*.sh "$TMP/bin/cmake" "$TMP/repo/build/release/runner/qvrunner"

(cd "$TMP/caller" && PATH="$TMP/bin:$PATH" ../repo/scripts/run-demo.sh -game tiny.win "-arg with space")

expected="cmake in $TMP/repo
cmake in $TMP/repo
engine in $TMP/caller: -game tiny.win -arg with space"
actual="$(cat "$TMP/log")"
if [ "$actual" != "$expected" ]; then
  printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$actual"
  exit 1
fi
echo "run-demo.sh: built in the repository, ran the engine in the caller's folder"
