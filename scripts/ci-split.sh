#!/usr/bin/env bash
# Measures what CI costs: runs .ci/run on a fresh clone of HEAD, optionally
# restricted to some cores and with an empty compiler cache, and prints the
# time of each stage (configure, build and tests per preset) and the 20
# slowest tests of each preset (scripts/test.sh prints both at its end).
# Usage: scripts/ci-split.sh [--cores 0,1] [--cold | --cache DIR] [--rev REV]
#                            [--presets "release asan"] [--keep]
#   --cores LIST  run under taskset -c LIST (nproc, and so -j, follows it)
#   --cold        use a new, empty ccache directory
#   --cache DIR   use DIR as the ccache directory (a cold run into a new DIR,
#                 then a second run with the same DIR, measures the warm cost)
#   --rev REV     clone REV instead of HEAD
#   --presets P   run scripts/test.sh P (those presets only) in place of
#                 .ci/run; a warm run can then follow each preset of a cold
#                 run as soon as that preset's build has filled the cache
#   --keep        keep the clone (default: removed at the end)
set -euo pipefail
cd "$(dirname "$0")/.."
cores=""; cold=0; keep=0; cache=""; rev=""; presets=""
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores="$2"; shift 2 ;;
    --cold) cold=1; shift ;;
    --cache) cache="$2"; shift 2 ;;
    --rev) rev="$2"; shift 2 ;;
    --presets) presets="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--cores LIST] [--cold | --cache DIR] [--rev REV] [--presets LIST] [--keep]" >&2; exit 2 ;;
  esac
done
work="$(mktemp -d "${TMPDIR:-/tmp}/qv-ci-split.XXXXXX")"
git clone -q . "$work/repo"
[ -n "$rev" ] && git -C "$work/repo" checkout -q "$rev"
ln -s "$(cd .. && pwd)/shared" "$work/shared" 2>/dev/null || true
if [ "$cold" = 1 ]; then export CCACHE_DIR="$work/ccache"; fi
if [ -n "$cache" ]; then
  mkdir -p "$cache"
  [ -n "$(ls -A "$cache")" ] || cold=1
  export CCACHE_DIR="$(cd "$cache" && pwd)"
fi
log="$work/ci.log"
run=(bash .ci/run)
# shellcheck disable=SC2206
[ -n "$presets" ] && run=(bash scripts/test.sh $presets)
[ -n "$cores" ] && run=(taskset -c "$cores" "${run[@]}")
start=$(date +%s)
set +e
(cd "$work/repo" && CI=true "${run[@]}") >"$log" 2>&1
rc=$?
set -e
end=$(date +%s)
echo "ci-split: exit $rc, $((end - start)) s in all, cores ${cores:-all}, cache $([ "$cold" = 1 ] && echo cold || echo warm), $(git -C "$work/repo" log -1 --format=%h), presets ${presets:-all}"
sed -n '/^=== stage times/,$p' "$log"
if [ "$keep" = 1 ]; then echo "clone and log kept in $work"; else rm -rf "$work"; fi
exit $rc
