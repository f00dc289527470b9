#!/usr/bin/env bash
# The test command: installs what is missing, builds into build/, and runs every test.
# Arguments go on to ctest, so one test can be run by name: scripts/test.sh -R RunFlow
# With --sanitize first, the suite then runs a second time from build-asan/, built with
# AddressSanitizer and UndefinedBehaviorSanitizer; with --tsan, from build-tsan/, built with
# ThreadSanitizer. CI (CI=true) runs all three: plain, ASan, then TSan.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SANITIZE=0
TSAN=0
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) SANITIZE=1 ;;
    --tsan) TSAN=1 ;;
    *) break ;;
  esac
  shift
done
if [ "${CI:-}" = "true" ]; then
  SANITIZE=1
  TSAN=1
fi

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
if [ "$TSAN" = "1" ]; then
  echo "== The same suite under ThreadSanitizer"
  # Every test, and every program a test starts, reads the suppressions of the libraries
  # built without it.
  export TSAN_OPTIONS="suppressions=$ROOT/scripts/tsan.supp"
  QUORVEL_SANITIZE=thread run_suite "${QUORVEL_TSAN_BUILD_DIR:-$ROOT/build-tsan}" "$@"
fi
