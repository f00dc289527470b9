#!/usr/bin/env bash
# Installs what is missing and builds; then, given a server URL, runs init
# against it as an installer would (probe, then the per-user database).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QUORVEL_BUILD_DIR:-$ROOT/build}"

bash "$ROOT/scripts/build.sh"

if [ $# -lt 1 ]; then
  cat <<USAGE
Usage: scripts/run.sh <server-url>

Builds Quorvel Desktop, then runs init against the Quorvel server at
<server-url> (for example https://quorvel.example.org/): it checks the
server's health endpoint and stores the server's base URL in the per-user
database (~/.config/Quorvel/quorvel.db). The exit code is init's.
USAGE
  exit 2
fi

exec "$BUILD_DIR/initialize/init" "$1"
