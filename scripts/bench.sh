#!/usr/bin/env bash
# Builds the project, then runs every benchmark program found in build/bench/.
# Benchmarks are run by hand, never by ctest.
# md5_bench: QUORVEL_BENCH_MD5_MIB sets the test file's size (default 1024).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/build.sh"
BUILD_DIR="${QUORVEL_BUILD_DIR:-$ROOT/build}"
status=0
found=0
for bench in "$BUILD_DIR"/bench/*; do
  [ -f "$bench" ] && [ -x "$bench" ] || continue
  found=1
  echo "== $(basename "$bench")"
  "$bench" || status=1
done
if [ "$found" -eq 0 ]; then
  echo "no benchmark programs in $BUILD_DIR/bench" >&2
  exit 1
fi
exit $status
