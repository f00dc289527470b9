#!/usr/bin/env bash
# Renders every page and dialog of the desktop program, in a fixed state with sample
# data, to PNG files: <folder> (default build/screenshots) at 100 %, <folder>/200pct at 200 %.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QUORVEL_BUILD_DIR:-$ROOT/build}"
OUT="${1:-$BUILD_DIR/screenshots}"

# Only the renderer and what it needs (the style sheets and images come with it); the tests
# are built by scripts/test.sh.
bash "$ROOT/scripts/build.sh" --target quorvel-screenshots
rm -rf "$OUT"
mkdir -p "$OUT/200pct"
if [ -n "${DISPLAY:-}" ]; then export QT_QPA_OFFSCREEN_NO_GLX=1; fi
# A laptop screen at 100 %, and a high-density one at 200 % (device pixel ratio 2).
QT_QPA_PLATFORM="offscreen:configfile=$ROOT/tools/screen-100.json" \
  "$BUILD_DIR/tools/quorvel-screenshots" "$OUT" >/dev/null
QT_QPA_PLATFORM="offscreen:configfile=$ROOT/tools/screen-200.json" \
  "$BUILD_DIR/tools/quorvel-screenshots" "$OUT/200pct" >/dev/null
echo "Screenshots in $OUT (and $OUT/200pct at 200 %):"
ls "$OUT"
