#!/usr/bin/env bash
# Builds the project, then runs the benchmark programs of build/bench/ (all of them,
# or those named as arguments). Run by hand, never by ctest: together they move a few
# GiB over the loopback interface and need about 4 GiB of free disk.
#   md5_bench:         QUORVEL_BENCH_MD5_MIB sets the test file's size (default 1024).
#   reconcile_bench:   extra arguments in QUORVEL_RECONCILE_BENCH_ARGS (e.g. --db-dir /dev/shm/qb).
#   bench_api_client:  QUORVEL_BENCH_DIR chooses its work folder.
#   sync_bench:        the program's own intervals: about 1 s per file (some 17 minutes).
#   main_page_bench:   the file list's rebuild, then the GUI loop's stalls during 1 000 uploads.
#   outage_bench:      a 60 s outage during a 300 MiB upload; some minutes.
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
  case "$name" in
    reconcile_bench)
      # shellcheck disable=SC2206
      args=(${QUORVEL_RECONCILE_BENCH_ARGS:-}) ;;
    bench_api_client)
      if [ -n "${QUORVEL_BENCH_DIR:-}" ]; then args=(--dir "$QUORVEL_BENCH_DIR/api-client"); fi ;;
  esac
  "$bench" "${args[@]}" || status=1
done
if [ "$found" -eq 0 ]; then
  echo "no benchmark programs in $BUILD_DIR/bench" >&2
  exit 1
fi
exit $status
