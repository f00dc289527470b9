#!/usr/bin/env bash
# The test command: installs what is missing, builds into build/, and runs every test.
# Arguments go on to ctest, so one test can be run by name: scripts/test.sh -R RunFlow
# With --sanitize first (or CI=true, as CI runs it), the suite then runs a second time
# from build-asan/, built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SANITIZE=0
if [ "${1:-}" = "--sanitize" ]; then
  SANITIZE=1
  shift
fi
if [ "${CI:-}" = "true" ]; then SANITIZE=1; fi

run_suite() {
  local build_dir="$1"
  shift
  QUORVEL_BUILD_DIR="$build_dir" bash "$ROOT/scripts/build.sh"
  (cd "$build_dir" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@")
}

run_suite "${QUORVEL_BUILD_DIR:-$ROOT/build}" "$@"
if [ "$SANITIZE" = "1" ]; then
  echo "== The same suite under AddressSanitizer and UndefinedBehaviorSanitizer"
  QUORVEL_SANITIZE=1 run_suite "${QUORVEL_ASAN_BUILD_DIR:-$ROOT/build-asan}" "$@"
fi
