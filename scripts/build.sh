#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (or QUORVEL_BUILD_DIR).
# QUORVEL_SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# QUORVEL_SANITIZE=thread with ThreadSanitizer.
# Arguments go on to `cmake --build`, e.g. `--target init` builds only init and what it needs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/install-deps.sh"
BUILD_DIR="${QUORVEL_BUILD_DIR:-$ROOT/build}"
SANITIZE=OFF
TSAN=OFF
case "${QUORVEL_SANITIZE:-0}" in
  1) SANITIZE=ON ;;
  thread)
    TSAN=ON
    # The build runs the test programs to list their tests: under the suite's suppressions.
    export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$ROOT/scripts/tsan.supp}"
    ;;
esac
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  -DQUORVEL_SANITIZE="$SANITIZE" -DQUORVEL_TSAN="$TSAN" >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" "$@"
