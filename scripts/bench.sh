#!/usr/bin/env bash
# Builds the project, then runs the benchmark programs of build/bench/ (all of them,
# or those named as arguments). Benchmarks are run by hand, never by ctest.
#   md5_bench:        QUORVEL_BENCH_MD5_MIB sets the test file's size (default 1024).
#   reconcile_bench:  extra arguments in QUORVEL_RECONCILE_BENCH_ARGS (e.g. --db-dir /dev/shm/qb).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/build.sh"
BUILD_DIR="${QUORVEL_BUILD_DIR:-$ROOT/build}"
status=0
found=0
for bench in "$BUILD_DIR"/bench/*; do
  [ -f "$bench" ] && [ -x "$bench" ] || continue
  name="$(basename "$bench")"
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  found=1
  echo "== $name"
  args=()
  if [ "$name" = reconcile_bench ]; then
    # shellcheck disable=SC2206
    args=(${QUORVEL_RECONCILE_BENCH_ARGS:-})
  fi
  "$bench" "${args[@]}" || status=1
done
if [ "$found" -eq 0 ]; then
  echo "no benchmark programs in $BUILD_DIR/bench" >&2
  exit 1
fi
exit $status
