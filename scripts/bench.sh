#!/usr/bin/env bash
# Builds the project and runs the benchmarks. They are run by hand, never by ctest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/build.sh"
BUILD_DIR="${QUORVEL_BUILD_DIR:-$ROOT/build}"

# Offline reconciliation: first comparison of 10 000 files (about 1 GiB) beside md5sum, then an
# unchanged one. Extra arguments (e.g. --db-dir /dev/shm/qb --keep): QUORVEL_RECONCILE_BENCH_ARGS.
# shellcheck disable=SC2086
"$BUILD_DIR/bench/reconcile_bench" ${QUORVEL_RECONCILE_BENCH_ARGS:-}
