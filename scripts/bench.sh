#!/usr/bin/env bash
# Builds the project and runs the benchmarks. Run by hand: they move a few GiB
# over the loopback interface and need about 4 GiB of free disk in their work
# folder (QUORVEL_BENCH_DIR, default a new folder under $TMPDIR or /tmp).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/build.sh"
BUILD_DIR="${QUORVEL_BUILD_DIR:-$ROOT/build}"

bench_dir_args=()
if [ -n "${QUORVEL_BENCH_DIR:-}" ]; then
  bench_dir_args=(--dir "$QUORVEL_BENCH_DIR/api-client")
fi

echo "== Protocol client beside the curl tool (100 MiB upload, 1 GiB chunked upload, 1 GiB download) =="
"$BUILD_DIR/bench/bench_api_client" "${bench_dir_args[@]}"
