#!/usr/bin/env bash
# Builds the project, then runs the benchmark programs of build/bench/ (all of them,
# or those named as arguments). Run by hand, never by ctest: together they move a few
# GiB over the loopback interface and need about 4 GiB of free disk.
#   md5_bench:         QUORVEL_BENCH_MD5_MIB sets the test file's size (default 1024).
#   reconcile_bench:   extra arguments in QUORVEL_RECONCILE_BENCH_ARGS (e.g. --db-dir /dev/shm/qb).
#   bench_api_client:  QUORVEL_BENCH_DIR chooses its work folder.
#   sync_bench:        1 000 files at the program's own intervals (a few seconds: each file's wait
#                      to hold still, about 1 s, runs ahead of the uploads and is reported apart).
#   main_page_bench:   the file list's rebuild, then the GUI loop's stalls during 1 000 uploads.
#   outage_bench:      a 60 s outage during a 300 MiB upload; some minutes.
#   upload_memory_bench: resident memory while 50 000 files upload (QUORVEL_BENCH_MEMORY_FILES),
#                      and their rate beside curl posting as many to a fresh server. With
#                      --session (by hand) the whole signed-in engine at the program's intervals.
# Each program's "figure:" lines (the figure, its reference in the same run and their ratio)
# are printed again together at the end.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/build.sh"
BUILD_DIR="${QUORVEL_BUILD_DIR:-$ROOT/build}"
status=0
found=0
FIGURES="$(mktemp)"
trap 'rm -f "$FIGURES"' EXIT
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
    upload_memory_bench)
      if [ -n "${QUORVEL_BENCH_MEMORY_FILES:-}" ]; then args=(--files "$QUORVEL_BENCH_MEMORY_FILES"); fi ;;
  esac
  rc=0
  "$bench" "${args[@]}" | while IFS= read -r line; do
    printf '%s\n' "$line"
    case "$line" in figure:*) printf '%s: %s\n' "$name" "${line#figure: }" >>"$FIGURES" ;; esac
  done || rc=$?
  [ "$rc" -eq 0 ] || status=1
done
if [ "$found" -eq 0 ]; then
  echo "no benchmark programs in $BUILD_DIR/bench" >&2
  exit 1
fi
if [ -s "$FIGURES" ]; then
  echo "== figures (each with its reference from the same run)"
  cat "$FIGURES"
fi
exit $status
