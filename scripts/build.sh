#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (or QUORVEL_BUILD_DIR).
# QUORVEL_SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer.
# Arguments go on to `cmake --build`, e.g. `--target init` builds only init and what it needs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/install-deps.sh"
BUILD_DIR="${QUORVEL_BUILD_DIR:-$ROOT/build}"
SANITIZE=OFF
if [ "${QUORVEL_SANITIZE:-0}" = "1" ]; then SANITIZE=ON; fi
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  -DQUORVEL_SANITIZE="$SANITIZE" >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" "$@"
