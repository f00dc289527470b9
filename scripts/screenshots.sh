#!/usr/bin/env bash
# Renders every page and dialog of the desktop program, in a fixed state with sample
# data, to PNG files: <folder> (default build/screenshots) at 100 %, <folder>/200pct at 200 %.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QUORVEL_BUILD_DIR:-$ROOT/build}"
OUT="${1:-$BUILD_DIR/screenshots}"

bash "$ROOT/scripts/build.sh"
rm -rf "$OUT"
mkdir -p "$OUT/200pct"
export QT_QPA_PLATFORM=offscreen
[ -n "${DISPLAY:-}" ] && export QT_QPA_OFFSCREEN_NO_GLX=1
"$BUILD_DIR/tools/quorvel-screenshots" "$OUT" >/dev/null
QT_SCALE_FACTOR=2 "$BUILD_DIR/tools/quorvel-screenshots" "$OUT/200pct" >/dev/null
echo "Screenshots in $OUT (and $OUT/200pct at 200 %):"
ls "$OUT"
